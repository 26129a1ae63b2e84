#pragma once
// Format signature tests: each looks only at the first bytes of a file.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kavro {

enum class ImageFormat { jpeg, png, gif, webp, tiff, psd, exr, bmp, pnm, tga, ico, pvr };

std::string_view formatName(ImageFormat format);

using Bytes = std::span<const std::uint8_t>;

bool isJpeg(Bytes b);
bool isPng(Bytes b);
bool isGif(Bytes b);
bool isWebp(Bytes b);
bool isTiff(Bytes b);
bool isPsd(Bytes b);
bool isExr(Bytes b);
bool isBmp(Bytes b);
bool isPnm(Bytes b);
bool isTga(Bytes b);
bool isIco(Bytes b);
bool isPvr(Bytes b);

// The first format, in the fixed test order, whose test accepts the bytes.
std::optional<ImageFormat> detectFormat(Bytes b);

}  // namespace kavro
