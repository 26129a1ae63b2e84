/*
 * Runs decodeBoundedImage on pictures made in memory. Real encoder output serves where pixels or
 * orientation matter; hand-assembled PNG and JPEG bytes serve where a header must claim a size too
 * costly to encode. The byte builders stack up, put32 inside chunk and chunk inside pngHeaderOnly,
 * so a mistake low down would make the refusal cases test broken files instead of limits. An
 * accepted control picture rules that out.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <zlib.h>

#include "image_limits/jpeg_encoder.h"
#include "image_limits/png_encoder.h"
#include "kavro_media/bounded_image.h"
#include "kavro_media/tests/byte_view.h"

using namespace kavro;

namespace {

Image picture(int w, int h) {
    Image image;
    image.frames.push_back(Frame::make(w, h, 3));
    for (std::size_t i = 0; i < image.frame().pixels.size(); ++i) image.frame().pixels[i] = std::uint8_t(i * 13);
    return image;
}

void put32(ByteVec& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}

// The length field counts the data alone, while the CRC covers type and data, so `at` is taken
// after the length is written. It is an index because the inserts may move the vector's storage.
void chunk(ByteVec& png, const char* type, const ByteVec& data) {
    put32(png, std::uint32_t(data.size()));
    const std::size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, std::uint32_t(crc32(0, png.data() + at, uInt(4 + data.size()))));
}

ByteVec pngHeaderOnly(std::uint32_t w, std::uint32_t h, bool animated = false) {
    ByteVec png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    ByteVec ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    chunk(png, "IHDR", ihdr);
    if (animated) chunk(png, "acTL", {0, 0, 0, 2, 0, 0, 0, 0});
    // One filter byte and w grey bytes per row: 8x8 gives 9 * 8 = 72 bytes and a complete picture.
    // Above 64 rows just four are written, so 12000x10001 costs 48,004 bytes here and suits
    // nothing but a refusal test.
    ByteVec raw(std::size_t(w + 1) * (h <= 64 ? h : 4), 0);
    uLongf size = compressBound(uLong(raw.size()));
    ByteVec z(size);
    compress(z.data(), &size, raw.data(), uLong(raw.size()));
    z.resize(size);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

// Has markers to walk but no quantisation or Huffman tables, so there is no picture to decode.
// Byte 3 is the frame type, which two cases overwrite; both sides must fit 16 bits.
ByteVec jpegFrameOnly(int w, int h) {
    ByteVec j = {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, std::uint8_t(h >> 8), std::uint8_t(h), std::uint8_t(w >> 8), std::uint8_t(w),
                 1, 1, 0x11, 0, 0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0x12, 0xFF, 0xD9};
    return j;
}

// A 50 MP photo at quality 95 of about 54 MB: fine stripes and noise, so
// the encoder writes about one byte per pixel, hundreds of thousands of
// them stuffed FF 00 pairs.
ByteVec largeCameraJpeg() {
    Image image;
    image.frames.push_back(Frame::make(8660, 5774, 3));
    std::uint32_t state = 12345;
    for (int y = 0; y < image.height(); ++y) {
        std::uint8_t* row = image.frame().row(y);
        for (int x = 0; x < image.width() * 3; ++x) {
            state = state * 1664525u + 1013904223u;
            row[x] = std::uint8_t((x / 3) % 2 * 200 + (state >> 27));
        }
    }
    return encodeJpeg(image, 95);
}

}  // namespace

TEST(DecodeBoundedImage, DecodesJpegUprightAndPngAsStored) {
    Image tagged = picture(64, 48);
    tagged.exif.setOrientation(6);
    auto jpeg = decodeBoundedImage(view(encodeJpeg(tagged, 90)));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width(), 48);
    EXPECT_EQ(jpeg->height(), 64);
    EXPECT_FALSE(jpeg->exif.orientation());

    const Image source = picture(33, 21);
    auto png = decodeBoundedImage(view(encodePng(source)));
    ASSERT_TRUE(png);
    EXPECT_EQ(0, std::memcmp(png->frame().pixels.data(), source.frame().pixels.data(), source.frame().pixels.size()));
}

TEST(DecodeBoundedImage, RefusesEverythingOutsideItsLimits) {
    struct Case {
        const char* name;
        ByteVec bytes;
    } cases[] = {
        {"JPEG 40001 wide", jpegFrameOnly(40001, 10)},
        {"JPEG over 120 megapixels", jpegFrameOnly(12000, 10001)},
        {"JPEG arithmetic frame", [] { auto j = jpegFrameOnly(100, 100); j[3] = 0xC9; return j; }()},
        {"JPEG lossless frame", [] { auto j = jpegFrameOnly(100, 100); j[3] = 0xC3; return j; }()},
        {"JPEG without end marker", [] { auto j = encodeJpeg(picture(16, 16), 80); j.pop_back(); return j; }()},
        {"JPEG that is only structure", jpegFrameOnly(100, 100)},
        {"PNG 40001 wide", pngHeaderOnly(40001, 1)},
        {"PNG zero high", pngHeaderOnly(10, 0)},
        {"PNG over 120 megapixels", pngHeaderOnly(12000, 10001)},
        {"animated PNG", pngHeaderOnly(8, 8, true)},
        {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3b}},
        {"WebP", {'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 5, 0, 0, 0, 0x2f, 0, 0, 0, 0}},
        {"empty", {}},
    };
    // 12000 * 10001 is 120,012,000 pixels with both sides well under 40,000, while 40001 * 10 is
    // 400,010 pixels, so the side limit and the area limit are each hit alone.
    for (const auto& c : cases) EXPECT_FALSE(decodeBoundedImage(view(c.bytes))) << c.name;
    // The animated case without its acTL chunk: the same bytes otherwise, so that chunk is what
    // the refusal above hangs on.
    EXPECT_TRUE(decodeBoundedImage(view(pngHeaderOnly(8, 8))));
}

TEST(DecodeBoundedImage, InputSizeLimitIsInclusive) {
    ByteVec png = encodePng(picture(4, 4));
    const std::size_t size = png.size();
    png.reserve(std::size_t(kMaxBoundedImageBytes) + 1);
    png.resize(std::size_t(kMaxBoundedImageBytes), 0);  // trailing bytes after IEND are ignored
    EXPECT_TRUE(decodeBoundedImage(view(png)));
    png.push_back(0);
    EXPECT_FALSE(decodeBoundedImage(view(png)));
    // `png` holds the limit plus one byte here, so this shows that the resize padded the file and
    // did not cut it.
    EXPECT_GT(png.size(), size);
}

TEST(DecodeBoundedImage, LargeHighQualityCameraJpegPasses) {
    const ByteVec jpeg = largeCameraJpeg();
    std::size_t stuffed = 0;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) stuffed += jpeg[i] == 0xFF && jpeg[i + 1] == 0;
    // These bounds check the generated picture, not the decoder: if the encoder came to write a
    // smaller file, the test would no longer cover large photos.
    ASSERT_GT(jpeg.size(), 45u << 20) << "a file the size cameras of 45-60 MP write";
    ASSERT_LT(jpeg.size(), 60u << 20);
    ASSERT_GT(stuffed, 100000u);
    const auto image = decodeBoundedImage(view(jpeg));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 8660);
    EXPECT_EQ(image->height(), 5774);
}
