// Preparing a watermark logo: bounded decoding, orientation, fitting into
// 1400 × 1400 and the PNG size limit.
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <random>

#include "image_limits/jpeg_encoder.h"
#include "image_limits/png_encoder.h"
#include "kavro_media/bounded_image.h"
#include "kavro_uploader/backend.h"

using namespace kavro;

namespace {

// The generator has a fixed seed, so noise images are the same on each run and their encoded size
// does not vary. Without noise the bytes repeat every 251 values and compress well, which keeps
// large test images small.
QByteArray png(int width, int height, int channels = 3, bool noise = false) {
    Image image;
    image.frames.push_back(Frame::make(width, height, channels));
    auto& pixels = image.frame().pixels;
    std::mt19937 random(7);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = noise ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(i % 251);
    const auto bytes = encodePng(image);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// Throws on undecodable bytes, so a broken result fails the test before its dimensions are
// compared.
Image decoded(const QByteArray& bytes) {
    const auto image = decodeBoundedImage(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
    if (!image) throw std::runtime_error("not decodable");
    return *image;
}

// Turns the outcome into text: the message of a FormatError, or "(accepted)" when the logo passes.
// Other exceptions reach the test.
std::string formatMessage(const QByteArray& bytes) {
    try {
        CreatorBackend::_prepareWatermarkLogo(bytes);
    } catch (const FormatError& e) {
        return e.message();
    }
    return "(accepted)";
}

TEST(WatermarkLogo, FitsInto1400Pixels) {
    struct Row {
        int width, height, expectedWidth, expectedHeight;
    };
    // For 2000 × 3000 the width is 2000 × 1400 / 3000 = 933.3, so 933; for 3000 × 2001 the height
    // is 933.8, so 934. In the last row 1 × 1400 / 40000 would round to 0 and is kept at 1.
    const Row rows[] = {
        {2000, 3000, 933, 1400},  // the longer side becomes 1400
        {3000, 2000, 1400, 933},
        {3000, 2001, 1400, 934},  // the other side is rounded, not truncated
        {2001, 3000, 934, 1400},
        {1400, 900, 1400, 900},   // small enough: not resized
        {1500, 1500, 1400, 1400},
        {40000, 1, 1400, 1},      // never a zero-height image
    };
    for (const auto& r : rows) {
        const Image out = decoded(CreatorBackend::_prepareWatermarkLogo(png(r.width, r.height)));
        EXPECT_EQ(out.width(), r.expectedWidth) << r.width << "x" << r.height;
        EXPECT_EQ(out.height(), r.expectedHeight) << r.width << "x" << r.height;
    }
}

TEST(WatermarkLogo, AppliesTheOrientation) {
    // A 1600 × 800 photo tagged "rotate 90° clockwise" is a 700 × 1400 logo.
    Image photo;
    photo.frames.push_back(Frame::make(1600, 800, 3));
    std::fill(photo.frame().pixels.data(), photo.frame().pixels.data() + photo.frame().pixels.size(), 120);
    // Value 6 swaps the sides to 800 × 1600, and scaling by 1400 / 1600 gives 700 × 1400. Were the
    // tag ignored, the result would be 1400 × 700. It has to be set before encoding to end up in
    // the JPEG.
    ASSERT_TRUE(photo.exif.setOrientation(6));
    const auto jpeg = encodeJpeg(photo, 90);
    const Image out = decoded(CreatorBackend::_prepareWatermarkLogo(
        QByteArray(reinterpret_cast<const char*>(jpeg.data()), static_cast<qsizetype>(jpeg.size()))));
    EXPECT_EQ(out.width(), 700);
    EXPECT_EQ(out.height(), 1400);
}

TEST(WatermarkLogo, AcceptsWebpAndRefusesOtherData) {
    std::vector<std::uint8_t> rgb(64 * 32 * 3, 200);
    std::uint8_t* webp = nullptr;
    const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), 64, 32, 64 * 3, &webp);
    ASSERT_GT(size, 0u);
    // QByteArray copies the bytes here, so the encoder's buffer can be freed on the next line.
    const QByteArray webpBytes(reinterpret_cast<const char*>(webp), static_cast<qsizetype>(size));
    WebPFree(webp);
    const Image out = decoded(CreatorBackend::_prepareWatermarkLogo(webpBytes));
    EXPECT_EQ(out.width(), 64);
    EXPECT_EQ(out.height(), 32);

    const std::string invalid = "Choose a valid PNG, WebP, or JPEG logo.";
    // The length is passed because the data contains zero bytes; without it the array would end at
    // the first one.
    EXPECT_EQ(formatMessage(QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)), invalid);
    EXPECT_EQ(formatMessage(QByteArray("not an image at all")), invalid);
    // 60 bytes still hold the PNG signature and header, so the type is recognisable and the
    // refusal comes from the incomplete data.
    EXPECT_EQ(formatMessage(png(64, 64).left(60)), invalid);  // truncated
    EXPECT_EQ(formatMessage(QByteArray()), invalid);
}

TEST(WatermarkLogo, RefusesAPngAbove2MiB) {
    // Noise does not compress: 1400 × 1400 RGBA is about 7.8 MB as PNG.
    EXPECT_EQ(formatMessage(png(1400, 1400, 4, true)),
              "The prepared logo is too large. Choose a simpler logo under 2 MB.");
    // Just below the limit in pixels of noise (700 × 700 RGBA ≈ 1.96 MB).
    EXPECT_EQ(formatMessage(png(700, 700, 4, true)), "(accepted)");
}

}  // namespace
