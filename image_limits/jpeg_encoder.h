#pragma once
#include <cstdint>
#include <vector>

#include "image_limits/image.h"

namespace kavro {

// A baseline JFIF JPEG of the first frame with full-resolution chroma, the
// image's EXIF (dropped when it cannot fit one APP1 segment) and its ICC
// profile (split over numbered APP2 segments). Quality 1-100.
std::vector<std::uint8_t> encodeJpeg(const Image& image, int quality);

}  // namespace kavro
