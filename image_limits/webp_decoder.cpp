/*
 * Reads WebP headers and decodes a still image or the first frame of an animation with libwebp.
 * The header step walks the RIFF chunks itself to find the declared canvas and frame sizes, checks
 * them against the pixel limit and keeps the result in info_. Decoding allocates its frame from
 * info_, and reads the header first if there is none yet.
 */
#include "image_limits/webp_decoder.h"

#include <cstring>
#include <stdexcept>

#include <webp/decode.h>
#include <webp/demux.h>

namespace kavro {
namespace {
std::uint32_t le24(const std::uint8_t* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16; }
std::uint32_t le32(const std::uint8_t* p) { return le24(p) | std::uint32_t(p[3]) << 24; }
}  // namespace

std::optional<ImageInfo> WebpDecoder::startDecode(Bytes bytes) {
    bytes_ = bytes;
    return guardDecode([this] { return readHeader(); });
}

std::optional<ImageInfo> WebpDecoder::readHeader() {
    info_.reset();
    if (!isWebp(bytes_)) return std::nullopt;
    const std::uint8_t* d = bytes_.data();
    // The RIFF size leaves out the first 8 bytes. Taking the smaller value ignores data after the
    // container and keeps the walk inside the buffer when the file is cut short.
    const std::size_t size = std::min<std::size_t>(bytes_.size(), std::size_t(le32(d + 4)) + 8);
    // Walk the container: an animation declares its canvas in VP8X and each
    // frame in an ANMF chunk.
    bool animated = false;
    int canvasW = 0, canvasH = 0, frames = 0;
    std::vector<std::pair<int, int>> frameSizes;
    // Chunks begin after the 12-byte file header, and each needs 8 bytes for its type and length.
    for (std::size_t p = 12; p + 8 <= size;) {
        const std::uint32_t length = le32(d + p + 4);
        // The loop condition keeps this subtraction from wrapping. A chunk that runs past the end
        // stops the walk, and what was found before it still counts.
        if (std::size_t(length) > size - p - 8) break;
        const std::uint8_t* body = d + p + 8;
        // The canvas fields end at byte 10 of the body, hence the minimum length.
        if (std::memcmp(d + p, "VP8X", 4) == 0 && length >= 10) {
            animated = (body[0] & 0x02) != 0;
            canvasW = int(le24(body + 4)) + 1;
            canvasH = int(le24(body + 7)) + 1;
        } else if (std::memcmp(d + p, "ANMF", 4) == 0 && length >= 16) {
            // Width and height follow the two 3-byte offsets and are stored minus one.
            frameSizes.emplace_back(int(le24(body + 6)) + 1, int(le24(body + 9)) + 1);
            ++frames;
        }
        // An odd length is followed by a padding byte: a 5-byte body moves p by 14.
        p += 8 + std::size_t(length) + (length & 1);
    }
    if (animated) {
        checkPixels(canvasW, canvasH, maxPixels_);
        // Frames are checked separately because a file can declare one larger than its canvas.
        for (auto [w, h] : frameSizes) checkPixels(w, h, maxPixels_);
        animated_ = true;
        info_ = ImageInfo{canvasW, canvasH, std::max(frames, 1)};
        return info_;
    }
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes_.data(), bytes_.size(), &features) != VP8_STATUS_OK || features.width <= 0 ||
        features.height <= 0)
        throw ImageError("Unknown format for WebP");
    checkPixels(features.width, features.height, maxPixels_);
    hasAlpha_ = features.has_alpha != 0;
    info_ = ImageInfo{features.width, features.height, 1};
    return info_;
}

// The index is not used; an animation always yields its first frame.
std::optional<Image> WebpDecoder::decodeFrame(int) {
    return guardDecode([this] { return decode(); });
}

std::optional<Image> WebpDecoder::decode() {
    if (!info_ && !readHeader()) return std::nullopt;
    Image image;
    if (animated_) {
        WebPData data{bytes_.data(), bytes_.size()};
        WebPAnimDecoderOptions options;
        WebPAnimDecoderOptionsInit(&options);
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &options);
        if (!dec) throw std::runtime_error("WebP animation could not be read");
        WebPAnimInfo anim;
        std::uint8_t* pixels = nullptr;
        int timestamp = 0;
        // The copy below takes its length from info_, so the canvas libwebp reports must have the
        // same size, or it could read past libwebp's buffer.
        const bool ok = WebPAnimDecoderGetInfo(dec, &anim) && int(anim.canvas_width) == info_->width &&
                        int(anim.canvas_height) == info_->height && WebPAnimDecoderGetNext(dec, &pixels, &timestamp);
        if (ok) {
            Frame f = Frame::make(info_->width, info_->height, 4);
            // The pixels belong to the animation decoder and must be copied before it is deleted.
            std::memcpy(f.pixels.data(), pixels, f.pixels.size());
            image.frames.push_back(std::move(f));
        }
        WebPAnimDecoderDelete(dec);
        // Thrown only after the decoder is deleted, so a failed frame does not leak it.
        if (!ok) throw std::runtime_error("WebP animation frame could not be decoded");
        return image;
    }
    const int channels = hasAlpha_ ? 4 : 3;
    Frame f = Frame::make(info_->width, info_->height, channels);
    std::uint8_t* got = hasAlpha_ ? WebPDecodeRGBAInto(bytes_.data(), bytes_.size(), f.pixels.data(), f.pixels.size(), int(f.rowStride))
                                  : WebPDecodeRGBInto(bytes_.data(), bytes_.size(), f.pixels.data(), f.pixels.size(), int(f.rowStride));
    if (!got) throw std::runtime_error("WebP bitstream could not be decoded");
    image.frames.push_back(std::move(f));
    return image;
}

}  // namespace kavro
