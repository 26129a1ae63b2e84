#pragma once
// WebP decoding on libwebp, with the pixel limit applied to the canvas and
// every animation frame before anything is decoded.
#include "image_limits/decoder.h"

namespace kavro {

class WebpDecoder final : public Decoder {
public:
    explicit WebpDecoder(std::int64_t maxPixels = defaultMaxPixels) : maxPixels_(maxPixels) {}
    ImageFormat format() const override { return ImageFormat::webp; }
    std::optional<ImageInfo> startDecode(Bytes bytes) override;
    // The still image, or the first frame of an animation, as RGB or RGBA.
    std::optional<Image> decodeFrame(int index = 0) override;

private:
    std::optional<ImageInfo> readHeader();
    std::optional<Image> decode();

    std::int64_t maxPixels_;
    Bytes bytes_;
    std::optional<ImageInfo> info_;
    bool animated_ = false;
    bool hasAlpha_ = false;
};

}  // namespace kavro
