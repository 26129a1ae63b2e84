/*
 * Handles a JPEG as a chain of marker segments, without decoding any pixels. A single walker finds
 * the segments and passes those with a length field to a callback, and the public functions differ
 * in what their callback does: validate and collect, pick out EXIF, or note which byte ranges to
 * leave out. Segments carry absolute offsets into the input, and the walker has already checked
 * that each payload lies inside it, so callbacks only need to check that a payload is long enough
 * for the fields they read.
 */
#include "image_limits/jpeg_markers.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "image_limits/limits.h"

namespace kavro {
namespace {

// The two-byte length field counts itself, so its maximum of 65535 leaves 65533 bytes for the
// payload.
constexpr std::size_t kMaxSegmentPayload = 65533;

// `payload + length` is the offset just past the segment and never exceeds the input size.
struct Segment {
    int marker;
    std::size_t start;    // offset of the FF
    std::size_t payload;  // offset of the payload (after the length field)
    std::size_t length;   // payload length
};

// Walks segments from SOI. `visit` gets each segment with a length field and
// returns false to stop. Entropy-coded data after SOS is skipped. Returns the
// position where the walk stopped and whether EOI was reached.
template <class Visit>
std::pair<std::size_t, bool> walkSegments(Bytes b, Visit&& visit) {
    const std::size_t n = b.size();
    // Starts behind the two SOI bytes, which the callers check before walking.
    std::size_t p = 2;
    bool inScan = false;
    while (p < n) {
        if (inScan) {
            const void* ff = std::memchr(b.data() + p, 0xFF, n - p);
            if (!ff) return {n, false};
            p = std::size_t(static_cast<const std::uint8_t*>(ff) - b.data());
            if (p + 1 >= n) return {n, false};
            std::uint8_t next = b[p + 1];
            // Inside a scan, FF 00 is a stuffed data byte and FF D0 to FF D7 are restart markers,
            // so both are stepped over. After FF FF only one byte is skipped, because the second
            // FF may begin a real marker: in FF FF D9 the next round sees FF D9 and leaves the
            // scan.
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
                p += next == 0xFF ? 1 : 2;
                continue;
            }
            inScan = false;
        }
        if (b[p] != 0xFF) {  // extraneous bytes before a marker, as decoders tolerate
            const void* ff = std::memchr(b.data() + p, 0xFF, n - p);
            if (!ff) return {n, false};
            p = std::size_t(static_cast<const std::uint8_t*>(ff) - b.data());
        }
        // An FF may be repeated as fill before the marker code. `m` moves on to the code while `p`
        // stays at the first FF, so the fill counts as part of the segment.
        std::size_t m = p + 1;
        while (m < n && b[m] == 0xFF) ++m;
        if (m >= n) return {n, false};
        const int marker = b[m];
        if (marker == 0xD9) return {m + 1, true};
        // These markers stand alone; reading a length after them would take unrelated bytes for a
        // size.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8) || marker == 0x00) {
            p = m + 1;
            continue;
        }
        if (m + 2 >= n) return {n, false};
        const std::size_t length = std::size_t(b[m + 1]) << 8 | b[m + 2];
        // The length includes its own two bytes, so less than 2 is malformed. With 16, the payload
        // is the 14 bytes from m + 3 and the next marker is expected at m + 17.
        if (length < 2 || m + 1 + length > n) return {n, false};
        if (!visit(Segment{marker, p, m + 3, length - 2})) return {p, false};
        p = m + 1 + length;
        inScan = marker == 0xDA;
    }
    return {p, false};
}

// The length test comes first so that the comparison stays inside the payload.
bool isExifSegment(Bytes b, const Segment& s) {
    return s.marker == 0xE1 && s.length >= 6 && std::memcmp(b.data() + s.payload, "Exif\0\0", 6) == 0;
}

std::uint16_t be16(Bytes b, std::size_t at) { return std::uint16_t(b[at] << 8 | b[at + 1]); }

}  // namespace

// The callback never stops the walk early, so metadata behind the scans is gathered too. Input
// that breaks off is not refused for that alone: `sawEnd` stays false, and the call succeeds if
// one valid frame was found.
JpegStructure scanJpegStructure(Bytes b, std::int64_t maxPixels) {
    if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) throw ImageError("Start of Image marker not found");
    JpegStructure st;
    int frames = 0;
    std::map<int, std::vector<std::uint8_t>> iccChunks;
    int iccCount = 0;
    bool iccBroken = false;
    auto [end, sawEnd] = walkSegments(b, [&](const Segment& s) {
        const std::uint8_t* d = b.data() + s.payload;
        const int m = s.marker;
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            if (frames > 0) throw ImageError("Duplicate JPG frame data found.");
            if (s.length < 6) throw ImageError("Invalid JPEG frame header");
            const int height = be16(b, s.payload + 1), width = be16(b, s.payload + 3);
            if (width == 0 || height == 0)
                throw ImageError("Invalid JPEG dimensions " + std::to_string(width) + "x" + std::to_string(height));
            // Sides go up to 65535, and 65535 × 65535 does not fit 32 bits, hence the 64-bit
            // product. A limit of 0 or less turns the check off.
            if (maxPixels > 0 && std::int64_t(width) * height > maxPixels)
                throw ImageError("JPEG dimensions " + std::to_string(width) + "x" + std::to_string(height) +
                                 " exceed the maximum of " + std::to_string(maxPixels) + " pixels");
            const int count = d[5];
            if (count < 1 || count > 4) throw ImageError("Unsupported number of JPEG components: " + std::to_string(count));
            if (s.length < 6 + std::size_t(count) * 3) throw ImageError("Invalid JPEG frame header");
            for (int i = 0; i < count; ++i) {
                // Each component takes three bytes, the second packing both sampling factors: 0x21
                // gives h = 2 and v = 1.
                JpegComponent c{d[6 + 3 * i], d[7 + 3 * i] >> 4, d[7 + 3 * i] & 15};
                if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) throw ImageError("Invalid JPEG sampling factor");
                st.components.push_back(c);
            }
            st.frameMarker = m;
            st.width = width;
            st.height = height;
            ++frames;
        } else if ((m >= 0xC3 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            // C4, C8 and CC lie in the same numeric range but do not start a frame, so they are
            // left out of this refusal.
            throw ImageError("Unsupported JPEG frame type");
        } else if (m == 0xDA) {
            if (++st.scans > kMaxJpegScans) throw ImageError("Too many JPEG scans");
            const int count = s.length >= 1 ? d[0] : 0;
            if (count < 1 || count > 4 || s.length < 1 + std::size_t(count) * 2) throw ImageError("Invalid SOS block");
            for (int i = 0; i < count; ++i) {
                const int id = d[1 + 2 * i];
                // The components come from the frame header, so a scan placed before it finds an
                // empty list and is refused here.
                if (std::none_of(st.components.begin(), st.components.end(), [&](auto& c) { return c.id == id; }))
                    throw ImageError("Invalid Component in SOS block");
            }
        } else if (m == 0xE1 && isExifSegment(b, s)) {
            ExifData exif = ExifData::fromApp1(b.subspan(s.payload, s.length));
            // A later segment replaces an earlier one, but an empty result does not erase what was
            // found.
            if (!exif.empty()) st.exif = std::move(exif);
        } else if (m == 0xE2 && s.length >= 14 && std::memcmp(d, "ICC_PROFILE\0", 12) == 0) {
            const int seq = d[12], total = d[13];
            // Inconsistent numbering only costs the profile, not the image: a number outside 1 to
            // total, a changed total or a repeated number.
            if (seq < 1 || seq > total || (iccCount && iccCount != total) || iccChunks.count(seq)) iccBroken = true;
            iccCount = total;
            iccChunks[seq].assign(d + 14, d + s.length);
        } else if (m == 0xE0 && s.length >= 5 && std::memcmp(d, "JFIF\0", 5) == 0) {
            st.hasJfif = true;
        } else if (m == 0xEE && s.length >= 12 && std::memcmp(d, "Adobe", 5) == 0) {
            st.hasAdobe = true;
            st.adobeTransform = d[11];
        }
        return true;
    });
    (void)end;
    st.sawEnd = sawEnd;
    if (frames != 1) throw ImageError("Only single frame JPEGs supported");
    // The map is ordered by sequence number, so parts stored as 2, 1 are still joined as 1, 2.
    // With a part missing, no profile is set.
    if (!iccBroken && iccCount > 0 && int(iccChunks.size()) == iccCount) {
        std::vector<std::uint8_t> icc;
        for (auto& [seq, part] : iccChunks) icc.insert(icc.end(), part.begin(), part.end());
        st.icc = std::move(icc);
    }
    return st;
}

// Applies none of the frame or scan checks; a walk that breaks off still yields the EXIF found up
// to there.
ExifData readJpegExif(Bytes b) {
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return {};
    ExifData exif;
    walkSegments(b, [&](const Segment& s) {
        if (s.marker == 0xDA) return false;
        if (isExifSegment(b, s)) {
            ExifData e = ExifData::fromApp1(b.subspan(s.payload, s.length));
            if (!e.empty()) exif = std::move(e);
        }
        return true;
    });
    return exif;
}

// Works in two passes: the walk up to the first scan notes the insertion point and the ranges to
// drop, then the bytes are copied around them. Everything from that scan on is copied as it
// stands.
std::optional<std::vector<std::uint8_t>> writeJpegExif(Bytes b, const ExifData& exif) {
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    if (exif.tiff().size() + 6 > kMaxSegmentPayload) return std::nullopt;
    // Copy everything but the old Exif segments; the new one goes after SOI
    // and a leading JFIF APP0, where readers look for it.
    std::vector<std::pair<std::size_t, std::size_t>> drop;
    std::size_t insertAt = 2;
    bool headerDone = false;
    bool sawScan = false;
    walkSegments(b, [&](const Segment& s) {
        if (s.marker == 0xDA) {
            sawScan = true;
            return false;
        }
        // Only APP0 segments that adjoin SOI or one another move the insertion point. An APP0 at
        // offset 2 with a 14-byte payload moves it to 20; after any other segment it stays fixed.
        if (!headerDone && s.marker == 0xE0 && s.start == insertAt) insertAt = s.payload + s.length;
        else headerDone = true;
        if (isExifSegment(b, s)) drop.emplace_back(s.start, s.payload + s.length);
        return true;
    });
    if (!sawScan) return std::nullopt;
    std::vector<std::uint8_t> segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    // Eight covers the length field and the six-byte Exif identifier. The size check above allows
    // 65527 bytes of TIFF data, which gives exactly 65535.
    const std::size_t length = exif.tiff().size() + 8;
    segment[2] = std::uint8_t(length >> 8);
    segment[3] = std::uint8_t(length);
    segment.insert(segment.end(), exif.tiff().begin(), exif.tiff().end());

    std::vector<std::uint8_t> out;
    out.reserve(b.size() + segment.size());
    std::size_t p = 0;
    // `p` is the read position in the input and carries over between the two calls; the ranges are
    // in file order. If an old Exif segment covers 20 to 120 and `p` is 20, nothing is copied and
    // `p` jumps to 120.
    auto copyUpTo = [&](std::size_t to) {
        for (auto& [from, until] : drop) {
            if (from >= p && until <= to) {
                out.insert(out.end(), b.begin() + std::ptrdiff_t(p), b.begin() + std::ptrdiff_t(from));
                p = until;
            }
        }
        out.insert(out.end(), b.begin() + std::ptrdiff_t(p), b.begin() + std::ptrdiff_t(to));
        p = to;
    };
    copyUpTo(insertAt);
    out.insert(out.end(), segment.begin(), segment.end());
    copyUpTo(b.size());
    return out;
}

}  // namespace kavro
