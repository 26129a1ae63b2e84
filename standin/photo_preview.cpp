/*
 * Turns the bytes of an uploaded photo into a small JPEG: find a decoder, decode the single frame,
 * shrink it while turning it upright, strip the metadata and encode. Every way out but success, a
 * thrown exception included, gives an empty string.
 */
#include "standin/photo_preview.h"

#include <optional>

#include "image_limits/decoder.h"
#include "image_limits/jpeg_encoder.h"
#include "image_limits/resize.h"

namespace standin {

std::string photoPreviewJpeg(std::span<const std::uint8_t> bytes) {
    using namespace kavro;
    try {
        std::unique_ptr<Decoder> decoder = findDecoderForData(bytes);
        if (!decoder) return {};
        const ImageFormat format = decoder->format();
        if (format != ImageFormat::jpeg && format != ImageFormat::png && format != ImageFormat::webp) return {};
        const std::optional<ImageInfo> info = decoder->startDecode(bytes);
        if (!info || info->frameCount != 1) return {};
        std::optional<Image> image = decoder->decodeFrame(0);
        if (!image || image->empty()) return {};
        image->frames.resize(1);

        // The resize reads through the orientation, so a large photo is never
        // turned upright at full size first.
        const int orientation = image->exif.uprightOrientation();
        const int width = orientedWidth(image->frame(), orientation);
        const int height = orientedHeight(image->frame(), orientation);
        Image preview;
        // Both sides are as seen upright, and the limit goes to the longer one: an upright 3000 ×
        // 4000 photo has its height set, while a square one falls to the width branch.
        if (width <= kPhotoPreviewSide && height <= kPhotoPreviewSide) {
            preview = bakeOrientation(*image);
        } else if (height > width) {
            preview = copyResize(*image, std::nullopt, kPhotoPreviewSide);
        } else {
            preview = copyResize(*image, kPhotoPreviewSide, std::nullopt);
        }
        // Cleared only now, since the steps above need the orientation; kept, it would make
        // viewers turn the upright pixels again.
        preview.exif = ExifData();
        preview.icc.reset();
        preview.text.clear();
        const std::vector<std::uint8_t> jpeg = encodeJpeg(preview, kPhotoPreviewQuality);
        return std::string(jpeg.begin(), jpeg.end());
    } catch (...) {
        return {};
    }
}

}  // namespace standin
