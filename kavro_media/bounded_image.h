#pragma once
// Decoding of untrusted JPEG and PNG bytes within fixed size, dimension and
// frame limits. Safe to call from a worker thread: bytes in, image out, no
// shared state.
#include <cstdint>
#include <optional>
#include <span>

#include "image_limits/image.h"

namespace kavro {

inline constexpr std::int64_t kMaxBoundedImageBytes = 167772160;  // 160 MiB

// The decoded image (a JPEG upright, without an orientation tag; a PNG as
// stored), or none for anything oversize, malformed or of another format.
// Never raises.
std::optional<Image> decodeBoundedImage(std::span<const std::uint8_t> bytes);

}  // namespace kavro
