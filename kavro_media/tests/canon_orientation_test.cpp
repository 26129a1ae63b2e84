/*
 * Checks how a raw file's orientation is read from its first bytes and how it is written into a
 * JPEG preview. The headers are laid out by hand, so one field can be wrong while the rest stays
 * valid; the previews come from the real encoder and are read back through readJpegExif and
 * decodeBoundedImage. An orientation that cannot be read comes back as an empty optional, not as
 * 1.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "image_limits/jpeg_encoder.h"
#include "image_limits/jpeg_markers.h"
#include "kavro_media/bounded_image.h"
#include "kavro_media/canon_orientation.h"
#include "kavro_media/tests/byte_view.h"

using namespace kavro;

namespace {

// A little-endian CR2 header whose IFD0 holds one orientation entry.
ByteVec cr2(int type, int count, int value) {
    // The TIFF header points to offset 16, where the entry count 1 follows the CR mark and four
    // zero bytes; adding or removing bytes before it means changing that offset.
    ByteVec h = {'I', 'I', 42, 0, 16, 0, 0, 0, 'C', 'R', 2, 0, 0, 0, 0, 0, 1, 0};
    h.insert(h.end(), {0x12, 0x01, std::uint8_t(type), 0, std::uint8_t(count), 0, 0, 0, std::uint8_t(value), 0, 0, 0});
    h.insert(h.end(), {0, 0, 0, 0});
    h.resize(200, 0);
    return h;
}

// `size` is written as given, not computed, and has to include the 8-byte box header: the ftyp box
// below is 8 + 8 = 16.
void putBox(ByteVec& b, std::uint32_t size, const char* type, const ByteVec& payload) {
    for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(size >> (8 * i)));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
}

// A CR3 start: ftyp "crx ", then CMT1 boxes holding big-endian TIFF blocks.
ByteVec cr3(int orientation, bool shortBoxFirst) {
    ByteVec b;
    putBox(b, 16, "ftyp", {'c', 'r', 'x', ' ', 0, 0, 0, 1});
    if (shortBoxFirst) putBox(b, 15, "CMT1", {'M', 'M', 0, 42, 0, 0, 0});
    // In big-endian order a SHORT fills the first two bytes of the four-byte value field, hence 0,
    // orientation, 0, 0. The block is 26 bytes long, which makes its box 34.
    const ByteVec tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, std::uint8_t(orientation), 0, 0, 0, 0, 0, 0};
    putBox(b, std::uint32_t(8 + tiff.size()), "CMT1", tiff);
    b.resize(1024, 0);
    return b;
}

ByteVec preview(int w, int h, int orientation = 0) {
    Image image;
    image.frames.push_back(Frame::make(w, h, 3));
    std::memset(image.frame().pixels.data(), 90, image.frame().pixels.size());
    if (orientation) image.exif.setOrientation(orientation);
    return encodeJpeg(image, 60);
}

}  // namespace

TEST(CanonRawOrientation, ReadsCr2AndCr3Headers) {
    EXPECT_EQ(canonRawOrientation(view(cr2(3, 1, 6))), 6);
    EXPECT_FALSE(canonRawOrientation(view(cr2(4, 1, 6)))) << "LONG instead of SHORT";
    EXPECT_FALSE(canonRawOrientation(view(cr2(3, 2, 6))));
    EXPECT_FALSE(canonRawOrientation(view(cr2(3, 1, 9))));
    EXPECT_FALSE(canonRawOrientation(view(cr2(3, 1, 0))));
    EXPECT_EQ(canonRawOrientation(view(cr3(8, false))), 8);
    EXPECT_EQ(canonRawOrientation(view(cr3(3, true))), 3) << "a CMT1 box of 15 bytes is skipped";
    ByteVec cut = cr3(8, false);
    // ftyp takes bytes 0 to 15 and CMT1 needs 16 to 49, so a length of 30 ends inside the TIFF
    // block.
    cut.resize(30);
    EXPECT_FALSE(canonRawOrientation(view(cut))) << "the box must end inside the header bytes";
    EXPECT_FALSE(canonRawOrientation(view(ByteVec(11, 'C'))));
    EXPECT_FALSE(canonRawOrientation(view(ByteVec(4096, 0))));
    EXPECT_TRUE(isCanonRawExtension("CR2"));
    EXPECT_TRUE(isCanonRawExtension("CR3"));
    EXPECT_FALSE(isCanonRawExtension("cr2"));
    EXPECT_FALSE(isCanonRawExtension("CRW"));
}

// ifd0 with one orientation entry behind the given four opening bytes.
ByteVec rawHead(const char (&opening)[5], int value) {
    const bool little = opening[0] == 'I';
    // Copied by count, since some openings contain a zero byte at which a string copy would stop.
    ByteVec h(opening, opening + 4);
    auto put16 = [&](int v) {
        h.push_back(std::uint8_t(little ? v : v >> 8));
        h.push_back(std::uint8_t(little ? v >> 8 : v));
    };
    auto put32 = [&](int v) {
        // The halves swap along with the bytes: 8 becomes 8 0 0 0 in little-endian order and 0 0 0
        // 8 in big-endian.
        put16(little ? v & 0xFFFF : v >> 16);
        put16(little ? v >> 16 : v & 0xFFFF);
    };
    put32(8);
    put16(1);
    put16(274), put16(3), put32(1), put16(value), put16(0);
    put32(0);
    h.resize(512, 0);
    return h;
}

TEST(RawFileOrientation, ReadsIfd0UnderEachMakersMagicNumber) {
    struct Case {
        const char* make;
        ByteVec head;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"DNG, NEF, ARW", rawHead("II*\0", 6), 6},
        {"big-endian TIFF", rawHead("MM\0*", 8), 8},
        {"Panasonic", rawHead("IIU\0", 6), 6},
        {"Olympus", rawHead("IIRO", 3), 3},
        {"Olympus big-endian", rawHead("MMOR", 5), 5},
        {"Olympus RS", rawHead("IIRS", 7), 7},
        {"out of range", rawHead("II*\0", 9), std::nullopt},
        {"unknown magic", rawHead("IIxy", 6), std::nullopt},
        {"Canon CIFF", rawHead("II\x1a\0", 6), std::nullopt},
        {"too short", ByteVec{'I', 'I', 42, 0, 8}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        EXPECT_EQ(rawFileOrientation(view(c.head)), c.expected);
    }
}

TEST(WithCanonRawJpegOrientation, WritesTheOrientationOnlyWhenItIsMissingAndNeeded) {
    const ByteVec landscape = preview(160, 120);
    const ByteVec turned = withCanonRawJpegOrientation(view(landscape), 6);
    EXPECT_NE(turned, landscape);
    EXPECT_EQ(readJpegExif(view(turned)).orientation(), 6);
    auto decoded = decodeBoundedImage(view(turned));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width(), 120);

    const ByteVec portrait = preview(120, 160);
    // Orientation 6 is a quarter turn, and a preview that is already taller than wide is taken to
    // have had it; a second one would lay it on its side. A half turn keeps the shape, so there
    // the shape tells nothing and the tag is written.
    EXPECT_EQ(withCanonRawJpegOrientation(view(portrait), 6), portrait) << "already upright in portrait";
    EXPECT_NE(withCanonRawJpegOrientation(view(portrait), 3), portrait) << "a half turn applies to any shape";
    // An explicit 1 in the preview wins over the raw file's 8; a preview without a tag is what
    // gets one.
    const ByteVec saysOne = preview(160, 120, 1);
    EXPECT_EQ(withCanonRawJpegOrientation(view(saysOne), 8), saysOne);
    EXPECT_EQ(withCanonRawJpegOrientation(view(landscape), std::nullopt), landscape);
    EXPECT_EQ(withCanonRawJpegOrientation(view(landscape), 1), landscape);
    const ByteVec garbage = {0xFF, 0xD8, 1, 2, 3};
    EXPECT_EQ(withCanonRawJpegOrientation(view(garbage), 6), garbage);
}
