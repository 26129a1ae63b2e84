/*
 * Checks the PNG decoder against libpng over many pixel formats, and against handmade files that
 * are damaged, oversized or highly compressed. The handmade ones are built chunk by chunk after
 * the signature, usually IHDR, IDAT and IEND. Two kinds of failure are kept apart: an ImageError
 * for a refused size or a bad checksum, and an empty result for incomplete or undecodable data.
 * Other tests cover memory use, colour profiles, text, animation headers and split image data.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <string>

#include "fixtures.h"
#include "image_limits/png_decoder.h"

using namespace kavro;
using fixtures::ByteVec;

namespace {

// Returns nothing both when the header is not accepted and when the frame cannot be completed; an
// ImageError passes through to the caller.
std::optional<Image> decodePng(const ByteVec& png, std::int64_t limit = defaultMaxPixels) {
    PngDecoder decoder(limit);
    if (!decoder.startDecode(fixtures::span(png))) return std::nullopt;
    return decoder.decodeFrame(0);
}

// The marker text only says that nothing was thrown. A file that gives no image returns it too.
std::string pngErrorOf(const ByteVec& png) {
    try {
        decodePng(png);
    } catch (const ImageError& e) {
        return e.what();
    }
    return "<no error>";
}

// Packed PNG rows of a pattern for any depth and channel count.
ByteVec patternRows(int w, int h, int depth, int channels, unsigned seed) {
    // Rows are rounded up to whole bytes: 13 pixels of 1 bit need (13 + 7) / 8 = 2 bytes. The
    // spare bits at the end of a row are random as well.
    const std::size_t rowBytes = (std::size_t(w) * channels * depth + 7) / 8;
    ByteVec rows = fixtures::randomBytes(rowBytes * std::size_t(h), seed);
    return rows;
}

}  // namespace

TEST(PngDecoder, MatchesLibpngAcrossDepthsPalettesTransparencyAndInterlacing) {
    struct Case {
        int depth, colorType;
        bool trns;
    } cases[] = {
        {1, 0, false}, {2, 0, false}, {4, 0, false}, {8, 0, false}, {16, 0, false}, {8, 0, true}, {2, 0, true},
        {16, 0, true}, {8, 2, false}, {16, 2, false}, {8, 2, true},  {16, 2, true}, {1, 3, false}, {2, 3, true},
        {4, 3, false}, {8, 3, true},  {8, 4, false}, {16, 4, false}, {8, 6, false}, {16, 6, false},
    };
    // Indexed by the PNG colour type. Types 1 and 5 do not exist, and type 3 stores one palette
    // index per pixel.
    const int channelsOf[] = {1, 0, 3, 1, 2, 0, 4};
    for (const auto& c : cases) {
        for (int interlace : {0, 1}) {
            // The odd sizes leave partly filled bytes and uneven interlace passes, and a 1 × 1
            // picture leaves all passes but the first empty.
            for (auto [w, h] : {std::pair{1, 1}, std::pair{13, 7}, std::pair{33, 17}}) {
                fixtures::PngWriteSpec spec{w, h, c.depth, c.colorType, interlace, {}, {}, {}};
                spec.rows = patternRows(w, h, c.depth, channelsOf[c.colorType], unsigned(w * 31 + c.depth));
                if (c.colorType == 3) {
                    // The palette has an entry for each value the depth can hold, so random pixel
                    // data cannot point outside it.
                    const int entries = 1 << c.depth;
                    spec.palette = fixtures::randomBytes(std::size_t(entries) * 3, 5);
                    // Shorter than the palette on purpose: with depth 2, three of the four entries
                    // get an alpha value and the last stays opaque.
                    if (c.trns) spec.trns = fixtures::randomBytes(std::size_t(entries) / 2 + 1, 6);
                } else if (c.trns) {
                    // Key equal to the first pixel so some pixels turn transparent.
                    const int n = c.colorType == 0 ? 1 : 3;
                    // The key takes two bytes per sample, high byte first, so grey needs 2 bytes
                    // and RGB needs 6.
                    spec.trns.assign(std::size_t(2 * n), 0);
                    // 16-bit samples fill both bytes and 8-bit samples the low one. Smaller depths
                    // take the top bits of the first row byte, so 0xB4 at depth 2 gives 2.
                    if (c.depth == 16) for (int i = 0; i < 2 * n; ++i) spec.trns[std::size_t(i)] = spec.rows[std::size_t(i)];
                    else if (c.depth == 8) for (int i = 0; i < n; ++i) spec.trns[std::size_t(2 * i + 1)] = spec.rows[std::size_t(i)];
                    else spec.trns[1] = std::uint8_t(spec.rows[0] >> (8 - c.depth));
                }
                const ByteVec png = fixtures::libpngWrite(spec);
                SCOPED_TRACE(testing::Message() << "depth " << c.depth << " type " << c.colorType << " trns " << c.trns
                                                << " interlace " << interlace << " " << w << "x" << h);
                auto image = decodePng(png);
                ASSERT_TRUE(image);
                const auto reference = fixtures::libpngRead(png);
                const Frame& f = image->frame();
                EXPECT_EQ(f.width, reference.w);
                EXPECT_EQ(f.height, reference.h);
                // libpng's result is already expanded, so for a palette image the palette's
                // channel count is the one to compare.
                EXPECT_EQ(f.hasPalette() ? f.paletteChannels : f.channels, reference.channels);
                EXPECT_EQ(fixtures::expanded(f), reference.pixels);
            }
        }
    }
}

TEST(PngDecoder, HeaderLimitsRunBeforeAnyAllocation) {
    // The image data is 16 zero bytes whatever size is claimed, so an error about the size can
    // only come from the header.
    auto header = [](std::uint32_t w, std::uint32_t h) {
        ByteVec png = fixtures::pngSignature();
        fixtures::chunk(png, "IHDR", fixtures::ihdr(w, h));
        fixtures::chunk(png, "IDAT", fixtures::zlibCompress(ByteVec(16, 0)));
        fixtures::chunk(png, "IEND", {});
        return png;
    };
    EXPECT_EQ(pngErrorOf(header(100000, 100000)), "Image dimensions 100000x100000 exceed the maximum of 268435456 pixels");
    EXPECT_EQ(pngErrorOf(header(16384, 16385)), "Image dimensions 16384x16385 exceed the maximum of 268435456 pixels");
    EXPECT_EQ(pngErrorOf(header(0, 5)), "Invalid image dimensions 0x5");
    PngDecoder decoder;
    // Exactly at the limit. Reading the header succeeds although the image data is far too small,
    // because no pixels are decoded yet.
    auto png = header(16384, 16384);
    auto info = decoder.startDecode(fixtures::span(png));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 16384);
}

TEST(PngDecoder, BadChecksumsAndBrokenStructure) {
    // One row of a 1 × 1 RGB picture: filter byte 0 and three samples.
    const ByteVec rows = {0, 1, 2, 3};
    auto build = [&](bool badIhdr, bool badIdat, bool withEnd) {
        ByteVec png = fixtures::pngSignature();
        fixtures::chunk(png, "IHDR", fixtures::ihdr(1, 1), badIhdr);
        fixtures::chunk(png, "IDAT", fixtures::zlibCompress(rows), badIdat);
        if (withEnd) fixtures::chunk(png, "IEND", {});
        return png;
    };
    EXPECT_EQ(pngErrorOf(build(true, false, true)), "Invalid IHDR checksum");
    EXPECT_EQ(pngErrorOf(build(false, true, true)), "Invalid IDAT checksum");
    EXPECT_FALSE(decodePng(build(false, false, false))) << "no IEND: no image";
    EXPECT_TRUE(decodePng(build(false, false, true)));
    ByteVec badDepth = fixtures::pngSignature();
    // PNG has no bit depth of 3. The header is turned down without an error, so the result is
    // empty.
    fixtures::chunk(badDepth, "IHDR", fixtures::ihdr(1, 1, 3, 2));
    fixtures::chunk(badDepth, "IDAT", fixtures::zlibCompress(rows));
    fixtures::chunk(badDepth, "IEND", {});
    EXPECT_FALSE(decodePng(badDepth));
}

TEST(PngDecoder, ShortOrCorruptImageDataGivesNoImage) {
    // 4 × 4 RGB needs 4 rows of 13 bytes.
    EXPECT_FALSE(decodePng(fixtures::craftPng(4, 4, 8, 2, ByteVec(13 * 3, 0))));
    // A row is one filter byte and 4 × 3 samples, 13 bytes. Three rows are too few, four are
    // exactly enough.
    EXPECT_TRUE(decodePng(fixtures::craftPng(4, 4, 8, 2, ByteVec(13 * 4, 0))));
    ByteVec png = fixtures::pngSignature();
    fixtures::chunk(png, "IHDR", fixtures::ihdr(1, 1));
    // The first two bytes are a valid zlib header. The 0xff after them announces a deflate block
    // of type 3, which is reserved, so inflating must fail there.
    fixtures::chunk(png, "IDAT", {0x78, 0x9c, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00});
    fixtures::chunk(png, "IEND", {});
    EXPECT_FALSE(decodePng(png)) << "corrupt zlib stream";
    ByteVec badFilter = ByteVec(13 * 4, 0);
    // Byte 13 is the filter byte of the second row, and PNG defines only filters 0 to 4.
    badFilter[13] = 9;
    EXPECT_FALSE(decodePng(fixtures::craftPng(4, 4, 8, 2, badFilter)));
}

TEST(PngDecoder, AZlibBombIsReadOnlyAsFarAsTheRowsNeed) {
    // A 1 × 1 PNG whose IDAT inflates to 1 GiB of zeros: decoding needs 4 bytes.
    ByteVec png = fixtures::pngSignature();
    fixtures::chunk(png, "IHDR", fixtures::ihdr(1, 1));
    fixtures::chunk(png, "IDAT", fixtures::zlibZeros(std::size_t(1) << 30));
    fixtures::chunk(png, "IEND", {});
    auto image = decodePng(png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->frame().pixels[0], 0);
}

// Address space of this process now, from /proc/self/status (VmSize, kB).
std::uint64_t addressSpaceBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The text behind the seven characters of the label is a number in kB, and stoull skips
        // the blanks before it and stops at the unit.
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    // Without such a line the result is 0, and the limit set below would then be 1 GiB in total.
    return 0;
}

// The header at exactly the pixel limit (268,435,456 × 1, 16-bit RGBA) made
// the decoder allocate the image and two rows of 2 GiB each before finding
// that a few bytes of image data cannot fill them.
TEST(PngDecoder, MemoryFollowsTheImageDataPresent) {
    // One row would need 268435456 × 8 bytes = 2 GiB, but the file carries only 16 bytes of image
    // data.
    const ByteVec png = fixtures::craftPng(268435456, 1, 16, 6, ByteVec(16, 0));
    // Confirms that the file itself is tiny, so any large allocation would come from the claimed
    // size.
    ASSERT_LT(png.size(), 80u);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    // Only the soft limit is changed. The hard limit stays, which lets the process raise the soft
    // one again afterwards.
    rlimit tight = saved;
    // The process may grow by 1 GiB from its present size, less than a single row of this picture.
    tight.rlim_cur = addressSpaceBytes() + (std::uint64_t(1) << 30);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    // The outcome is kept in these two variables so that the checks run after the old limit is
    // back; later tests in the same process need it.
    std::optional<Image> image;
    std::string error;
    try {
        image = decodePng(png);
    } catch (const ImageError& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_AS, &saved);
    EXPECT_FALSE(image);
    EXPECT_EQ(error, "") << "answered as incomplete data, within 1 GiB";
}

TEST(PngDecoder, IccProfileStaysCompressedAndInflatesWithinTheCap) {
    auto withIcc = [](const ByteVec& compressedProfile) {
        ByteVec png = fixtures::pngSignature();
        fixtures::chunk(png, "IHDR", fixtures::ihdr(1, 1));
        // The chunk begins with the profile name, its closing zero and compression method 0; the
        // zlib data follows directly.
        ByteVec iccp = {'s', 'R', 'G', 'B', 0, 0};
        iccp.insert(iccp.end(), compressedProfile.begin(), compressedProfile.end());
        fixtures::chunk(png, "iCCP", iccp);
        fixtures::chunk(png, "tEXt", {'K', 'e', 'y', 0, 'v', 'a', 'l'});
        fixtures::chunk(png, "IDAT", fixtures::zlibCompress({0, 9, 8, 7}));
        fixtures::chunk(png, "IEND", {});
        return png;
    };
    const ByteVec profile = fixtures::randomBytes(3000, 3);
    auto image = decodePng(withIcc(fixtures::zlibCompress(profile)));
    ASSERT_TRUE(image && image->icc);
    // Decoding the picture must leave the profile compressed; it is inflated when its bytes are
    // asked for.
    EXPECT_TRUE(image->icc->isCompressed());
    EXPECT_EQ(image->icc->name(), "sRGB");
    EXPECT_EQ(image->icc->bytes(), profile);
    ASSERT_EQ(image->text.size(), 1u);
    EXPECT_EQ(image->text[0], std::make_pair(std::string("Key"), std::string("val")));

    // A profile of 64 MiB of zeros does not spoil the picture. Its bytes are cut at the 16 MiB
    // cap.
    auto bomb = decodePng(withIcc(fixtures::zlibZeros(64u << 20)));
    ASSERT_TRUE(bomb && bomb->icc);
    EXPECT_EQ(bomb->icc->bytes().size(), 16777216u);
}

TEST(PngDecoder, AnimatedPngReportsItsFramesAndDecodesTheDefaultImage) {
    ByteVec png = fixtures::pngSignature();
    fixtures::chunk(png, "IHDR", fixtures::ihdr(1, 1));
    // The first four bytes are the frame count, 3, high byte first; the other four are the number
    // of repeats.
    fixtures::chunk(png, "acTL", {0, 0, 0, 3, 0, 0, 0, 0});
    fixtures::chunk(png, "IDAT", fixtures::zlibCompress({0, 1, 2, 3}));
    fixtures::chunk(png, "IEND", {});
    PngDecoder decoder;
    auto info = decoder.startDecode(fixtures::span(png));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->frameCount, 3);
    auto image = decoder.decodeFrame(0);
    ASSERT_TRUE(image);
    // The blue sample of the default image in IDAT, which shows that frame 0 was read from there.
    EXPECT_EQ(image->frame().pixels[2], 3);
}

TEST(PngDecoder, ManyIdatChunksAreJoined) {
    ByteVec raw;
    for (int y = 0; y < 64; ++y) {
        // Filter 1 stores differences: each sample is added to the one a pixel to its left, so the
        // pixels are running sums of the bytes pushed here.
        raw.push_back(1);
        for (int x = 0; x < 64 * 3; ++x) raw.push_back(std::uint8_t(x + y));
    }
    ByteVec z = fixtures::zlibCompress(raw);
    ByteVec png = fixtures::pngSignature();
    fixtures::chunk(png, "IHDR", fixtures::ihdr(64, 64));
    // Seven bytes per chunk cut the zlib stream at arbitrary points, so it inflates only if the
    // pieces are joined in order. The min shortens the last chunk.
    for (std::size_t i = 0; i < z.size(); i += 7) fixtures::chunk(png, "IDAT", ByteVec(z.begin() + std::ptrdiff_t(i), z.begin() + std::ptrdiff_t(std::min(z.size(), i + 7))));
    fixtures::chunk(png, "IEND", {});
    auto image = decodePng(png);
    ASSERT_TRUE(image);
    EXPECT_EQ(fixtures::expanded(image->frame()), fixtures::libpngRead(png).pixels);
}
