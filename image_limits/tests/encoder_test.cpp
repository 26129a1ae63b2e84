/*
 * Checks the PNG and JPEG encoders by reading their output back with libpng and libjpeg, so a
 * mistake shared by kavro's own encoder and decoder cannot hide. Pictures come from the fixtures,
 * are encoded, and are compared as decoded pixels. For details a decoder does not report, such as
 * chunk order, chunk sizes and row filters, chunksOf cuts the PNG apart and filterTypes inflates
 * its image data.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "image_limits/jpeg_decoder.h"
#include "image_limits/jpeg_encoder.h"
#include "image_limits/jpeg_markers.h"
#include "image_limits/lazy_inflate.h"
#include "image_limits/png_encoder.h"

using namespace kavro;
using fixtures::ByteVec;

namespace {

struct Chunk {
    std::string type;
    ByteVec data;
};

// Expects a complete, well-formed PNG: lengths are used as read and CRCs are ignored.
std::vector<Chunk> chunksOf(const ByteVec& png) {
    std::vector<Chunk> out;
    // Starts after the 8-byte signature. Each chunk costs 12 bytes besides its data: length, type
    // and CRC, 4 bytes each.
    for (std::size_t p = 8; p + 12 <= png.size();) {
        const std::size_t n = std::size_t(png[p]) << 24 | std::size_t(png[p + 1]) << 16 | std::size_t(png[p + 2]) << 8 | png[p + 3];
        out.push_back({std::string(png.begin() + std::ptrdiff_t(p + 4), png.begin() + std::ptrdiff_t(p + 8)),
                       ByteVec(png.begin() + std::ptrdiff_t(p + 8), png.begin() + std::ptrdiff_t(p + 8 + n))});
        p += 12 + n;
    }
    return out;
}

// The filter-type byte of every row, from the inflated image data.
std::vector<int> filterTypes(const ByteVec& png, std::size_t rowBytes, int rows) {
    ByteVec z;
    // One zlib stream runs across all IDAT chunks, so they must be joined before inflating.
    for (const auto& c : chunksOf(png))
        if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
    const ByteVec raw = inflateCapped(z);
    std::vector<int> types;
    // Each row is stored as its filter byte followed by rowBytes of data, so row y starts at y *
    // (rowBytes + 1).
    for (int y = 0; y < rows; ++y) types.push_back(raw[std::size_t(y) * (rowBytes + 1)]);
    return types;
}

}  // namespace

TEST(PngEncoder, LibpngReadsBackEveryLayout) {
    struct Case {
        int channels, bits;
    } cases[] = {{1, 8}, {2, 8}, {3, 8}, {4, 8}, {1, 16}, {3, 16}, {4, 16}};
    for (const auto& c : cases) {
        const Frame f = fixtures::gradient(53, 29, c.channels, c.bits);
        const ByteVec png = encodePng(fixtures::imageOf(f));
        const auto reference = fixtures::libpngRead(png);
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits");
        EXPECT_EQ(reference.channels, c.channels);
        EXPECT_EQ(reference.depth, c.bits);
        EXPECT_EQ(reference.pixels, fixtures::expanded(f)) << "16-bit samples are written most significant byte first";
        // Row bytes are 53 * channels * bits / 8, for example 159 for 8-bit RGB and 318 for 16-bit
        // RGB. Filter type 4, Paeth, is expected on all 29 rows.
        EXPECT_EQ(filterTypes(png, std::size_t(53 * c.channels * c.bits / 8), 29), std::vector<int>(29, 4));
    }
}

TEST(PngEncoder, PalettesAreWrittenUnfilteredWithTheirTransparency) {
    Frame f = Frame::make(7, 5, 1);
    f.paletteChannels = 4;
    // Three RGBA entries with alpha 255, 128 and 0, so opaque, partial and fully clear colours
    // must all survive the split into PLTE and tRNS.
    f.palette = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0};
    for (std::size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = std::uint8_t(i % 3);
    const ByteVec png = encodePng(fixtures::imageOf(f));
    // A row is 7 bytes for 7 pixels, so this also requires one whole byte per palette index.
    EXPECT_EQ(filterTypes(png, 7, 5), std::vector<int>(5, 0));
    EXPECT_EQ(fixtures::libpngRead(png).pixels, fixtures::expanded(f));
}

TEST(PngEncoder, CompressedDataIsCutIntoFullChunks) {
    // Noise barely compresses: about 600 KB of data chunks.
    Frame noise = Frame::make(400, 500, 3);
    const ByteVec bytes = fixtures::randomBytes(noise.pixels.size(), 11);
    std::memcpy(noise.pixels.data(), bytes.data(), bytes.size());
    const ByteVec png = encodePng(fixtures::imageOf(noise));
    std::vector<std::size_t> sizes;
    for (const auto& c : chunksOf(png))
        if (c.type == "IDAT") sizes.push_back(c.data.size());
    // With at least three chunks, the loop below is sure to compare some full ones, and back() is
    // valid. Only the last chunk may be shorter, but it must not be empty.
    ASSERT_GT(sizes.size(), 2u);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kPngDataChunk);
    EXPECT_GT(sizes.back(), 0u);
    EXPECT_LE(sizes.back(), kPngDataChunk);
    EXPECT_EQ(chunksOf(png).back().type, "IEND");
    EXPECT_EQ(fixtures::libpngRead(png).pixels, bytes);
}

TEST(PngEncoder, AnimationFramesUseSequencedFdatChunks) {
    Image anim = fixtures::imageOf(fixtures::gradient(16, 8, 4));
    anim.frames.push_back(fixtures::gradient(16, 8, 4));
    const auto chunks = chunksOf(encodePng(anim));
    std::vector<std::string> order;
    for (const auto& c : chunks) order.push_back(c.type);
    EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "IEND"}));
    const ByteVec& fdat = chunks[5].data;
    // The fcTL and fdAT chunks share one sequence counter. The two fcTL chunks take 0 and 1, so
    // the fdAT chunk, sixth in the list, starts with the big-endian number 2.
    EXPECT_EQ((std::vector<int>{fdat[0], fdat[1], fdat[2], fdat[3]}), (std::vector<int>{0, 0, 0, 2}));
}

TEST(PngEncoder, DeflaterDeliversPiecesAsTheyArrive) {
    ByteVec collected;
    int pieces = 0;
    PngDeflater deflater([&](std::span<const std::uint8_t> piece) {
        collected.insert(collected.end(), piece.begin(), piece.end());
        ++pieces;
    });
    const ByteVec noise = fixtures::randomBytes(300'000, 3);
    deflater.add(noise);
    EXPECT_GT(pieces, 1) << "output reaches the sink before close";
    // close() must come before the inflate, since the end of the stream is still inside the
    // deflater until then.
    deflater.close();
    EXPECT_EQ(inflateCapped(collected), noise);
}

TEST(JpegEncoder, LibjpegReadsItBackWithFullResolutionChroma) {
    const Frame f = fixtures::gradient(45, 31);
    const ByteVec jpeg = encodeJpeg(fixtures::imageOf(f), 95);
    int w = 0, h = 0;
    const ByteVec rgb = fixtures::libjpegRgb(jpeg, &w, &h);
    EXPECT_EQ(w, 45);
    EXPECT_EQ(h, 31);
    int worst = 0;
    for (std::size_t i = 0; i < rgb.size(); ++i) worst = std::max(worst, std::abs(int(rgb[i]) - int(f.pixels[i])));
    // JPEG is lossy, so samples are compared with a tolerance; 24 is the largest error allowed for
    // any one sample at quality 95.
    EXPECT_LE(worst, 24);
    const JpegStructure st = scanJpegStructure(fixtures::span(jpeg), 0);
    EXPECT_EQ(st.frameMarker, 0xC0);
    // Packs both sampling factors into one number: 1 * 16 + 1 is 0x11, so no component is
    // subsampled relative to another.
    for (const auto& c : st.components) EXPECT_EQ(c.h * 16 + c.v, 0x11);
    // Grey, grey + alpha and 16-bit inputs all become RGB JPEGs.
    for (auto [channels, bits] : {std::pair{1, 8}, std::pair{2, 8}, std::pair{4, 16}})
        EXPECT_EQ(scanJpegStructure(fixtures::span(encodeJpeg(fixtures::imageOf(fixtures::gradient(9, 9, channels, bits)), 80)), 0)
                      .components.size(),
                  3u);
}

TEST(JpegEncoder, MetadataSegments) {
    Image image = fixtures::imageOf(fixtures::gradient(16, 16));
    image.exif.setOrientation(6);
    // A segment's length field is 16 bits wide, so 200,000 bytes of profile need at least four
    // segments. The profile is handed over compressed, yet both readers below must return the
    // plain bytes.
    const ByteVec bigIcc = fixtures::randomBytes(200'000, 9);
    image.icc = IccProfile("ICC", fixtures::zlibCompress(bigIcc), true);
    const ByteVec jpeg = encodeJpeg(image, 80);
    EXPECT_EQ(readJpegExif(fixtures::span(jpeg)).orientation(), 6);
    EXPECT_EQ(fixtures::readIcc(jpeg), bigIcc) << "a large profile is split over numbered APP2 segments";
    JpegDecoder decoder;
    decoder.startDecode(fixtures::span(jpeg));
    auto decoded = decoder.decodeFrame(0);
    ASSERT_TRUE(decoded && decoded->icc);
    EXPECT_EQ(decoded->icc->bytes(), bigIcc);

    // An EXIF block that cannot fit one APP1 segment is dropped, not corrupted.
    Image huge = fixtures::imageOf(fixtures::gradient(8, 8));
    // A valid minimal TIFF block: the header points to an ifd0 at 8 with no entries and no next
    // IFD. Padding it to 70,000 bytes makes size the only reason to drop it.
    ByteVec tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    tiff.resize(70'000, 0);
    huge.exif = ExifData(tiff);
    const ByteVec withoutExif = encodeJpeg(huge, 80);
    EXPECT_TRUE(readJpegExif(fixtures::span(withoutExif)).empty());
    EXPECT_NO_THROW(fixtures::libjpegRgb(withoutExif));
}
