#pragma once
// Decoding of any still image (and the first frame of a video) for the image
// tool stand-ins: JPEG, PNG and WebP through our image layer, TIFF through
// libtiff, HEIF through libheif, everything else through FFmpeg's libraries.
// Every path checks the declared size against the pixel limit first. No child
// processes: these tools run inside the decoder sandbox.
#include <optional>
#include <string>

#include "image_limits/image.h"

namespace kavro::tools {

struct AnyImage {
    Image image;         // upright, 8-bit RGB or RGBA
    std::string format;  // "jpeg", "png", "webp", "tiff", "heic", or FFmpeg's codec name
};

// The decoded image, or none with `error` set.
std::optional<AnyImage> decodeAnyImage(const std::string& path, std::string& error);

// A camera RAW file: one of the RAW extensions (case ignored), or a TIFF that
// declares a DNG version. Its first image is only the camera's thumbnail;
// developing it is LibRaw's job.
bool isCameraRaw(const std::string& path);

// Fitted so that its longest side is at most `side` (never enlarged).
Image fitWithin(const Image& image, int side);

// Writes `bytes` to `path` (created or truncated, no links followed).
bool writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace kavro::tools
