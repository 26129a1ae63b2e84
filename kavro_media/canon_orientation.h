#pragma once
// The EXIF orientation of a Canon RAW file (CR2 or CR3), or of another make's
// TIFF-based RAW file, read from its header, and writing it into a preview
// JPEG extracted from the file, which carries none.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kavro {

inline constexpr std::size_t kCanonHeaderBytes = 65536;

// From the first bytes of the file (callers pass the first 65,536): 1-8 or none.
std::optional<int> canonRawOrientation(std::span<const std::uint8_t> header);

// The orientation of another make's RAW file from the first bytes of the
// file: ifd0 of the TIFF structure that DNG, NEF, ARW, PEF and most other RAW
// files start with, also under Panasonic's ("IIU") and Olympus's ("IIRO",
// "IIRS", "MMOR") own magic numbers. 1-8 or none. Their embedded previews
// carry no orientation of their own, like Canon's.
std::optional<int> rawFileOrientation(std::span<const std::uint8_t> header);

// The orientation of a TIFF structure in bytes[start, end): 1-8 or none.
std::optional<int> tiffOrientationInRange(std::span<const std::uint8_t> bytes, std::size_t start, std::size_t end);

// True for exactly "CR2" or "CR3" (capital letters, no dot).
bool isCanonRawExtension(std::string_view extension);

// The JPEG with `orientation` in its EXIF, or the same bytes when there is
// nothing to do or it cannot be done. Never raises. Canon's sensors are
// landscape: a portrait preview is taken as already turned.
std::vector<std::uint8_t> withCanonRawJpegOrientation(std::span<const std::uint8_t> jpeg, std::optional<int> orientation);

// The same for other makes' RAW files, whose previews are stored the way the
// raw image is, in any shape: the file's orientation always applies, as a
// RAW developer applies it, unless the JPEG carries an orientation of its own.
std::vector<std::uint8_t> withRawJpegOrientation(std::span<const std::uint8_t> jpeg, std::optional<int> orientation);

}  // namespace kavro
