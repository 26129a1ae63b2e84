#pragma once
// Decoders handed out by format detection. Every decoder is single-use and
// owned by one caller on one worker; the bytes it reads must outlive it.
#include <memory>
#include <optional>

#include "image_limits/image.h"
#include "image_limits/limits.h"
#include "image_limits/signatures.h"

namespace kavro {

class Decoder {
public:
    virtual ~Decoder() = default;
    virtual ImageFormat format() const = 0;
    // The header read: size and frame count, or none when the bytes are not
    // a usable file of this format. Runs through `guardDecode`.
    virtual std::optional<ImageInfo> startDecode(Bytes bytes) = 0;
    // Decodes the first (or only) image; the index is ignored. Runs through
    // `guardDecode`; none when the data cannot make an image.
    virtual std::optional<Image> decodeFrame(int index = 0) = 0;
};

// The decoder of the first format whose signature test accepts the bytes
// (JPEG, PNG, GIF, WebP, TIFF, PSD, EXR, BMP, PNM, TGA, ICO, PVR), or none.
// Only JPEG, PNG and WebP decode; the other formats are recognised so that
// callers can refuse them by name.
std::unique_ptr<Decoder> findDecoderForData(Bytes bytes, std::int64_t maxPixels = defaultMaxPixels);

}  // namespace kavro
