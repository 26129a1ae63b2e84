/*
 * Reads, sets and removes the orientation entry in a TIFF block kept as raw bytes. Each operation
 * parses the block afresh: the header check settles the byte order, the directory check proves
 * that the entries lie inside, and the unchecked reads and writes after that rely on both. Edits
 * keep the block's byte order and change an existing entry in place; a missing one is added
 * through a new directory at the end. The free function at the end reads foreign bytes by stricter
 * rules and changes nothing.
 */
#include "image_limits/exif.h"

#include <algorithm>
#include <cstring>

namespace kavro {
namespace {

// Borrows the bytes and checks no bounds, so callers must prove the range first. Resizing the
// vector behind it can leave the pointer dangling.
struct TiffView {
    const std::uint8_t* data;
    std::size_t size;
    bool bigEndian;

    std::uint16_t u16(std::size_t at) const {
        return bigEndian ? std::uint16_t(data[at] << 8 | data[at + 1]) : std::uint16_t(data[at + 1] << 8 | data[at]);
    }
    std::uint32_t u32(std::size_t at) const {
        // The casts come before the shifts because a byte promotes to int, where a shift by 24
        // could reach the sign bit.
        return bigEndian ? (std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 |
                            std::uint32_t(data[at + 2]) << 8 | data[at + 3])
                         : (std::uint32_t(data[at + 3]) << 24 | std::uint32_t(data[at + 2]) << 16 |
                            std::uint32_t(data[at + 1]) << 8 | data[at]);
    }
};

std::optional<TiffView> openTiff(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return std::nullopt;
    bool big;
    if (data[0] == 'I' && data[1] == 'I') big = false;
    else if (data[0] == 'M' && data[1] == 'M') big = true;
    else return std::nullopt;
    TiffView v{data, size, big};
    // Read in the order just chosen, so a block whose mark and contents disagree is refused here.
    if (v.u16(2) != 42) return std::nullopt;
    return v;
}

// Where ifd0's entries stand: offset of the count field and the count, when
// the whole directory (count, entries, next pointer) lies inside the block.
struct Ifd0 {
    std::size_t offset;
    std::uint16_t count;
};

std::optional<Ifd0> locateIfd0(const TiffView& v) {
    std::uint32_t offset = v.u32(4);
    // An offset below 8 would lie inside the header. The sum is made in size_t so that a large
    // offset does not wrap in 32 bits.
    if (offset < 8 || std::size_t(offset) + 2 > v.size) return std::nullopt;
    std::uint16_t count = v.u16(offset);
    // One entry at offset 8 needs 8 + 2 + 12 + 4 = 26 bytes.
    if (std::size_t(offset) + 2 + std::size_t(count) * 12 + 4 > v.size) return std::nullopt;
    return Ifd0{offset, count};
}

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t value, bool big) {
    if (big) { b[at] = std::uint8_t(value >> 8); b[at + 1] = std::uint8_t(value); }
    else { b[at] = std::uint8_t(value); b[at + 1] = std::uint8_t(value >> 8); }
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t value, bool big) {
    // For i = 0 the shift is 24 in big-endian order and 0 in little-endian order.
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(value >> (big ? 24 - 8 * i : 8 * i));
}

}  // namespace

ExifData ExifData::fromApp1(std::span<const std::uint8_t> payload) {
    static constexpr std::uint8_t kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    // Six bytes of Exif header and at least eight of TIFF header; anything else gives an object
    // without a block.
    if (payload.size() < 6 + 8 || std::memcmp(payload.data(), kHeader, 6) != 0) return {};
    if (!openTiff(payload.data() + 6, payload.size() - 6)) return {};
    // Stored without the Exif header, so offsets in the block index the vector directly.
    return ExifData(std::vector<std::uint8_t>(payload.begin() + 6, payload.end()));
}

std::optional<int> ExifData::orientation() const {
    auto v = openTiff(tiff_.data(), tiff_.size());
    if (!v) return std::nullopt;
    auto ifd = locateIfd0(*v);
    if (!ifd) return std::nullopt;
    for (std::uint16_t i = 0; i < ifd->count; ++i) {
        std::size_t e = ifd->offset + 2 + std::size_t(i) * 12;
        if (v->u16(e) != kOrientationTag) continue;
        std::uint16_t type = v->u16(e + 2);
        // A 16-bit value stands in the first two bytes of the value field in either byte order, so
        // it is read at e + 8 without regard to the other two.
        if (type == 3) return v->u16(e + 8);
        // Clamped so that a large 32-bit value does not turn negative as an int.
        if (type == 4) return int(std::min<std::uint32_t>(v->u32(e + 8), 0x7fffffff));
        return std::nullopt;
    }
    return std::nullopt;
}

int ExifData::uprightOrientation() const {
    auto o = orientation();
    // A missing value or one outside 1 to 8, such as 0 or 9, counts as 1.
    return o && *o >= 1 && *o <= 8 ? *o : 1;
}

bool ExifData::setOrientation(int value) {
    if (tiff_.empty()) {
        // A minimal little-endian block: header, ifd0 with one entry, no next ifd.
        tiff_ = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0};
        // 26 bytes in all: the entry has its tag at 10, type at 12, count at 14 and value at 18,
        // and the last four zeros say that no directory follows.
        tiff_.resize(8 + 2 + 12 + 4, 0);
        put16(tiff_, 10, kOrientationTag, false);
        put16(tiff_, 12, 3, false);
        put32(tiff_, 14, 1, false);
        put16(tiff_, 18, std::uint16_t(value), false);
        return true;
    }
    auto v = openTiff(tiff_.data(), tiff_.size());
    if (!v) return false;
    auto ifd = locateIfd0(*v);
    if (!ifd) return false;
    const bool big = v->bigEndian;
    for (std::uint16_t i = 0; i < ifd->count; ++i) {
        std::size_t e = ifd->offset + 2 + std::size_t(i) * 12;
        if (v->u16(e) != kOrientationTag) continue;
        put16(tiff_, e + 2, 3, big);
        put32(tiff_, e + 4, 1, big);
        // Clears all four value bytes first, so nothing of a former 32-bit value remains beside
        // the new 16-bit one.
        put32(tiff_, e + 8, 0, big);
        put16(tiff_, e + 8, std::uint16_t(value), big);
        return true;
    }
    // The count field cannot go past 0xffff, and the size limit leaves room for the largest
    // directory below the end of 32-bit offsets.
    if (ifd->count == 0xffff || tiff_.size() > 0xfffffff0u - 0x10000u * 12) return false;
    // No entry yet: ifd0 is rewritten at the end of the block with the new
    // entry in tag order. Other entries' offsets are absolute within the
    // block, so moving the directory leaves them valid.
    std::size_t newOffset = (tiff_.size() + 1) & ~std::size_t(1);
    std::uint16_t count = ifd->count;
    std::vector<std::uint8_t> entries(tiff_.begin() + std::ptrdiff_t(ifd->offset + 2),
                                      tiff_.begin() + std::ptrdiff_t(ifd->offset + 2 + std::size_t(count) * 12));
    // Entries and next pointer are taken before the vector grows, since v and its pointer may not
    // be used after a resize.
    std::uint32_t next = v->u32(ifd->offset + 2 + std::size_t(count) * 12);
    std::size_t insertAt = 0;
    // Stops at the first higher tag, which keeps a sorted directory sorted; with none higher the
    // entry goes last.
    while (insertAt < count) {
        std::uint16_t tag = big ? std::uint16_t(entries[insertAt * 12] << 8 | entries[insertAt * 12 + 1])
                                : std::uint16_t(entries[insertAt * 12 + 1] << 8 | entries[insertAt * 12]);
        if (tag > kOrientationTag) break;
        ++insertAt;
    }
    std::vector<std::uint8_t> entry(12, 0);
    put16(entry, 0, kOrientationTag, big);
    put16(entry, 2, 3, big);
    put32(entry, 4, 1, big);
    put16(entry, 8, std::uint16_t(value), big);
    entries.insert(entries.begin() + std::ptrdiff_t(insertAt * 12), entry.begin(), entry.end());
    // Adds a zero byte when the length is odd, 27 becoming 28, because TIFF wants directories on
    // even offsets.
    tiff_.resize(newOffset, 0);
    std::size_t at = tiff_.size();
    tiff_.resize(at + 2 + entries.size() + 4);
    put16(tiff_, at, std::uint16_t(count + 1), big);
    std::copy(entries.begin(), entries.end(), tiff_.begin() + std::ptrdiff_t(at + 2));
    put32(tiff_, at + 2 + entries.size(), next, big);
    // Points the header at the new directory; the old one stays in the block as unreferenced
    // bytes.
    put32(tiff_, 4, std::uint32_t(newOffset), big);
    return true;
}

void ExifData::removeOrientation() {
    auto v = openTiff(tiff_.data(), tiff_.size());
    if (!v) return;
    auto ifd = locateIfd0(*v);
    if (!ifd) return;
    const bool big = v->bigEndian;
    for (std::uint16_t i = 0; i < ifd->count; ++i) {
        std::size_t e = ifd->offset + 2 + std::size_t(i) * 12;
        if (v->u16(e) != kOrientationTag) continue;
        // Shift the later entries and the next-ifd pointer down by one entry.
        std::size_t end = ifd->offset + 2 + std::size_t(ifd->count) * 12 + 4;
        // The ranges overlap, which std::copy allows as the target begins before the source. With
        // 3 entries at offset 8, removing the second moves bytes 34 to 49 down to 22.
        std::copy(tiff_.begin() + std::ptrdiff_t(e + 12), tiff_.begin() + std::ptrdiff_t(end),
                  tiff_.begin() + std::ptrdiff_t(e));
        // The block keeps its length, so the 12 bytes left over at the directory's old end are
        // cleared.
        std::fill(tiff_.begin() + std::ptrdiff_t(end - 12), tiff_.begin() + std::ptrdiff_t(end), 0);
        put16(tiff_, ifd->offset, std::uint16_t(ifd->count - 1), big);
        return;
    }
}

std::optional<int> tiffOrientation(std::span<const std::uint8_t> bytes, std::size_t start, std::size_t end) {
    // An end past the data is pulled back, so callers may pass a limit that is too large.
    end = std::min(end, bytes.size());
    if (start >= end || end - start < 8) return std::nullopt;
    auto v = openTiff(bytes.data() + start, end - start);
    if (!v) return std::nullopt;
    std::uint32_t offset = v->u32(4);
    if (offset < 8 || std::size_t(offset) + 2 > v->size) return std::nullopt;
    std::uint16_t count = v->u16(offset);
    // Unlike locateIfd0 this does not ask for the next pointer, so a block that ends right after
    // its entries is still read.
    if (std::size_t(offset) + 2 + std::size_t(count) * 12 > v->size) return std::nullopt;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::size_t e = offset + 2 + std::size_t(i) * 12;
        if (v->u16(e) != kOrientationTag) continue;
        // Stricter than ExifData::orientation: the entry must be a single 16-bit value from 1 to
        // 8, and the first matching entry decides even when it is unusable.
        if (v->u16(e + 2) != 3 || v->u32(e + 4) != 1) return std::nullopt;
        int value = v->u16(e + 8);
        if (value < 1 || value > 8) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace kavro
