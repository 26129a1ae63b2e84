#pragma once
// A walk over a JPEG's marker structure that runs before any decoding: it
// applies the frame and scan limits, counts scans and gathers the metadata
// segments (EXIF, ICC, Adobe) wherever they stand in the file.
#include <cstdint>
#include <optional>
#include <vector>

#include "image_limits/exif.h"
#include "image_limits/signatures.h"

namespace kavro {

inline constexpr int kMaxJpegScans = 1000;

struct JpegComponent {
    int id = 0;
    int h = 1;
    int v = 1;
};

struct JpegStructure {
    int frameMarker = 0;  // 0xC0, 0xC1 or 0xC2
    int width = 0;
    int height = 0;
    std::vector<JpegComponent> components;
    int scans = 0;
    bool hasJfif = false;
    bool hasAdobe = false;
    int adobeTransform = 0;
    ExifData exif;
    std::optional<std::vector<std::uint8_t>> icc;
    bool sawEnd = false;
    bool progressive() const { return frameMarker == 0xC2; }
};

// Raises ImageError for the refusals of the frame and scan checks
// ("Invalid JPEG dimensions …", "JPEG dimensions … exceed the maximum of …",
// "Unsupported number of JPEG components: n", "Invalid JPEG sampling factor",
// "Duplicate JPG frame data found.", "Too many JPEG scans", "Invalid SOS
// block", "Invalid Component in SOS block", "Only single frame JPEGs supported").
JpegStructure scanJpegStructure(Bytes bytes, std::int64_t maxPixels);

// The EXIF of the last Exif APP1 segment before the first scan's data, or
// empty. Never raises.
ExifData readJpegExif(Bytes bytes);

// A copy of the JPEG whose Exif APP1 segments are replaced by one holding
// `exif`; none when the bytes are not a walkable JPEG or the EXIF does not
// fit one segment.
std::optional<std::vector<std::uint8_t>> writeJpegExif(Bytes bytes, const ExifData& exif);

}  // namespace kavro
