#pragma once
// The preview the service makes of an uploaded finished photo: upright, at
// most 1600 pixels on its longer side, a JPEG without the camera's metadata.
#include <cstdint>
#include <span>
#include <string>

namespace standin {

inline constexpr int kPhotoPreviewSide = 1600;
inline constexpr int kPhotoPreviewQuality = 86;

// The preview of the JPEG, PNG or WebP in `bytes`; empty when the bytes are
// not a still image the image layer decodes within its limits.
std::string photoPreviewJpeg(std::span<const std::uint8_t> bytes);

}  // namespace standin
