#pragma once
// JPEG decoding band by band on libjpeg-turbo's raw-data interface: the
// library does the Huffman decoding and inverse DCT, one MCU row at a time;
// up-sampling and colour conversion are ours and write each row straight to
// its upright position, so the result needs no orientation pass.
#include <optional>
#include <span>

#include "image_limits/decoder.h"
#include "image_limits/jpeg_markers.h"

namespace kavro {

class JpegDecoder final : public Decoder {
public:
    explicit JpegDecoder(std::int64_t maxPixels = defaultMaxPixels) : maxPixels_(maxPixels) {}
    ImageFormat format() const override { return ImageFormat::jpeg; }
    // Reports the frame size only; the limits run in the frame decode.
    std::optional<ImageInfo> startDecode(Bytes bytes) override;
    // An upright 3-channel image without an orientation tag.
    std::optional<Image> decodeFrame(int index = 0) override;

private:
    Image decode();

    std::int64_t maxPixels_;
    Bytes bytes_;
};

// Where source pixel (0, 0) lands in an upright output and the steps per
// source column and row, for 3-byte pixels and an output row stride `s`.
struct OrientedPlacement {
    int outWidth;
    int outHeight;
    std::ptrdiff_t start;
    std::ptrdiff_t xStep;
    std::ptrdiff_t yStep;
};
OrientedPlacement placementFor(int orientation, int width, int height);

// Why the frame that libjpeg is about to decode (its output size and
// components) differs from the one the marker walk found, or null when they agree.
const char* jpegFrameMismatch(const JpegStructure& expected, int width, int height,
                              std::span<const JpegComponent> components);

}  // namespace kavro
