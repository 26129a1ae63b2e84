/*
 * Tests the WebP decoder on files built in memory. Still images come from libwebp's lossless
 * encoder, so decoded pixels can be compared byte for byte. Animations are assembled chunk by
 * chunk around such a bitstream, which lets a test declare canvas and frame sizes that the
 * bitstream does not have. The failure tests cut a file short or leave out its image data and
 * expect an ImageError.
 */
#include <gtest/gtest.h>

#include <webp/encode.h>

#include <cstring>

#include "fixtures.h"
#include "image_limits/decoder.h"
#include "image_limits/webp_decoder.h"

using namespace kavro;
using fixtures::ByteVec;

namespace {

// The encoder allocates the output buffer, so it is copied and then released with WebPFree.
ByteVec lossless(const Frame& f) {
    std::uint8_t* out = nullptr;
    const std::size_t size = f.channels == 4
                                 ? WebPEncodeLosslessRGBA(f.pixels.data(), f.width, f.height, int(f.rowStride), &out)
                                 : WebPEncodeLosslessRGB(f.pixels.data(), f.width, f.height, int(f.rowStride), &out);
    ByteVec bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

// Appends the low bytes of v, lowest first: 300 in 3 bytes becomes 44, 1, 0.
void le(ByteVec& b, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

void riffChunk(ByteVec& b, const char* type, const ByteVec& data) {
    b.insert(b.end(), type, type + 4);
    le(b, std::uint32_t(data.size()), 4);
    b.insert(b.end(), data.begin(), data.end());
    // RIFF chunks start at even offsets. The padding byte is not counted in the length written
    // above.
    if (data.size() & 1) b.push_back(0);
}

// An animated WebP: the canvas and every frame as declared, each frame
// holding the bitstream of `still` (a simple lossless WebP file).
ByteVec animated(int canvasW, int canvasH, const std::vector<std::pair<int, int>>& frames, const ByteVec& still) {
    // Skips "RIFF", the file size and "WEBP", 4 bytes each.
    const ByteVec bitstream(still.begin() + 12, still.end());  // "VP8L" chunk
    ByteVec body = {'W', 'E', 'B', 'P'};
    // The flags announce an animation and an alpha channel.
    ByteVec vp8x = {0x02 | 0x10, 0, 0, 0};
    // WebP stores sides minus one, so 8 is written as 7.
    le(vp8x, std::uint32_t(canvasW - 1), 3);
    le(vp8x, std::uint32_t(canvasH - 1), 3);
    riffChunk(body, "VP8X", vp8x);
    riffChunk(body, "ANIM", {0, 0, 0, 0, 0, 0});
    for (auto [w, h] : frames) {
        ByteVec anmf;
        // The frame header takes 16 bytes: x, y, width, height and duration at 3 bytes each, then
        // one byte of flags.
        le(anmf, 0, 3);
        le(anmf, 0, 3);
        le(anmf, std::uint32_t(w - 1), 3);
        le(anmf, std::uint32_t(h - 1), 3);
        le(anmf, 100, 3);
        anmf.push_back(0);
        anmf.insert(anmf.end(), bitstream.begin(), bitstream.end());
        riffChunk(body, "ANMF", anmf);
    }
    ByteVec file = {'R', 'I', 'F', 'F'};
    // The RIFF size counts from "WEBP" on and leaves out the first 8 bytes.
    le(file, std::uint32_t(body.size()), 4);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

}  // namespace

TEST(WebpDecoder, DecodesStillImagesLosslessly) {
    for (int channels : {3, 4}) {
        const Frame f = fixtures::gradient(23, 17, channels);
        const ByteVec webp = lossless(f);
        auto decoder = findDecoderForData(fixtures::span(webp));
        ASSERT_TRUE(decoder);
        ASSERT_EQ(decoder->format(), ImageFormat::webp);
        auto info = decoder->startDecode(fixtures::span(webp));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->width, 23);
        auto image = decoder->decodeFrame(0);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->frame().channels, channels);
        EXPECT_EQ(0, std::memcmp(image->frame().pixels.data(), f.pixels.data(), f.pixels.size()));
    }
}

TEST(WebpDecoder, AnimationsAreCheckedFrameByFrameAtTheHeaderRead) {
    const ByteVec still = lossless(fixtures::gradient(8, 8, 4));
    const ByteVec ok = animated(8, 8, {{8, 8}, {8, 8}}, still);
    // The limit is 100 pixels; the 8 × 8 canvas and frames have 64 each.
    WebpDecoder decoder(100);
    auto info = decoder.startDecode(fixtures::span(ok));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->frameCount, 2);
    auto first = decoder.decodeFrame(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), 8);

    // Only the second frame's declared size, 400 pixels, breaks the limit. The canvas and the real
    // bitstream stay at 64, so the error has to come from the frame header.
    const ByteVec bigFrame = animated(8, 8, {{8, 8}, {20, 20}}, still);
    WebpDecoder strict(100);
    try {
        strict.startDecode(fixtures::span(bigFrame));
        FAIL() << "no error";
    } catch (const ImageError& e) {
        EXPECT_STREQ(e.what(), "Image dimensions 20x20 exceed the maximum of 100 pixels");
    }
}

TEST(WebpDecoder, BrokenFilesFailAsImageErrors) {
    const ByteVec webp = lossless(fixtures::gradient(64, 64));
    ByteVec truncated(webp.begin(), webp.begin() + std::ptrdiff_t(webp.size() / 2));
    WebpDecoder decoder;
    try {
        // Half a file may still hold a readable header, so the error may come from either call.
        if (decoder.startDecode(fixtures::span(truncated))) decoder.decodeFrame(0);
        FAIL() << "no error";
    } catch (const ImageError& e) {
        // rfind from position 0 matches only at the start, which makes this a prefix test.
        EXPECT_EQ(std::string(e.what()).rfind("Invalid image data: ", 0), 0u) << e.what();
    }
    // The container is well formed: size 12 covers "WEBP" and one empty chunk. It has no image
    // data, though.
    ByteVec unknown = {'R', 'I', 'F', 'F', 12, 0, 0, 0, 'W', 'E', 'B', 'P', 'J', 'U', 'N', 'K', 0, 0, 0, 0};
    WebpDecoder other;
    EXPECT_THROW(other.startDecode(fixtures::span(unknown)), ImageError);
}
