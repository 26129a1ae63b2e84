#pragma once
// A small EXIF reader and first-directory (ifd0) orientation editor. The EXIF
// block is kept as its TIFF bytes; edits touch only ifd0's orientation entry
// so every other tag, maker note and offset survives unchanged.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kavro {

inline constexpr std::uint16_t kOrientationTag = 274;

class ExifData {
public:
    ExifData() = default;
    // `tiff` starts at the TIFF header ("II*\0" or "MM\0*").
    explicit ExifData(std::vector<std::uint8_t> tiff) : tiff_(std::move(tiff)) {}
    // From an APP1 payload that begins "Exif\0\0"; empty data otherwise.
    static ExifData fromApp1(std::span<const std::uint8_t> payload);

    bool empty() const noexcept { return tiff_.empty(); }
    const std::vector<std::uint8_t>& tiff() const noexcept { return tiff_; }

    // ifd0's orientation value as stored (any number), or none.
    std::optional<int> orientation() const;
    // Orientation 1-8 when the tag holds one, else 1.
    int uprightOrientation() const;
    // Sets ifd0's orientation, creating the EXIF block or the entry as needed.
    // Returns false when the stored block is too damaged to edit.
    bool setOrientation(int value);
    // Removes ifd0's orientation entry; no-op when absent or unreadable.
    void removeOrientation();

private:
    std::vector<std::uint8_t> tiff_;
};

// Reads the orientation (tag 274, SHORT, count 1, value 1-8) from a TIFF
// structure inside `bytes[start, end)`; the offsets are relative to `start`.
std::optional<int> tiffOrientation(std::span<const std::uint8_t> bytes, std::size_t start, std::size_t end);

}  // namespace kavro
