/*
 * Finds an orientation value in a RAW header and writes it into a JPEG's EXIF. The readers locate
 * a TIFF structure, directly or inside a box, and leave the parsing to tiffOrientation. The
 * writers share one helper that falls back to a copy of the input, and differ only in how they
 * treat portrait previews.
 */
#include "kavro_media/canon_orientation.h"

#include <cstring>

#include "image_limits/exif.h"
#include "image_limits/jpeg_markers.h"
#include "kavro_media/embedded_jpeg.h"

namespace kavro {

std::optional<int> tiffOrientationInRange(std::span<const std::uint8_t> bytes, std::size_t start, std::size_t end) {
    return tiffOrientation(bytes, start, end);
}

std::optional<int> canonRawOrientation(std::span<const std::uint8_t> b) {
    if (b.size() < 12) return std::nullopt;
    if (b[8] == 'C' && b[9] == 'R') return tiffOrientation(b, 0, b.size());
    if (std::memcmp(b.data() + 4, "ftyp", 4) == 0 && std::memcmp(b.data() + 8, "crx ", 4) == 0) {
        // Scans for the box type byte by byte instead of walking the box tree; starting at 8 keeps
        // the size field before it in range. A match at 100 with size 512 means a box from 96 to
        // 608 and a TIFF at 104. A chance match with an impossible size, or without an
        // orientation, just lets the scan go on.
        for (std::size_t i = 8; i + 12 <= b.size(); ++i) {
            if (std::memcmp(b.data() + i, "CMT1", 4) != 0) continue;
            const std::size_t boxStart = i - 4;
            const std::uint64_t size = std::uint64_t(b[boxStart]) << 24 | std::uint64_t(b[boxStart + 1]) << 16 |
                                       std::uint64_t(b[boxStart + 2]) << 8 | b[boxStart + 3];
            if (size < 16 || boxStart + size > b.size()) continue;
            if (auto o = tiffOrientation(b, i + 4, std::size_t(boxStart + size))) return o;
        }
    }
    return std::nullopt;
}

std::optional<int> rawFileOrientation(std::span<const std::uint8_t> b) {
    if (b.size() < 8) return std::nullopt;
    const bool little = b[0] == 'I' && b[1] == 'I';
    if (!little && !(b[0] == 'M' && b[1] == 'M')) return std::nullopt;
    // Read in the file's own byte order: "II" followed by 2A 00 gives 42, as does "MM" followed by
    // 00 2A.
    const int magic = little ? (b[2] | b[3] << 8) : (b[2] << 8 | b[3]);
    constexpr int kTiff = 42, kPanasonic = 0x55, kOlympusRO = 0x4F52, kOlympusRS = 0x5352;
    if (magic == kTiff) return tiffOrientation(b, 0, b.size());
    if (magic != kPanasonic && magic != kOlympusRO && magic != kOlympusRS) return std::nullopt;
    // The same structure under another magic number: read it as a TIFF.
    std::vector<std::uint8_t> copy(b.begin(), b.end());
    // Only the magic changes, in a copy because the input is read-only; offsets inside the
    // structure stay valid.
    copy[2] = little ? kTiff : 0;
    copy[3] = little ? 0 : kTiff;
    return tiffOrientation(copy, 0, copy.size());
}

bool isCanonRawExtension(std::string_view extension) { return extension == "CR2" || extension == "CR3"; }

namespace {

std::vector<std::uint8_t> withJpegOrientation(std::span<const std::uint8_t> jpeg, std::optional<int> orientation,
                                              bool portraitIsTurned) {
    std::vector<std::uint8_t> same(jpeg.begin(), jpeg.end());
    try {
        if (!orientation || *orientation == 1 || *orientation < 1 || *orientation > 8) return same;
        auto found = inspectDisplayJpeg(jpeg, 0);
        if (!found) return same;
        // A quarter turn on a preview that is already portrait would turn it twice.
        if (portraitIsTurned && *orientation >= 5 && found->height >= found->width) return same;
        ExifData exif = readJpegExif(jpeg);
        // A valid value already in the JPEG wins, even 1, so running this again on its own output
        // changes nothing.
        if (auto current = exif.orientation(); current && *current >= 1 && *current <= 8) return same;
        if (!exif.setOrientation(*orientation)) return same;
        auto written = writeJpegExif(jpeg, exif);
        return written ? std::move(*written) : same;
    } catch (...) {
        return same;
    }
}

}  // namespace

// Given orientation 6, a 1500x1000 preview is tagged but a 1000x1500 one comes back unchanged; a
// square one counts as portrait.
std::vector<std::uint8_t> withCanonRawJpegOrientation(std::span<const std::uint8_t> jpeg, std::optional<int> orientation) {
    return withJpegOrientation(jpeg, orientation, true);
}

// Here the 1000x1500 preview is tagged with 6 as well, since shape is ignored.
std::vector<std::uint8_t> withRawJpegOrientation(std::span<const std::uint8_t> jpeg, std::optional<int> orientation) {
    return withJpegOrientation(jpeg, orientation, false);
}

}  // namespace kavro
