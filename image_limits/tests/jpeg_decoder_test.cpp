/*
 * Checks the JPEG decoder and the marker walker against libjpeg's output, the source pictures and
 * exact error texts. Pictures come from fixtures that encode a gradient with chosen options, while
 * broken headers are assembled byte by byte from segments. Both kinds go through one helper that
 * reads the header and then decodes frame 0, and a second helper turns an ImageError into its text
 * for comparison. Tolerances appear where lossy coding or rounding differs, and exact comparison
 * is used where two decodes must agree.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "image_limits/jpeg_decoder.h"
#include "image_limits/jpeg_markers.h"
#include "image_limits/resize.h"

using namespace kavro;
using fixtures::ByteVec;
using fixtures::JpegOptions;

namespace {

// Reads the header before asking for the frame. An empty result becomes a runtime_error, which
// jpegErrorOf does not catch, so it fails the test instead of looking like a decoder message.
Image decodeJpeg(const ByteVec& jpeg) {
    JpegDecoder decoder;
    if (!decoder.startDecode(fixtures::span(jpeg))) throw std::runtime_error("no header");
    auto image = decoder.decodeFrame(0);
    if (!image) throw std::runtime_error("no image");
    return std::move(*image);
}

// Returns a marker text when decoding succeeds, so one string comparison covers both outcomes.
std::string jpegErrorOf(const ByteVec& jpeg) {
    try {
        decodeJpeg(jpeg);
    } catch (const ImageError& e) {
        return e.what();
    }
    return "<no error>";
}

// Gives the largest difference of any single sample. It reads a.size() bytes from b, so b must be
// at least that long.
int maxDifference(const ByteVec& a, const std::uint8_t* b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// Puts an Exif block with just this orientation into a finished JPEG. The coded picture is not
// encoded again, so decodes with different orientations can be compared exactly.
ByteVec withOrientation(const ByteVec& jpeg, int orientation) {
    ExifData exif;
    exif.setOrientation(orientation);
    return *writeJpegExif(fixtures::span(jpeg), exif);
}

// Segment bytes: marker and payload with its length field.
ByteVec segment(std::uint8_t marker, const ByteVec& payload) {
    // The length field is big-endian and counts its own two bytes: a payload of 6 bytes is written
    // as length 8.
    ByteVec s = {0xFF, marker, std::uint8_t((payload.size() + 2) >> 8), std::uint8_t(payload.size() + 2)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

// A structurally plausible JPEG header with a frame of the given size.
ByteVec craftedFrame(int marker, int w, int h, int components = 3, int sampling = 0x11) {
    // The frame header holds the precision, the height before the width, and the component count.
    // Sizes are split into two bytes, so 20000 becomes 0x4E, 0x20.
    ByteVec sof = {8, std::uint8_t(h >> 8), std::uint8_t(h), std::uint8_t(w >> 8), std::uint8_t(w), std::uint8_t(components)};
    // Components get the ids 1, 2, 3 and so on. The sampling byte holds the horizontal factor in
    // its high half and the vertical one in its low half, and the last byte picks quantisation
    // table 0.
    for (int i = 0; i < components; ++i) sof.insert(sof.end(), {std::uint8_t(i + 1), std::uint8_t(sampling), 0});
    // Only the start marker and the frame follow, with no tables, scan or end marker, so a test
    // can append the segment it wants to examine.
    ByteVec j = {0xFF, 0xD8};
    auto s = segment(std::uint8_t(marker), sof);
    j.insert(j.end(), s.begin(), s.end());
    return j;
}

}  // namespace

TEST(JpegDecoder, ColoursMatchLibjpegForCommonSamplings) {
    const Frame picture = fixtures::gradient(67, 45);
    struct Case {
        const char* name;
        int h0, v0;
    } cases[] = {{"4:4:4", 1, 1}, {"4:2:2", 2, 1}, {"4:2:0", 2, 2}, {"4:4:0", 1, 2}, {"4:1:1", 4, 1}};
    for (const auto& c : cases) {
        JpegOptions o;
        // Only the first component's factors vary between the cases. With 2 × 2 here and 1 × 1 for
        // the others, chroma is stored at half size in both directions.
        o.h[0] = c.h0;
        o.v[0] = c.v0;
        const ByteVec jpeg = fixtures::writeJpeg(picture, o);
        Image ours = decodeJpeg(jpeg);
        const ByteVec reference = fixtures::libjpegRgb(jpeg);
        // The sizes must agree before maxDifference runs, as it trusts the length of the
        // reference.
        ASSERT_EQ(ours.frame().pixels.size(), reference.size()) << c.name;
        // libjpeg rounds its colour conversion slightly differently.
        EXPECT_LE(maxDifference(reference, ours.frame().pixels.data()), 2) << c.name;
    }
}

TEST(JpegDecoder, EveryOrientationGivesTheSameUprightPixels) {
    const Frame picture = fixtures::gradient(40, 24);
    const ByteVec plain = fixtures::writeJpeg(picture, {});
    const Image stored = decodeJpeg(plain);
    for (int o = 1; o <= 8; ++o) {
        // The expected picture takes the other route: decode without a tag, then turn the finished
        // pixels with bakeOrientation. The decoder's own turning must give the same bytes.
        Image expected = stored;
        expected.exif.setOrientation(o);
        expected = bakeOrientation(expected);
        const Image got = decodeJpeg(withOrientation(plain, o));
        SCOPED_TRACE(o);
        // Orientations 5 to 8 swap the sides, so 40 × 24 becomes 24 × 40.
        EXPECT_EQ(got.width(), o >= 5 ? 24 : 40);
        EXPECT_FALSE(got.exif.orientation()) << "the tag is removed once the pixels are upright";
        ASSERT_EQ(got.frame().pixels.size(), expected.frame().pixels.size());
        EXPECT_EQ(0, std::memcmp(got.frame().pixels.data(), expected.frame().pixels.data(), got.frame().pixels.size()));
    }
    // Orientation 6 needs a quarter turn clockwise: the stored top-left pixel ends top-right.
    const Image six = decodeJpeg(withOrientation(plain, 6));
    // The turned picture is 24 wide, so its top-right pixel starts 23 × 3 = 69 bytes into row 0.
    EXPECT_EQ(0, std::memcmp(six.frame().row(0) + (six.width() - 1) * 3, stored.frame().row(0), 3));
}

TEST(JpegDecoder, ProgressiveAndComponentScansDecodeLikeBaseline) {
    const Frame picture = fixtures::gradient(50, 30);
    const ByteVec baseline = fixtures::writeJpeg(picture, {});
    JpegOptions progressive;
    progressive.progressive = true;
    JpegOptions separate;
    separate.separateScans = true;
    JpegOptions restarts;
    restarts.restartRows = true;
    const Image expected = decodeJpeg(baseline);
    // These options change how the coefficients are stored and not their values, so the pixels
    // must equal the baseline decode byte for byte. Orientation 3, a half turn, checks the turning
    // together with each storage form.
    for (const JpegOptions& o : {progressive, separate, restarts}) {
        const ByteVec jpeg = fixtures::writeJpeg(picture, o);
        const Image got = decodeJpeg(withOrientation(jpeg, 3));
        Image turned = expected;
        turned.exif.setOrientation(3);
        turned = bakeOrientation(turned);
        EXPECT_EQ(0, std::memcmp(got.frame().pixels.data(), turned.frame().pixels.data(), got.frame().pixels.size()));
    }
    // A progressive file spreads the picture over many scans, while separate scans give exactly
    // one for each of the three components.
    EXPECT_GT(scanJpegStructure(fixtures::span(fixtures::writeJpeg(picture, progressive)), 0).scans, 3);
    EXPECT_EQ(scanJpegStructure(fixtures::span(fixtures::writeJpeg(picture, separate)), 0).scans, 3);
}

TEST(JpegDecoder, ExifAfterTheScanStillOrientsTheResult) {
    const ByteVec plain = fixtures::writeJpeg(fixtures::gradient(20, 10), {});
    ExifData exif;
    exif.setOrientation(8);
    ByteVec payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), exif.tiff().begin(), exif.tiff().end());
    // Dropping the last two bytes removes the end marker. The Exif segment then goes behind the
    // coded data and a new end marker closes the file, so a decoder that stops looking at the
    // first scan would miss the orientation.
    ByteVec late(plain.begin(), plain.end() - 2);
    auto app1 = segment(0xE1, payload);
    late.insert(late.end(), app1.begin(), app1.end());
    late.insert(late.end(), {0xFF, 0xD9});
    const Image got = decodeJpeg(late);
    EXPECT_EQ(got.width(), 10);
    EXPECT_EQ(got.height(), 20);
}

TEST(JpegDecoder, ColourModes) {
    const Frame cmykPicture = fixtures::gradient(16, 16, 4);
    JpegOptions cmyk;
    cmyk.inSpace = cmyk.jpegSpace = JCS_CMYK;
    cmyk.components = 4;
    // No component is subsampled, and quality is at its highest, so the remaining error comes from
    // rounding and not from lost colour detail.
    cmyk.h[0] = cmyk.v[0] = 1;
    cmyk.quality = 100;
    const Image adobeCmyk = decodeJpeg(fixtures::writeJpeg(cmykPicture, cmyk));
    // Adobe transform 0: (c × k) >> 8 of the stored samples.
    int worst = 0;
    for (int i = 0; i < 16 * 16; ++i)
        for (int c = 0; c < 3; ++c) {
            // The source has four samples a pixel and the result three. A stored c of 200 with k
            // of 128 gives 200 × 128 >> 8 = 100.
            const int expected = (cmykPicture.pixels[std::size_t(i) * 4 + c] * cmykPicture.pixels[std::size_t(i) * 4 + 3]) >> 8;
            worst = std::max(worst, std::abs(expected - adobeCmyk.frame().pixels[std::size_t(i) * 3 + c]));
        }
    EXPECT_LE(worst, 4);

    JpegOptions ycck = cmyk;
    ycck.jpegSpace = JCS_YCCK;
    // Only the fact that YCCK decodes is checked here, not its colours.
    EXPECT_NO_THROW(decodeJpeg(fixtures::writeJpeg(cmykPicture, ycck)));

    JpegOptions bare = cmyk;
    // Four components without the Adobe segment do not say how their colours are meant, and the
    // decoder refuses them.
    bare.adobe = false;
    EXPECT_EQ(jpegErrorOf(fixtures::writeJpeg(cmykPicture, bare)), "Unsupported color mode (4 components)");

    const Frame two = fixtures::gradient(8, 8, 2);
    JpegOptions twoComponents;
    twoComponents.inSpace = twoComponents.jpegSpace = JCS_UNKNOWN;
    twoComponents.components = 2;
    twoComponents.h[0] = twoComponents.v[0] = 1;
    EXPECT_EQ(jpegErrorOf(fixtures::writeJpeg(two, twoComponents)), "Unsupported color mode");

    const Frame rgbPicture = fixtures::gradient(16, 16);
    JpegOptions adobeRgb;
    adobeRgb.jpegSpace = JCS_RGB;
    adobeRgb.h[0] = adobeRgb.v[0] = 1;
    adobeRgb.quality = 100;
    const ByteVec rgbSamples(rgbPicture.pixels.data(), rgbPicture.pixels.data() + rgbPicture.pixels.size());
    const Image rgb = decodeJpeg(fixtures::writeJpeg(rgbPicture, adobeRgb));
    EXPECT_LE(maxDifference(rgbSamples, rgb.frame().pixels.data()), 4);
    // Without an Adobe segment, component ids 'R', 'G', 'B' still mean RGB
    // (they were converted as YCbCr, up to 236 levels off).
    JpegOptions idsOnly = adobeRgb;
    idsOnly.adobe = false;
    EXPECT_LE(maxDifference(rgbSamples, decodeJpeg(fixtures::writeJpeg(rgbPicture, idsOnly)).frame().pixels.data()), 4);

    const Frame grey = fixtures::gradient(30, 20, 1);
    JpegOptions greyOptions;
    greyOptions.inSpace = greyOptions.jpegSpace = JCS_GRAYSCALE;
    greyOptions.components = 1;
    for (int sampling : {1, 2}) {
        // A single component has nothing to be sampled against, so factors 1 and 2 must both give
        // the full-size picture.
        greyOptions.h[0] = greyOptions.v[0] = sampling;
        const Image g = decodeJpeg(fixtures::writeJpeg(grey, greyOptions));
        ASSERT_EQ(g.frame().channels, 3);
        const std::uint8_t* p = g.frame().pixels.data();
        EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
        // The picture is 30 wide, so index 29 is the last pixel of the top row. An error in the
        // width or in block placement would show there.
        EXPECT_LE(std::abs(int(p[3 * 29]) - int(grey.pixels[29])), 3);
    }
}

TEST(JpegDecoder, SamplingRatiosMustBeWhole) {
    const Frame picture = fixtures::gradient(40, 40);
    JpegOptions three;
    three.h[0] = 3;
    three.v[0] = 1;
    const ByteVec tripled = fixtures::writeJpeg(picture, three);
    const Image got = decodeJpeg(tripled);
    // libjpeg's own colour path cannot up-sample by 3; compare with the picture.
    double total = 0;
    // An average is used because sharp chroma steps may be far off in a few samples; below 6
    // levels over the picture still rules out misplaced chroma.
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) total += std::abs(int(picture.pixels[i]) - int(got.frame().pixels[i]));
    EXPECT_LT(total / double(picture.pixels.size()), 6.0);

    // 3 against 2 is no whole ratio (libjpeg cannot even write it: patch the frame header).
    ByteVec uneven = tripled;
    for (std::size_t i = 2; i + 1 < uneven.size(); ++i) {
        if (uneven[i] == 0xFF && uneven[i + 1] == 0xC0) {
            // From the 0xFF at i, two marker bytes, two length bytes and six bytes of precision,
            // size and count lead to i + 10, the first component. Three bytes further is the
            // second one, and its sampling byte follows the id, at i + 14. The check for 0x11
            // proves the offset before the patch.
            ASSERT_EQ(uneven[i + 10 + 3 + 1], 0x11);
            uneven[i + 10 + 3 + 1] = 0x21;  // second component: h = 2
            break;
        }
    }
    EXPECT_EQ(jpegErrorOf(uneven), "Unsupported JPEG sampling factors");
}

TEST(JpegDecoder, TruncatedDataFailsInsteadOfComingBackGrey) {
    const ByteVec jpeg = fixtures::writeJpeg(fixtures::gradient(64, 64), {});
    // The cuts remove just the end marker, half of the file, and everything after 700 bytes.
    for (std::size_t keep : {jpeg.size() - 2, jpeg.size() / 2, std::size_t(700)}) {
        const std::string error = jpegErrorOf(ByteVec(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(keep)));
        // rfind limited to position 0 is a test for the beginning of the text; the rest of the
        // message may vary.
        EXPECT_EQ(error.rfind("Invalid image data: ", 0), 0u) << keep << ": " << error;
    }
    // The data cut short but closed with an end marker: still refused.
    ByteVec patched(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(jpeg.size() / 2));
    patched.insert(patched.end(), {0xFF, 0xD9});
    EXPECT_NE(jpegErrorOf(patched), "<no error>");
    JpegOptions progressive;
    progressive.progressive = true;
    const ByteVec p = fixtures::writeJpeg(fixtures::gradient(64, 64), progressive);
    EXPECT_NE(jpegErrorOf(ByteVec(p.begin(), p.begin() + std::ptrdiff_t(p.size() * 2 / 3))), "<no error>");
}

TEST(JpegDecoder, FrameAndScanChecks) {
    // 20000 × 20000 is 400,000,000 pixels, above the limit, and the header alone must be enough to
    // refuse it.
    EXPECT_EQ(jpegErrorOf(craftedFrame(0xC0, 20000, 20000)), "JPEG dimensions 20000x20000 exceed the maximum of 268435456 pixels");
    EXPECT_EQ(jpegErrorOf(craftedFrame(0xC2, 0, 10)), "Invalid JPEG dimensions 0x10");
    EXPECT_EQ(jpegErrorOf(craftedFrame(0xC0, 10, 10, 5)), "Unsupported number of JPEG components: 5");
    EXPECT_EQ(jpegErrorOf(craftedFrame(0xC0, 10, 10, 3, 0x51)), "Invalid JPEG sampling factor");
    ByteVec twoFrames = craftedFrame(0xC0, 8, 8);
    auto again = craftedFrame(0xC0, 8, 8);
    // Skips the second start marker, so the two frame headers sit in one JPEG stream.
    twoFrames.insert(twoFrames.end(), again.begin() + 2, again.end());
    EXPECT_EQ(jpegErrorOf(twoFrames), "Duplicate JPG frame data found.");
    ByteVec badScan = craftedFrame(0xC0, 8, 8);
    // A scan of one component with id 9, while the frame declares only 1, 2 and 3.
    auto sos = segment(0xDA, {1, 9, 0, 0, 63, 0});
    badScan.insert(badScan.end(), sos.begin(), sos.end());
    EXPECT_EQ(jpegErrorOf(badScan), "Invalid Component in SOS block");
    ByteVec emptyScan = craftedFrame(0xC0, 8, 8);
    // A scan that names no component at all.
    auto none = segment(0xDA, {0, 0, 63, 0});
    emptyScan.insert(emptyScan.end(), none.begin(), none.end());
    EXPECT_EQ(jpegErrorOf(emptyScan), "Invalid SOS block");
    ByteVec noFrame = {0xFF, 0xD8, 0xFF, 0xD9};
    EXPECT_EQ(jpegErrorOf(noFrame), "Only single frame JPEGs supported");
}

TEST(JpegDecoder, MoreThanAThousandScansAreRefused) {
    auto withScans = [](int count) {
        ByteVec j = craftedFrame(0xC2, 8, 8, 1);
        // Each scan covers only the DC coefficient of component 1 and carries a single byte of
        // data, so a thousand scans stay small.
        auto sos = segment(0xDA, {1, 1, 0, 0, 0, 0});
        for (int i = 0; i < count; ++i) {
            j.insert(j.end(), sos.begin(), sos.end());
            j.push_back(0x00);
        }
        j.insert(j.end(), {0xFF, 0xD9});
        return j;
    };
    EXPECT_EQ(jpegErrorOf(withScans(1001)), "Too many JPEG scans");
    // A thousand scans pass the count. The crafted data may still fail for another reason, so only
    // this one message is ruled out.
    EXPECT_NE(jpegErrorOf(withScans(1000)), "Too many JPEG scans");
}

TEST(JpegDecoder, FramesThatLibjpegReadsDifferentlyAreRefused) {
    JpegStructure walked;
    walked.width = 64;
    walked.height = 48;
    walked.components = {{1, 2, 2}, {2, 1, 1}, {3, 1, 1}};
    const std::vector<JpegComponent> same = walked.components;
    // A null result means both readings agree. Each following line changes one property, and any
    // single difference must give a message.
    EXPECT_EQ(jpegFrameMismatch(walked, 64, 48, same), nullptr);
    EXPECT_NE(jpegFrameMismatch(walked, 65, 48, same), nullptr);
    EXPECT_NE(jpegFrameMismatch(walked, 64, 47, same), nullptr);
    // A span over the first two entries stands for a reading with one component fewer.
    EXPECT_NE(jpegFrameMismatch(walked, 64, 48, {same.data(), 2}), nullptr);
    std::vector<JpegComponent> resampled = same;
    resampled[0].v = 1;
    EXPECT_NE(jpegFrameMismatch(walked, 64, 48, resampled), nullptr);
}

TEST(JpegDecoder, HeaderReadReportsTheStoredSize) {
    // Orientation 6 would make the decoded picture 20 × 30, but the header read reports the size
    // as stored, 30 × 20.
    const ByteVec jpeg = withOrientation(fixtures::writeJpeg(fixtures::gradient(30, 20), {}), 6);
    JpegDecoder decoder;
    auto info = decoder.startDecode(fixtures::span(jpeg));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 30);
    EXPECT_EQ(info->height, 20);
    EXPECT_EQ(info->frameCount, 1);
}
