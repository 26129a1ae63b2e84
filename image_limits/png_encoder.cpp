/*
 * Serialises an image to PNG bytes in memory, as an animated PNG when it has more than one frame.
 * encodePng writes the header and metadata chunks through ChunkWriter, then sends each frame's
 * rows through encodeFrameData: filter, compress with PngDeflater, and hand the compressed pieces
 * to FrameChunks, which cuts them into chunks. The deflater must be closed before FrameChunks
 * finishes, since closing releases the last compressed bytes. One sequence counter runs through
 * all frame control and fdAT chunks, so frames have to be written in order.
 */
#include "image_limits/png_encoder.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "image_limits/limits.h"

namespace kavro {
namespace {

constexpr std::size_t kDeflateOut = 65536;

void putBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// Frames each chunk as length, type, data and CRC. It appends to a vector it only references, so
// that vector must outlive the writer.
class ChunkWriter {
public:
    explicit ChunkWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void write(const char type[4], const std::uint8_t* data, std::size_t length) {
        std::uint8_t head[8];
        putBe32(head, std::uint32_t(length));
        std::memcpy(head + 4, type, 4);
        out_.insert(out_.end(), head, head + 8);
        if (length) out_.insert(out_.end(), data, data + length);
        // PNG's CRC covers the type and the data but not the length field, so it starts at head +
        // 4.
        uLong crc = crc32(0L, head + 4, 4);
        if (length) crc = crc32_z(crc, data, length);
        std::uint8_t tail[4];
        putBe32(tail, std::uint32_t(crc));
        out_.insert(out_.end(), tail, tail + 4);
    }
    void write(const char type[4], const std::vector<std::uint8_t>& data) { write(type, data.data(), data.size()); }

private:
    std::vector<std::uint8_t>& out_;
};

int colorTypeOf(const Frame& f) {
    // The palette test comes first because the channel count alone would give an indexed frame a
    // grey or colour type.
    if (f.hasPalette()) return 3;
    switch (f.channels) {
    case 1: return 0;
    case 2: return 4;
    case 3: return 2;
    case 4: return 6;
    default: throw ImageError("Cannot encode " + std::to_string(f.channels) + " channels as PNG");
    }
}

// Picks whichever of left, above and upper left is closest to a + b - c. Ties go to a, then b, and
// PNG decoders depend on that order. With a=10, b=20, c=15 the estimate is 15, so c wins with
// distance 0.
inline std::uint8_t paethPredictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return std::uint8_t(a);
    return pb <= pc ? std::uint8_t(b) : std::uint8_t(c);
}

// Holds the compressed bytes of one frame and cuts them into data chunks.
class FrameChunks {
public:
    FrameChunks(ChunkWriter& writer, bool fdat, std::uint32_t& sequence)
        : writer_(writer), prefix_(fdat ? 4 : 0), sequence_(sequence), buffer_(prefix_ + kPngDataChunk), fill_(prefix_) {}

    void take(std::span<const std::uint8_t> piece) {
        while (!piece.empty()) {
            // A piece may straddle chunks: with 100 data bytes buffered, a 65,536-byte piece gives
            // 65,436 to this chunk and its last 100 to the next.
            const std::size_t n = std::min(piece.size(), buffer_.size() - fill_);
            std::memcpy(buffer_.data() + fill_, piece.data(), n);
            fill_ += n;
            piece = piece.subspan(n);
            if (fill_ == buffer_.size()) flush();
        }
    }
    void finish() {
        // Writes the short last chunk. The written_ test makes a frame without any compressed
        // bytes still produce one chunk.
        if (fill_ > prefix_ || written_ == 0) flush();
    }

private:
    void flush() {
        // An fdAT chunk starts with its sequence number, for which the constructor and the reset
        // below keep four bytes free. IDAT has no such prefix.
        if (prefix_) putBe32(buffer_.data(), sequence_++);
        writer_.write(prefix_ ? "fdAT" : "IDAT", buffer_.data(), fill_);
        fill_ = prefix_;
        ++written_;
    }

    ChunkWriter& writer_;
    std::size_t prefix_;
    std::uint32_t& sequence_;
    std::vector<std::uint8_t> buffer_;
    std::size_t fill_;
    int written_ = 0;
};

void encodeFrameData(const Frame& f, FrameChunks& chunks) {
    const int sb = f.bitsPerChannel / 8;
    const std::size_t rowBytes = std::size_t(f.width) * std::size_t(f.channels) * std::size_t(sb);
    const std::size_t bpp = std::size_t((f.channels * f.bitsPerChannel + 7) / 8);
    // Palette indexes are labels, not intensities, so predicting them from neighbours rarely
    // helps; those rows go out with filter 0.
    const bool paeth = !f.hasPalette();
    // Both rows start as zeros because PNG treats the row above the first one as zero. The extra
    // byte in filtered holds the row's filter type.
    std::vector<std::uint8_t> rows(2 * rowBytes, 0), filtered(rowBytes + 1);
    std::uint8_t* cur = rows.data();
    std::uint8_t* prev = rows.data() + rowBytes;
    PngDeflater deflater([&](std::span<const std::uint8_t> piece) { chunks.take(piece); });
    for (int y = 0; y < f.height; ++y) {
        const std::uint8_t* in = f.row(y);
        if (sb == 2) {
            // Frames store 16-bit samples least significant byte first; PNG wants the other order.
            for (std::size_t i = 0; i < rowBytes; i += 2) {
                cur[i] = in[i + 1];
                cur[i + 1] = in[i];
            }
        } else {
            std::memcpy(cur, in, rowBytes);
        }
        if (paeth) {
            filtered[0] = 4;
            for (std::size_t i = 0; i < rowBytes; ++i) {
                const int a = i >= bpp ? cur[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
                // The difference wraps modulo 256, and the decoder's addition wraps back: 5
                // predicted as 10 is stored as 251, and 251 + 10 gives 5 again.
                filtered[i + 1] = std::uint8_t(cur[i] - paethPredictor(a, prev[i], c));
            }
        } else {
            filtered[0] = 0;
            std::memcpy(filtered.data() + 1, cur, rowBytes);
        }
        deflater.add(filtered);
        // The unfiltered row becomes the next row's prev; prediction must use original samples,
        // not filtered ones.
        std::swap(cur, prev);
    }
    deflater.close();
    chunks.finish();
}

}  // namespace

PngDeflater::PngDeflater(Sink sink, int level) : sink_(std::move(sink)), out_(kDeflateOut) {
    if (deflateInit(&z_, level) != Z_OK) throw std::runtime_error("Cannot start the zlib compressor");
    open_ = true;
}

PngDeflater::~PngDeflater() {
    // Still open here means close was not completed, for example because the sink threw; zlib's
    // state is then released now.
    if (open_) deflateEnd(&z_);
}

void PngDeflater::pump(int flush) {
    for (;;) {
        z_.next_out = out_.data();
        z_.avail_out = uInt(out_.size());
        const int rc = deflate(&z_, flush);
        // Z_BUF_ERROR is not a failure here: it only says that no progress was possible, which
        // happens when the previous call exactly filled out_ and nothing was left over.
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib compression failed");
        const std::size_t got = out_.size() - z_.avail_out;
        if (got) sink_(std::span<const std::uint8_t>(out_.data(), got));
        // When finishing, only Z_STREAM_END proves the trailer is out. Otherwise the input must be
        // used up and the output not full, as a full buffer may mean more is waiting.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return;
    }
}

void PngDeflater::add(std::span<const std::uint8_t> bytes) {
    if (!open_) throw std::logic_error("PngDeflater is closed");
    // zlib declares next_in non-const but does not write through it. pump consumes the whole input
    // before returning, so the caller may reuse its buffer at once, as encodeFrameData does with
    // filtered.
    z_.next_in = const_cast<Bytef*>(bytes.data());
    z_.avail_in = uInt(bytes.size());
    pump(Z_NO_FLUSH);
}

void PngDeflater::close() {
    if (!open_) return;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    pump(Z_FINISH);
    deflateEnd(&z_);
    open_ = false;
}

std::vector<std::uint8_t> encodePng(const Image& image) {
    checkEncode(image);
    const Frame& first = image.frame();
    const bool animated = image.frames.size() > 1;
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    ChunkWriter writer(out);

    std::uint8_t ihdr[13];
    putBe32(ihdr, std::uint32_t(first.width));
    putBe32(ihdr + 4, std::uint32_t(first.height));
    // For indexed colour the PNG bit depth is the size of an index, here 8.
    ihdr[8] = std::uint8_t(first.hasPalette() ? 8 : first.bitsPerChannel);
    ihdr[9] = std::uint8_t(colorTypeOf(first));
    // Deflate compression, the standard filter set and no interlacing.
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    writer.write("IHDR", ihdr, 13);

    if (image.icc) {
        std::vector<std::uint8_t> data(image.icc->name().begin(), image.icc->name().end());
        // PNG limits a profile name to 1 to 79 bytes. The two zeros that follow end the name and
        // select zlib compression.
        if (data.empty() || data.size() > 79) data.assign({'I', 'C', 'C'});
        data.push_back(0);
        data.push_back(0);
        if (image.icc->isCompressed()) {
            const auto& stored = image.icc->storedData();
            data.insert(data.end(), stored.begin(), stored.end());
        } else {
            const auto& raw = image.icc->storedData();
            uLongf bound = compressBound(uLong(raw.size()));
            std::vector<std::uint8_t> packed(bound);
            // bound goes in as the buffer's capacity and comes back as the packed size, so only
            // that many bytes are appended below.
            if (compress(packed.data(), &bound, raw.data(), uLong(raw.size())) != Z_OK)
                throw std::runtime_error("zlib compression failed");
            data.insert(data.end(), packed.begin(), packed.begin() + std::ptrdiff_t(bound));
        }
        writer.write("iCCP", data);
    }
    if (first.hasPalette()) {
        const std::size_t entries = std::min<std::size_t>(256, first.palette.size() / std::size_t(first.paletteChannels));
        std::vector<std::uint8_t> plte, trns;
        for (std::size_t i = 0; i < entries; ++i) {
            const std::uint8_t* e = &first.palette[i * std::size_t(first.paletteChannels)];
            plte.insert(plte.end(), e, e + 3);
            if (first.paletteChannels == 4) trns.push_back(e[3]);
        }
        writer.write("PLTE", plte);
        if (!trns.empty()) writer.write("tRNS", trns);
    }
    std::uint32_t sequence = 0;
    // The animation chunk has to precede the first IDAT. Its second field, 0 plays, means loop
    // forever.
    if (animated) {
        std::uint8_t actl[8];
        putBe32(actl, std::uint32_t(image.frames.size()));
        putBe32(actl + 4, 0);
        writer.write("acTL", actl, 8);
    }
    for (const auto& [key, value] : image.text) {
        std::vector<std::uint8_t> data(key.begin(), key.end());
        data.push_back(0);
        data.insert(data.end(), value.begin(), value.end());
        writer.write("tEXt", data);
    }
    for (std::size_t i = 0; i < image.frames.size(); ++i) {
        const Frame& f = image.frames[i];
        // IHDR describes every frame, and the frame control below writes no offsets, so a frame
        // that differs cannot be represented.
        if (f.width != first.width || f.height != first.height || f.channels != first.channels ||
            f.bitsPerChannel != first.bitsPerChannel || f.hasPalette() != first.hasPalette())
            throw ImageError("Animation frames must share the first frame's size and format");
        if (animated) {
            std::uint8_t fctl[26] = {0};
            putBe32(fctl, sequence++);
            putBe32(fctl + 4, std::uint32_t(f.width));
            putBe32(fctl + 8, std::uint32_t(f.height));
            fctl[23] = 1;  // delay 0/1 s: no timing is known for decoded frames
            writer.write("fcTL", fctl, 26);
        }
        // Frame 0 goes into IDAT, so plain PNG readers still show it. With one data chunk per
        // frame the numbers run: fcTL 0, then fcTL 1 and fdAT 2, then fcTL 3 and fdAT 4.
        FrameChunks chunks(writer, i > 0, sequence);
        encodeFrameData(f, chunks);
    }
    writer.write("IEND", nullptr, 0);
    return out;
}

}  // namespace kavro
