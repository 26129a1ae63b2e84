/*
 * Recognises an image format from the leading bytes of a file. detectFormat runs the format tests
 * in a fixed order and the first match wins. Each test checks the length before it reads, so empty
 * or short input is rejected. The TGA test has no magic number to look for and judges header
 * fields instead, so it runs after nine other formats.
 */
#include "image_limits/signatures.h"

#include <cstring>

namespace kavro {
namespace {
bool startsWith(Bytes b, std::string_view s) {
    return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}
// Reads without a bounds check, so the caller must already know that four bytes exist from `at`.
// Each byte is widened before its shift, because a bare byte would become a signed int and << 24
// could reach the sign bit.
std::uint32_t le32(Bytes b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t le16(Bytes b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
}  // namespace

std::string_view formatName(ImageFormat f) {
    switch (f) {
    case ImageFormat::jpeg: return "JPEG";
    case ImageFormat::png: return "PNG";
    case ImageFormat::gif: return "GIF";
    case ImageFormat::webp: return "WebP";
    case ImageFormat::tiff: return "TIFF";
    case ImageFormat::psd: return "PSD";
    case ImageFormat::exr: return "EXR";
    case ImageFormat::bmp: return "BMP";
    case ImageFormat::pnm: return "PNM";
    case ImageFormat::tga: return "TGA";
    case ImageFormat::ico: return "ICO";
    case ImageFormat::pvr: return "PVR";
    }
    // The switch has no default, so only a value outside the enumerators gets here.
    return "unknown";
}

bool isJpeg(Bytes b) { return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

bool isPng(Bytes b) { return startsWith(b, std::string_view("\x89PNG\r\n\x1a\n", 8)); }

bool isGif(Bytes b) { return startsWith(b, "GIF87a") || startsWith(b, "GIF89a"); }

// Bytes 4 to 7 hold the RIFF size, which varies from file to file, so they are skipped.
bool isWebp(Bytes b) { return b.size() >= 12 && startsWith(b, "RIFF") && std::memcmp(b.data() + 8, "WEBP", 4) == 0; }

bool isTiff(Bytes b) {
    // The explicit length keeps the NUL inside the pattern; without it "MM\0*" would shrink to
    // "MM".
    return startsWith(b, std::string_view("II*\0", 4)) || startsWith(b, std::string_view("MM\0*", 4));
}

bool isPsd(Bytes b) {
    if (b.size() < 26 || !startsWith(b, "8BPS")) return false;
    if (b[4] != 0 || b[5] != 1) return false;
    for (int i = 6; i < 12; ++i)
        if (b[i] != 0) return false;
    return true;
}

bool isExr(Bytes b) { return b.size() >= 8 && le32(b, 0) == 20000630u; }

bool isBmp(Bytes b) {
    // 26 is the 14-byte file header plus the smallest info header, 12 bytes, so the length field
    // at 14 is in range.
    if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') return false;
    std::uint32_t header = le32(b, 14);
    return header == 12 || header == 40 || header == 52 || header == 56 || header == 64 || header == 108 ||
           header == 124;
}

bool isPnm(Bytes b) {
    if (b.size() < 3 || b[0] != 'P' || b[1] < '1' || b[1] > '7') return false;
    std::uint8_t c = b[2];
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#';
}

bool isTga(Bytes b) {
    if (b.size() < 18) return false;
    const std::uint8_t colorMapType = b[1], imageType = b[2], depth = b[16];
    if (colorMapType > 1) return false;
    if (!(imageType == 1 || imageType == 2 || imageType == 3 || imageType == 9 || imageType == 10 || imageType == 11))
        return false;
    // Colour-mapped types 1 and 9 need a colour map and the others must not have one. An icon file
    // starts 0, 0, 1, 0, which reads as type 1 without a map, so it fails here and goes on to
    // isIco.
    if ((imageType == 1 || imageType == 9) != (colorMapType == 1)) return false;
    if (!(depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32)) return false;
    if (le16(b, 12) == 0 || le16(b, 14) == 0) return false;
    return (b[17] & 0xC0) == 0;
}

bool isIco(Bytes b) {
    // Six bytes of directory header plus one 16-byte entry, whose fourth byte must be zero.
    if (b.size() < 6 + 16) return false;
    return le16(b, 0) == 0 && (le16(b, 2) == 1 || le16(b, 2) == 2) && le16(b, 4) > 0 && b[6 + 3] == 0;
}

bool isPvr(Bytes b) {
    if (b.size() >= 52 && le32(b, 0) == 0x03525650u) return true;  // "PVR\3"
    // This header form starts with its own length, 52, and carries its tag in bytes 44 to 47.
    if (b.size() >= 52 && le32(b, 0) == 52 && std::memcmp(b.data() + 44, "PVR!", 4) == 0) return true;
    return false;
}

std::optional<ImageFormat> detectFormat(Bytes b) {
    if (isJpeg(b)) return ImageFormat::jpeg;
    if (isPng(b)) return ImageFormat::png;
    if (isGif(b)) return ImageFormat::gif;
    if (isWebp(b)) return ImageFormat::webp;
    if (isTiff(b)) return ImageFormat::tiff;
    if (isPsd(b)) return ImageFormat::psd;
    if (isExr(b)) return ImageFormat::exr;
    if (isBmp(b)) return ImageFormat::bmp;
    if (isPnm(b)) return ImageFormat::pnm;
    if (isTga(b)) return ImageFormat::tga;
    if (isIco(b)) return ImageFormat::ico;
    if (isPvr(b)) return ImageFormat::pvr;
    return std::nullopt;
}

}  // namespace kavro
