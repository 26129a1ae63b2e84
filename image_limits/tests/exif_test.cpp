/*
 * Tests EXIF orientation editing, first on a TIFF block in memory and then inside a JPEG file. A
 * hand-built big-endian block shows that edits leave other tags readable, and the JPEG test writes
 * a tag twice to check replacement.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "image_limits/exif.h"
#include "image_limits/jpeg_markers.h"

using namespace kavro;
using fixtures::ByteVec;

namespace {
// A big-endian TIFF block whose ifd0 has ImageWidth (256) and Make (271,
// ASCII with an out-of-line value), and a next-IFD pointer.
ByteVec bigEndianBlock() {
    ByteVec t = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2};
    // Writes one 12-byte IFD entry. Only the low byte of `type` and `count` is stored, so both
    // must stay below 256.
    auto entry = [&](int tag, int type, int count, std::uint32_t value) {
        t.insert(t.end(), {std::uint8_t(tag >> 8), std::uint8_t(tag), 0, std::uint8_t(type), 0, 0, 0, std::uint8_t(count),
                           std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)});
    };
    entry(256, 4, 1, 640);
    // The value offset is 38: 8 bytes of header, 2 of entry count, 24 for two entries and 4 for
    // the next-IFD pointer. Adding an entry here moves the string and changes this number.
    entry(271, 2, 6, 38);
    t.insert(t.end(), {0, 0, 0, 0});  // next ifd
    t.insert(t.end(), {'C', 'a', 'n', 'o', 'n', 0});
    return t;
}
}  // namespace

TEST(Exif, OrientationIsAddedChangedAndRemovedWithoutTouchingOtherTags) {
    ExifData exif(bigEndianBlock());
    EXPECT_FALSE(exif.orientation());
    ASSERT_TRUE(exif.setOrientation(6));
    EXPECT_EQ(exif.orientation(), 6);
    // Reads the tag back through the separate TIFF parser too, so the edited bytes themselves are
    // checked.
    EXPECT_EQ(tiffOrientation(fixtures::span(exif.tiff()), 0, exif.tiff().size()), 6);
    // The Make string still sits at its offset.
    EXPECT_EQ(std::string(exif.tiff().begin() + 38, exif.tiff().begin() + 43), "Canon");
    ASSERT_TRUE(exif.setOrientation(3));
    EXPECT_EQ(exif.orientation(), 3);
    exif.removeOrientation();
    EXPECT_FALSE(exif.orientation());
    EXPECT_EQ(exif.uprightOrientation(), 1);

    ExifData fresh;
    fresh.setOrientation(8);
    EXPECT_EQ(fresh.orientation(), 8);
    // The ifd0 offset reads as 65535 in a block of 8 bytes.
    EXPECT_FALSE(ExifData(ByteVec{'I', 'I', 42, 0, 0xff, 0xff, 0, 0}).setOrientation(2)) << "ifd0 outside the block";
}

TEST(Exif, WrittenIntoAJpegAndReadBack) {
    const ByteVec jpeg = fixtures::writeJpeg(fixtures::gradient(8, 8), {});
    ExifData exif;
    exif.setOrientation(5);
    auto once = writeJpegExif(fixtures::span(jpeg), exif);
    ASSERT_TRUE(once);
    EXPECT_EQ(readJpegExif(fixtures::span(*once)).orientation(), 5);
    exif.setOrientation(2);
    auto twice = writeJpegExif(fixtures::span(*once), exif);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->size(), once->size()) << "the old segment is replaced, not kept beside the new one";
    EXPECT_EQ(readJpegExif(fixtures::span(*twice)).orientation(), 2);
    // Equal decodes show that the image data was left alone by both writes.
    EXPECT_EQ(fixtures::libjpegRgb(*twice), fixtures::libjpegRgb(jpeg));
    // Only start and end markers, with no image between them, so the write must be refused.
    EXPECT_FALSE(writeJpegExif(fixtures::span(ByteVec{0xFF, 0xD8, 0xFF, 0xD9}), exif));
}
