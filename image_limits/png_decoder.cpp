/*
 * Decodes a PNG in two steps over the same bytes. `startDecode` walks the chunks, validates them
 * and keeps the header, metadata and the offsets of the image data; `decodeFrame` then joins that
 * data, inflates it row by row, undoes the filters and writes pixels into a frame. The header is
 * stored only once the walk reaches IEND, and without it decoding returns nothing. Bad checksums
 * and refused dimensions raise ImageError, while malformed structure and incomplete image data
 * give an empty result.
 */
#include "image_limits/png_decoder.h"

#include <algorithm>
#include <cstring>
#include <span>

#include <zlib.h>

#include "image_limits/lazy_inflate.h"

namespace kavro {
namespace {

// Thrown when a row comes up short and caught within `decodeRows`; it leaves the nested pass and
// row loops in one step.
struct Truncated {};

// Limit of 1,048,576 bytes on the inflated size of each compressed text entry; longer text is cut.
constexpr std::size_t kTextCap = 1 << 20;

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Depths below 8 pass only for types 0 and 3, which have one channel. `RowWriter` relies on this
// when it unpacks one value per pixel.
bool validDepth(int colorType, int depth) {
    switch (colorType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

// A palette pixel counts as one channel, its index. The default stands for type 6, the only other
// type `validDepth` lets through.
int pngChannels(int colorType) {
    switch (colorType) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    default: return 4;
    }
}

// The checksum covers the type and the data but not the length field, and is stored right behind
// the data. The caller must have checked that all length + 12 bytes exist.
bool crcMatches(const std::uint8_t* chunk, std::uint32_t length) {
    uLong crc = crc32(0L, chunk + 4, 4 + length);
    return crc == be32(chunk + 8 + length);
}

// Latin-1 values equal the first 256 code points, so two UTF-8 bytes suffice for the upper half:
// 0xE9 becomes C3 A9.
std::string latin1ToUtf8(const std::uint8_t* p, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = p[i];
        if (c < 0x80) out += char(c);
        else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Picks whichever of left, above and upper left is nearest to a + b - c. For 10, 20 and 15 the
// estimate is 15, so c wins. Ties must go to a, then b, exactly as in the encoder, or the row
// decodes wrongly.
inline std::uint8_t paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return std::uint8_t(a);
    if (pb <= pc) return std::uint8_t(b);
    return std::uint8_t(c);
}

// Restores the row in place, with sums wrapping at 256. It has to run from left to right, because
// a byte may depend on the already restored byte `bpp` positions earlier, and `prev` must hold the
// restored row above.
void unfilter(int type, std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp) {
    switch (type) {
    case 0: return;
    case 1:
        for (std::size_t i = bpp; i < n; ++i) row[i] = std::uint8_t(row[i] + row[i - bpp]);
        return;
    case 2:
        for (std::size_t i = 0; i < n; ++i) row[i] = std::uint8_t(row[i] + prev[i]);
        return;
    case 3:
        // The first pixel has no left neighbour, which counts as 0, so the average is half the
        // byte above.
        for (std::size_t i = 0; i < std::min(bpp, n); ++i) row[i] = std::uint8_t(row[i] + (prev[i] >> 1));
        // The sum is taken as int before halving: 200 and 100 give 150, where a byte sum would
        // have wrapped to 44.
        for (std::size_t i = bpp; i < n; ++i) row[i] = std::uint8_t(row[i] + ((row[i - bpp] + prev[i]) >> 1));
        return;
    case 4:
        // With left and upper left both 0, the Paeth prediction is just the byte above.
        for (std::size_t i = 0; i < std::min(bpp, n); ++i) row[i] = std::uint8_t(row[i] + prev[i]);
        for (std::size_t i = bpp; i < n; ++i) row[i] = std::uint8_t(row[i] + paeth(row[i - bpp], prev[i], prev[i - bpp]));
        return;
    default: throw FormatError("Invalid PNG filter type " + std::to_string(type));
    }
}

// Converts one unfiltered PNG row into frame pixels at x = x0, x0 + dx, ...
class RowWriter {
public:
    // Keeps references to the header and the frame, so both must outlive the writer. For grey and
    // RGB, tRNS names one colour to become transparent, as two bytes per sample whatever the bit
    // depth.
    RowWriter(const PngHeader& h, Frame& f) : h_(h), f_(f) {
        srcChannels_ = pngChannels(h.colorType);
        const auto& t = h.transparency;
        if (h.hasTransparency && h.colorType == 0 && t.size() >= 2) {
            keyed_ = true;
            key_[0] = std::uint16_t(t[0] << 8 | t[1]);
        } else if (h.hasTransparency && h.colorType == 2 && t.size() >= 6) {
            keyed_ = true;
            for (int i = 0; i < 3; ++i) key_[i] = std::uint16_t(t[2 * i] << 8 | t[2 * i + 1]);
        }
        // Sub-byte grey is widened to 8 bits; palette indices stay indices.
        scale_ = h.colorType == 0 && h.bitDepth < 8 ? 255 / ((1 << h.bitDepth) - 1) : 1;
    }

    bool keyed() const { return keyed_; }

    // Takes `count` packed pixels and places pixel i at column x0 + i * dx. An interlaced pass has
    // gaps between its pixels, which other passes fill.
    void write(const std::uint8_t* raw, int y, int x0, int dx, int count) {
        std::uint8_t* out = f_.row(y);
        const int depth = h_.bitDepth;
        if (depth < 8) {
            const int perByte = 8 / depth, mask = (1 << depth) - 1;
            for (int i = 0; i < count; ++i) {
                // Pixels are packed from the high bits down. At depth 2, pixel 5 is in byte 1,
                // shifted right by 8 - 2 * 2 = 4 and masked with 3.
                int v = (raw[i / perByte] >> (8 - depth * (i % perByte + 1))) & mask;
                std::uint8_t* px = out + std::size_t(x0 + i * dx) * std::size_t(f_.channels);
                if (h_.colorType == 3) {
                    px[0] = std::uint8_t(v);
                } else {
                    px[0] = std::uint8_t(v * scale_);
                    // Compares the unscaled value, since the key is given at the image's own bit
                    // depth.
                    if (keyed_) px[1] = v == key_[0] ? 0 : 255;
                }
            }
            return;
        }
        if (depth == 8) {
            // An added alpha byte or a step above 1 would break the one-to-one layout that copying
            // a whole row relies on.
            if (!keyed_ && dx == 1) {
                std::memcpy(out + std::size_t(x0) * std::size_t(f_.channels), raw, std::size_t(count) * std::size_t(srcChannels_));
                return;
            }
            for (int i = 0; i < count; ++i) {
                const std::uint8_t* s = raw + std::size_t(i) * std::size_t(srcChannels_);
                std::uint8_t* px = out + std::size_t(x0 + i * dx) * std::size_t(f_.channels);
                std::memcpy(px, s, std::size_t(srcChannels_));
                if (keyed_) {
                    bool match = true;
                    // A pixel turns transparent only when all its samples equal the key.
                    for (int c = 0; c < srcChannels_; ++c) match = match && s[c] == key_[c];
                    px[srcChannels_] = match ? 0 : 255;
                }
            }
            return;
        }
        // 16-bit: PNG stores the most significant byte first, the frame the least.
        for (int i = 0; i < count; ++i) {
            const std::uint8_t* s = raw + std::size_t(i) * std::size_t(srcChannels_) * 2;
            std::uint8_t* px = out + std::size_t(x0 + i * dx) * std::size_t(f_.channels) * 2;
            bool match = true;
            for (int c = 0; c < srcChannels_; ++c) {
                px[2 * c] = s[2 * c + 1];
                px[2 * c + 1] = s[2 * c];
                // The key is compared with the sample in PNG byte order, independent of the
                // swapped bytes just written.
                if (keyed_) match = match && std::uint16_t(s[2 * c] << 8 | s[2 * c + 1]) == key_[c];
            }
            if (keyed_) {
                std::uint16_t a = match ? 0 : 0xFFFF;
                px[2 * srcChannels_] = std::uint8_t(a);
                px[2 * srcChannels_ + 1] = std::uint8_t(a >> 8);
            }
        }
    }

private:
    const PngHeader& h_;
    Frame& f_;
    int srcChannels_ = 1;
    bool keyed_ = false;
    std::uint16_t key_[3] = {0, 0, 0};
    // Spreads small grey values over 0 to 255: the factor is 255 at 1 bit, 85 at 2 bits and 17 at
    // 4 bits.
    int scale_ = 1;
};

}  // namespace

std::optional<ImageInfo> PngDecoder::startDecode(Bytes bytes) {
    bytes_ = bytes;
    return guardDecode([this] { return readHeader(); });
}

std::optional<ImageInfo> PngDecoder::readHeader() {
    // Clears any earlier result first, so a failed start cannot leave an old header for
    // `decodeFrame` to use.
    header_.reset();
    if (!isPng(bytes_)) return std::nullopt;
    PngHeader h;
    bool sawHeader = false;
    const std::uint8_t* data = bytes_.data();
    const std::size_t size = bytes_.size();
    std::size_t p = 8;
    // Twelve bytes is the smallest chunk: length, type and checksum around an empty body.
    while (p + 12 <= size) {
        const std::uint32_t length = be32(data + p);
        // The loop condition ensures size - p is at least 12, so the subtraction cannot wrap. The
        // checks below rely on this test to read the body and checksum.
        if (length > 0x7fffffffu || std::size_t(length) + 12 > size - p) return std::nullopt;
        const std::uint8_t* type = data + p + 4;
        const std::uint8_t* body = data + p + 8;
        const std::string name(reinterpret_cast<const char*>(type), 4);
        if (name == "IHDR") {
            if (sawHeader || length < 13) return std::nullopt;
            std::uint32_t w = be32(body), hh = be32(body + 4);
            // The limit runs before anything else in the header is trusted.
            checkPixels(std::int64_t(w), std::int64_t(hh), maxPixels_);
            // Also keeps the casts to int in range when the pixel limit is switched off.
            if (w > 0x7fffffffu || hh > 0x7fffffffu) return std::nullopt;  // outside the PNG standard
            if (!crcMatches(data + p, length)) throw ImageError("Invalid IHDR checksum");
            h.width = int(w);
            h.height = int(hh);
            h.bitDepth = body[8];
            h.colorType = body[9];
            h.filterMethod = body[11];
            h.interlaceMethod = body[12];
            if (!validDepth(h.colorType, h.bitDepth) || body[10] != 0 || h.filterMethod != 0 || h.interlaceMethod > 1)
                return std::nullopt;
            sawHeader = true;
        } else if (!sawHeader) {
            return std::nullopt;
        } else if (name == "PLTE") {
            if (!crcMatches(data + p, length)) throw ImageError("Invalid PLTE checksum");
            // The limit of 768 bytes is 256 entries of three bytes each.
            if (length % 3 != 0 || length > 768 || length == 0) return std::nullopt;
            h.palette.assign(body, body + length);
        } else if (name == "tRNS") {
            if (!crcMatches(data + p, length)) throw ImageError("Invalid tRNS checksum");
            // Kept raw, because its meaning depends on the colour type: alpha per palette entry,
            // or a single colour key.
            h.transparency.assign(body, body + length);
            h.hasTransparency = true;
        } else if (name == "IDAT") {
            // Only the offset is noted here; the checksum is verified when the rows are decoded.
            h.idatChunks.push_back(p);
        } else if (name == "iCCP") {
            // A profile name has at most 79 bytes, so its terminator must be among the first 80. A
            // compression method byte follows it, so the compressed profile starts two bytes after
            // the terminator.
            const std::uint8_t* nul = static_cast<const std::uint8_t*>(std::memchr(body, 0, std::min<std::size_t>(length, 80)));
            if (nul && std::size_t(nul - body) + 2 <= length) {
                h.iccName = latin1ToUtf8(body, std::size_t(nul - body));
                h.iccCompressed.assign(nul + 2, body + length);
                h.hasIcc = true;
            }
        } else if (name == "tEXt" || name == "zTXt" || name == "iTXt") {
            const std::uint8_t* nul = static_cast<const std::uint8_t*>(std::memchr(body, 0, length));
            if (nul) {
                std::string key = latin1ToUtf8(body, std::size_t(nul - body));
                const std::uint8_t* rest = nul + 1;
                const std::uint8_t* end = body + length;
                try {
                    if (name == "tEXt") {
                        h.text.emplace_back(key, latin1ToUtf8(rest, std::size_t(end - rest)));
                    } else if (name == "zTXt" && rest < end) {
                        // Skips the compression method byte in front of the zlib data.
                        auto value = inflateCapped(std::vector<std::uint8_t>(rest + 1, end), kTextCap);
                        h.text.emplace_back(key, latin1ToUtf8(value.data(), value.size()));
                    } else if (name == "iTXt" && end - rest >= 2) {
                        // The first byte is the compression flag and the second the method. The
                        // text follows two zero-terminated strings; if either terminator is
                        // missing, `q` becomes null and the entry is dropped. The text is already
                        // UTF-8 and needs no conversion.
                        bool compressed = rest[0] == 1;
                        const std::uint8_t* q = rest + 2;
                        for (int skip = 0; skip < 2 && q; ++skip) {  // language tag, translated keyword
                            q = static_cast<const std::uint8_t*>(std::memchr(q, 0, std::size_t(end - q)));
                            if (q) ++q;
                        }
                        if (q) {
                            std::vector<std::uint8_t> value(q, end);
                            if (compressed) value = inflateCapped(value, kTextCap);
                            h.text.emplace_back(key, std::string(value.begin(), value.end()));
                        }
                    }
                } catch (const FormatError&) {
                    // A damaged text entry is dropped; it never decides the image.
                }
            }
        } else if (name == "acTL") {
            // Only the frame count is taken, capped so that it fits an int.
            if (length >= 8) h.frameCount = int(std::min<std::uint32_t>(be32(body), 0x7fffffff));
        } else if (name == "IEND") {
            // Checked at the end, since only now is it certain that no palette or image data will
            // follow.
            if (h.colorType == 3 && h.palette.empty()) return std::nullopt;
            if (h.idatChunks.empty()) return std::nullopt;
            header_ = std::move(h);
            return ImageInfo{header_->width, header_->height, header_->frameCount};
        }
        p += std::size_t(length) + 12;
    }
    return std::nullopt;
}

// The frame index is ignored: each call decodes the image stored in the IDAT chunks.
std::optional<Image> PngDecoder::decodeFrame(int) {
    return guardDecode([this] { return decodeRows(); });
}

namespace {

constexpr std::uint64_t kMaxInflateRatio = 1032;

// Origin and step of the pixels that one pass covers; a plain image is a single pass with step 1.
struct Pass {
    int x0, y0, dx, dy;
};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr Pass kPlain[1] = {{0, 0, 1, 1}};

int passWidth(const PngHeader& h, const Pass& pass) {
    // Rounds up, so a last partial step still counts. For width 10, start 4 and step 8 this is 13
    // / 8 = 1, column 4 alone; a width of 4 or less gives an empty pass.
    return h.width <= pass.x0 ? 0 : (h.width - pass.x0 + pass.dx - 1) / pass.dx;
}
int passHeight(const PngHeader& h, const Pass& pass) {
    return h.height <= pass.y0 ? 0 : (h.height - pass.y0 + pass.dy - 1) / pass.dy;
}
std::span<const Pass> passesOf(const PngHeader& h) {
    if (h.interlaceMethod == 1) return kAdam7;
    return kPlain;
}

// Filter bytes and row bytes of every pass: what the image data must inflate to.
std::uint64_t inflatedBytesNeeded(const PngHeader& h, int bitsPerPixel) {
    std::uint64_t total = 0;
    for (const Pass& pass : passesOf(h)) {
        const int pw = passWidth(h, pass), ph = passHeight(h, pass);
        // An empty pass stores nothing, not even filter bytes; `decodeRows` has to skip the same
        // passes to stay in step.
        if (pw == 0 || ph == 0) continue;
        // A row of ten 1-bit pixels takes two bytes plus its filter byte, so three.
        total += std::uint64_t(ph) * (1 + (std::uint64_t(bitsPerPixel) * std::uint64_t(pw) + 7) / 8);
    }
    return total;
}

}  // namespace

// Returns a complete image or none; rows already decoded are discarded when a later one is
// missing.
std::optional<Image> PngDecoder::decodeRows() {
    if (!header_) return std::nullopt;
    const PngHeader& h = *header_;
    std::size_t compressedSize = 0;
    for (std::size_t at : h.idatChunks) compressedSize += be32(bytes_.data() + at);
    std::vector<std::uint8_t> compressed;
    compressed.reserve(compressedSize);
    for (std::size_t at : h.idatChunks) {
        std::uint32_t length = be32(bytes_.data() + at);
        if (!crcMatches(bytes_.data() + at, length)) throw ImageError("Invalid IDAT checksum");
        compressed.insert(compressed.end(), bytes_.data() + at + 8, bytes_.data() + at + 8 + length);
    }

    const int srcChannels = pngChannels(h.colorType);
    // Deflate expands at most 1032-fold: image data that cannot fill every
    // row is incomplete whatever it holds, and is answered before the image
    // and the row buffers (each one row of up to gigabytes) are allocated.
    const std::uint64_t mostInflated = (std::uint64_t(compressed.size()) + 1) * kMaxInflateRatio;
    if (inflatedBytesNeeded(h, srcChannels * h.bitDepth) > mostInflated) return std::nullopt;
    // A colour key adds an alpha channel to grey and RGB; palette images carry their alpha in the
    // palette instead.
    const bool keyed = h.hasTransparency && (h.colorType == 0 || h.colorType == 2);
    const int channels = srcChannels + (keyed ? 1 : 0);
    Frame frame = Frame::make(h.width, h.height, channels, h.bitDepth == 16 ? 16 : 8);
    if (h.colorType == 3) {
        // Palette with alpha when tRNS gives any entry one.
        const std::size_t entries = h.palette.size() / 3;
        if (h.hasTransparency) {
            frame.paletteChannels = 4;
            frame.palette.resize(entries * 4);
            for (std::size_t i = 0; i < entries; ++i) {
                std::memcpy(&frame.palette[i * 4], &h.palette[i * 3], 3);
                // Entries beyond the end of tRNS are opaque: one alpha byte for a three-colour
                // palette leaves the other two at 255.
                frame.palette[i * 4 + 3] = i < h.transparency.size() ? h.transparency[i] : 255;
            }
        } else {
            frame.paletteChannels = 3;
            frame.palette = h.palette;
        }
    }
    const int bitsPerPixel = srcChannels * h.bitDepth;
    // Filters look back one whole pixel, but at least one byte: 1 for 1-bit grey, 6 for 16-bit
    // RGB.
    const std::size_t filterBpp = std::size_t(std::max(1, bitsPerPixel / 8));
    RowWriter writer(h, frame);
    InputDecodeStream stream = decodeLazy(std::move(compressed));
    try {
        const std::size_t maxRowBytes = (std::size_t(bitsPerPixel) * std::size_t(h.width) + 7) / 8;
        std::vector<std::uint8_t> rows(2 * (maxRowBytes + filterBpp), 0);
        for (const Pass& pass : passesOf(h)) {
            const int pw = passWidth(h, pass), ph = passHeight(h, pass);
            if (pw == 0 || ph == 0) continue;
            const std::size_t rowBytes = (std::size_t(bitsPerPixel) * std::size_t(pw) + 7) / 8;
            // Each row buffer has filterBpp zero bytes in front so the filters need no edge case.
            std::uint8_t* cur = rows.data() + filterBpp;
            // With 30-byte rows and filterBpp 3, the first row takes offsets 3 to 32 and the
            // second 36 to 65, which fills the 66 bytes exactly.
            std::uint8_t* prev = rows.data() + maxRowBytes + 2 * filterBpp;
            // Each pass is filtered as an image of its own, so its first row must see zeros above
            // it and not the last row of the pass before.
            std::memset(prev, 0, rowBytes);
            for (int j = 0; j < ph; ++j) {
                // At the end of the data the 0 is only a placeholder: a row has at least one byte,
                // so the copy below falls short and throws.
                const int type = stream.isEOS() ? 0 : stream.readByte();
                if (stream.copyTo(cur, rowBytes) < rowBytes) throw Truncated{};
                unfilter(type, cur, prev, rowBytes, filterBpp);
                writer.write(cur, pass.y0 + j * pass.dy, pass.x0, pass.dx, pw);
                // The row just restored becomes the one above for the next round, by exchanging
                // pointers instead of copying.
                std::swap(cur, prev);
            }
        }
    } catch (const Truncated&) {
        stream.close();
        return std::nullopt;
    } catch (const FormatError&) {
        // Corrupt zlib data and unknown filter types both arrive here and, like a short stream,
        // give an empty result instead of an error.
        stream.close();
        return std::nullopt;
    } catch (...) {
        stream.close();
        throw;
    }
    stream.close();

    Image image;
    image.frames.push_back(std::move(frame));
    if (h.hasIcc) image.icc = IccProfile(h.iccName, h.iccCompressed, true);
    // Copied, not moved, so the stored header stays intact for another `decodeFrame` call.
    image.text = h.text;
    return image;
}

}  // namespace kavro
