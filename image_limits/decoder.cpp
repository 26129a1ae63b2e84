/*
 * Chooses a decoder by the signature of the bytes and hands it the pixel limit. The bytes serve
 * only for detection here, so the caller passes them again to startDecode.
 */
#include "image_limits/decoder.h"

#include "image_limits/jpeg_decoder.h"
#include "image_limits/png_decoder.h"
#include "image_limits/webp_decoder.h"

namespace kavro {
namespace {

// Formats that are recognised but never decoded here; callers refuse them.
class RecognisedOnlyDecoder final : public Decoder {
public:
    explicit RecognisedOnlyDecoder(ImageFormat format) : format_(format) {}
    ImageFormat format() const override { return format_; }
    // Returns none like an unusable file; the error that names the format comes from decodeFrame.
    std::optional<ImageInfo> startDecode(Bytes) override { return std::nullopt; }
    std::optional<Image> decodeFrame(int) override {
        throw ImageError("Unsupported image format: " + std::string(formatName(format_)));
    }

private:
    ImageFormat format_;
};

}  // namespace

std::unique_ptr<Decoder> findDecoderForData(Bytes bytes, std::int64_t maxPixels) {
    auto format = detectFormat(bytes);
    // Null means no known signature, as opposed to a known format that is merely not decoded.
    if (!format) return nullptr;
    switch (*format) {
    case ImageFormat::jpeg: return std::make_unique<JpegDecoder>(maxPixels);
    case ImageFormat::png: return std::make_unique<PngDecoder>(maxPixels);
    case ImageFormat::webp: return std::make_unique<WebpDecoder>(maxPixels);
    default: return std::make_unique<RecognisedOnlyDecoder>(*format);
    }
}

}  // namespace kavro
