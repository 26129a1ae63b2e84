/*
 * Tests the shared guards around the codecs: the pixel limit, the wrapping of foreign exceptions,
 * the refusal of empty images and the choice of a decoder from the leading bytes. Failures are
 * compared by their exact text, so a reworded message breaks these tests. Format detection is fed
 * real encoder output for JPEG and PNG and bare signatures for the other formats.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "fixtures.h"
#include "image_limits/decoder.h"
#include "image_limits/jpeg_encoder.h"
#include "image_limits/limits.h"
#include "image_limits/png_encoder.h"

using namespace kavro;

namespace {
// Only ImageError is turned into text. Any other exception escapes and fails the test, which shows
// that nothing unwrapped leaves the guarded code.
std::string imageErrorOf(auto&& f) {
    try {
        f();
    } catch (const ImageError& e) {
        return e.what();
    }
    return "<no error>";
}
}  // namespace

TEST(CheckPixels, RefusesZeroSidesAndTooManyPixels) {
    // An empty error text means the size is accepted. 16384 × 16384 is exactly the limit of
    // 268435456 and passes, while one more row fails. A limit of 0 switches the upper bound off.
    // The product of the last pair does not fit in a signed 64-bit number.
    struct Case {
        std::int64_t w, h, limit;
        const char* error;
    } cases[] = {
        {16384, 16384, defaultMaxPixels, ""},
        {16384, 16385, defaultMaxPixels, "Image dimensions 16384x16385 exceed the maximum of 268435456 pixels"},
        {0, 10, defaultMaxPixels, "Invalid image dimensions 0x10"},
        {10, -1, defaultMaxPixels, "Invalid image dimensions 10x-1"},
        {100000, 100000, defaultMaxPixels, "Image dimensions 100000x100000 exceed the maximum of 268435456 pixels"},
        {100000, 100000, 0, ""},
        {4294967295, 4294967295, defaultMaxPixels,
         "Image dimensions 4294967295x4294967295 exceed the maximum of 268435456 pixels"},  // no overflow
    };
    for (const auto& c : cases) {
        std::string got = imageErrorOf([&] { checkPixels(c.w, c.h, c.limit); });
        EXPECT_EQ(got, *c.error ? c.error : "<no error>") << c.w << "x" << c.h;
    }
}

TEST(GuardDecode, PassesImageErrorsAndWrapsEverythingElse) {
    // A result passes through unchanged, an ImageError keeps its text, and other exceptions gain a
    // prefix.
    EXPECT_EQ(guardDecode([] { return 7; }), 7);
    EXPECT_EQ(imageErrorOf([] { guardDecode([]() -> int { throw ImageError("Too many JPEG scans"); }); }),
              "Too many JPEG scans");
    EXPECT_EQ(imageErrorOf([] { guardDecode([]() -> int { throw std::out_of_range("index 9 out of range"); }); }),
              "Invalid image data: index 9 out of range");
    EXPECT_EQ(imageErrorOf([] { guardDecode([]() -> int { throw FormatError("bad"); }); }),
              "Invalid image data: FormatException: bad");
}

TEST(CheckEncode, EmptyImagesAreRefusedByBothEncoders) {
    Image none;
    Image zeroWide = fixtures::imageOf(Frame::make(0, 10, 3));
    // One image is default-constructed and the other has a frame of width 0 and height 10; both
    // count as empty.
    for (const Image* image : {&none, &zeroWide}) {
        EXPECT_EQ(imageErrorOf([&] { encodeJpeg(*image, 80); }), "Cannot encode an empty image");
        EXPECT_EQ(imageErrorOf([&] { encodePng(*image); }), "Cannot encode an empty image");
    }
}

TEST(FindDecoder, DetectsFormatsInOrder) {
    using fixtures::ByteVec;
    // Pads a signature with zeros to 64 bytes, so that detection has more than the bare signature
    // to look at.
    auto withTail = [](std::string head) {
        ByteVec b(head.begin(), head.end());
        b.resize(64, 0);
        return b;
    };
    // The length is given because the text contains zero bytes, and a plain literal would end at
    // the first one. The two bytes after the signature are the version, 1 for PSD.
    ByteVec psd = withTail(std::string("8BPS\0\1\0\0\0\0\0\0", 12));
    // The 0x28 at offset 14 is the size of the info header, 40 bytes.
    ByteVec bmp = withTail(std::string("BM\0\0\0\0\0\0\0\0\0\0\0\0\x28\0\0\0", 18));
    struct Case {
        ByteVec bytes;
        std::optional<ImageFormat> format;
    } cases[] = {
        {fixtures::writeJpeg(fixtures::gradient(8, 8), {}), ImageFormat::jpeg},
        {encodePng(fixtures::imageOf(fixtures::gradient(4, 4))), ImageFormat::png},
        {withTail("GIF89a"), ImageFormat::gif},
        {withTail(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), ImageFormat::webp},
        {withTail(std::string("II*\0", 4)), ImageFormat::tiff},
        {psd, ImageFormat::psd},
        {withTail(std::string("\x76\x2f\x31\x01", 4)), ImageFormat::exr},
        {bmp, ImageFormat::bmp},
        {withTail("P6\n4 4\n255\n"), ImageFormat::pnm},
        {withTail(std::string("PVR\x03", 4)), ImageFormat::pvr},
        {withTail(std::string("8BPS\0\2\0\0\0\0\0\0", 12)), std::nullopt},  // PSB version, not PSD
        {fixtures::randomBytes(4096, 7), std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoder = findDecoderForData(fixtures::span(c.bytes));
        // Unknown data, including an empty input, gives a null decoder and not an error.
        ASSERT_EQ(decoder != nullptr, c.format.has_value());
        if (decoder) {
            EXPECT_EQ(decoder->format(), *c.format);
        }
    }
}

TEST(FindDecoder, OtherFormatsAreRecognisedButNeverDecoded) {
    std::string gif = "GIF89a";
    fixtures::ByteVec bytes(gif.begin(), gif.end());
    bytes.resize(64);
    auto decoder = findDecoderForData(fixtures::span(bytes));
    ASSERT_TRUE(decoder);
    // Recognising the format still yields a decoder object, but its header read gives nothing and
    // asking for a frame throws.
    EXPECT_FALSE(decoder->startDecode(fixtures::span(bytes)));
    EXPECT_THROW(decoder->decodeFrame(0), ImageError);
}
