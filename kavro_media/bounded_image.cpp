/*
 * Picks a decoder from the leading bytes and decodes a single frame. Dimensions are checked twice:
 * from the raw header before a decoder exists, then from what the decoder itself reports.
 * Exceptions end as an empty result.
 */
#include "kavro_media/bounded_image.h"

#include <cstring>
#include <memory>

#include "image_limits/jpeg_decoder.h"
#include "image_limits/png_decoder.h"
#include "kavro_media/embedded_jpeg.h"

namespace kavro {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

bool withinDisplayLimits(std::int64_t w, std::int64_t h) {
    // The side checks come first, so the product is only formed from two bounded values.
    return w > 0 && h > 0 && w <= kMaxDisplaySide && h <= kMaxDisplaySide && w * h <= kMaxDisplayArea;
}

}  // namespace

std::optional<Image> decodeBoundedImage(std::span<const std::uint8_t> bytes) {
    if (std::int64_t(bytes.size()) > kMaxBoundedImageBytes) return std::nullopt;
    try {
        std::unique_ptr<Decoder> decoder;
        if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
            if (!inspectDisplayJpeg(bytes, 0)) return std::nullopt;
            decoder = std::make_unique<JpegDecoder>(defaultMaxPixels);
        } else if (bytes.size() > 32 && isPng(bytes) && std::memcmp(bytes.data() + 12, "IHDR", 4) == 0) {
            if (!withinDisplayLimits(be32(bytes.data() + 16), be32(bytes.data() + 20))) return std::nullopt;
            decoder = std::make_unique<PngDecoder>(defaultMaxPixels);
        } else {
            return std::nullopt;
        }
        auto info = decoder->startDecode(bytes);
        if (!info || !withinDisplayLimits(info->width, info->height) || info->frameCount > 1) return std::nullopt;
        return decoder->decodeFrame(0);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace kavro
