// The profile photo is checked before it is decoded and comes out as an
// upright 512 × 512 JPEG cut from the photo's centre.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "image_limits/jpeg_decoder.h"
#include "kavro_common/errors.h"
#include "kavro_uploader/ui/settings/profile_photo_preparation.h"
#include "kavro_uploader/ui/tests/settings_test_support.h"

using namespace kavro;
using namespace kavro::test;

namespace {

// Turns the outcome into one comparable string: the message of a FormatError, or "(prepared)" when
// nothing was thrown. An unexpected success therefore shows up as a text mismatch, while an
// exception of another type passes through and fails the test by itself.
std::string failureOf(const QString& path) {
    try {
        runTask(prepareProfilePhotoFile(path));
    } catch (const FormatError& e) {
        return e.message();
    }
    return "(prepared)";
}

// The prepared JPEG decoded; it must be 512 × 512.
Image decoded(const QByteArray& jpeg) {
    JpegDecoder decoder;
    const Bytes bytes(reinterpret_cast<const std::uint8_t*>(jpeg.constData()), std::size_t(jpeg.size()));
    EXPECT_TRUE(decoder.startDecode(bytes));
    auto image = decoder.decodeFrame(0);
    EXPECT_TRUE(image);
    EXPECT_EQ(image->width(), 512);
    EXPECT_EQ(image->height(), 512);
    // Moves the image out of its holder, so a large pixel buffer is not copied on return.
    return std::move(*image);
}

// Pixels are three bytes wide in red, green, blue order, so column 256 starts 768 bytes into its
// row. The values come back as int for plain comparisons.
std::array<int, 3> at(const Image& image, int x, int y) {
    const std::uint8_t* p = image.frame().row(y) + x * 3;
    return {p[0], p[1], p[2]};
}

// JPEG is lossy, so pure 255 and 0 cannot be expected back; these margins absorb the drift and
// still tell the two colours apart.
bool isRed(std::array<int, 3> c) { return c[0] > 200 && c[1] < 60 && c[2] < 60; }
bool isBlue(std::array<int, 3> c) { return c[0] < 60 && c[1] < 60 && c[2] > 200; }

const std::array<std::uint8_t, 3> kRed{255, 0, 0};
const std::array<std::uint8_t, 3> kBlue{0, 0, 255};

class ProfilePhotoPreparation : public ::testing::Test {
protected:
    // Each test gets its own directory, removed with its files when the fixture is destroyed.
    QTemporaryDir dir;
};

TEST_F(ProfilePhotoPreparation, RefusesWhatIsNotAStillPhotoWithItsMessage) {
    QFile big(dir.filePath("big.jpg"));
    big.open(QIODevice::WriteOnly);
    // Resizing sets the length without writing any content. 12,000,000 bytes is above the limit of
    // 10 MiB, which is 10,485,760.
    big.resize(12 * 1000 * 1000);  // never read: refused by its size
    big.close();
    // The length is passed explicitly because the data holds zero bytes, at which a plain C string
    // would end.
    const QByteArray gif("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
    QByteArray animated("RIFF\x00\x00\x00\x00WEBPVP8X\x0a\x00\x00\x00\x02\x00\x00\x00\x0f\x00\x00\x0f\x00\x00", 30);
    for (int i = 0; i < 2; ++i) animated += QByteArray("ANMF\x10\x00\x00\x00", 8) + QByteArray(16, '\0');
    // A RIFF size leaves out the first 8 bytes. Here 30 bytes plus two frames of 24 make 78, so
    // the field must say 70.
    const quint32 riff = quint32(animated.size() - 8);
    // The size is stored lowest byte first. Only the two low bytes are written; the upper two are
    // already zero in the literal.
    animated[4] = char(riff);
    animated[5] = char(riff >> 8);

    const struct {
        const char* name;
        QString path;
        const char* message;
    } cases[] = {
        {"12 MB", big.fileName(), "Choose a photo smaller than 10 MB."},
        {"GIF", writeFile(dir, "a.gif", gif), "Choose a valid JPG, PNG or WebP photo."},
        {"text named .jpg", writeFile(dir, "notes.jpg", "just some words, not a photo"),
         "Choose a valid JPG, PNG or WebP photo."},
        {"45 MP", writeFile(dir, "wide.png", pngHeaderOnly(9000, 5000)), "Choose a still photo up to 40 megapixels."},
        {"PNG bomb", writeFile(dir, "bomb.png", pngHeaderOnly(100000, 100000)),
         "Choose a still photo up to 40 megapixels."},
        {"animated WebP", writeFile(dir, "anim.webp", animated), "Choose a still photo up to 40 megapixels."},
        {"damaged PNG", writeFile(dir, "damaged.png", pngHeaderOnly(64, 64)), "This photo could not be opened."},
    };
    // The time limit covers the whole call, so a refusal that arrives with the right message but
    // only after long work still fails.
    for (const auto& c : cases) {
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(failureOf(c.path), c.message) << c.name;
        EXPECT_LT(clock.elapsed(), 2000) << c.name << ": refused without decoding";
    }
}

TEST_F(ProfilePhotoPreparation, AcceptsAFileOfExactlyTenMebibytes) {
    QByteArray jpeg = jpegOf(rgbImage(64, 48, [](int, int) { return kBlue; }));
    // Zeros fill the file up to the limit exactly, which proves that the limit itself is still
    // accepted and that bytes after the image do no harm.
    jpeg.append(QByteArray(kMaxProfilePhotoFileBytes - jpeg.size(), '\0'));  // trailing bytes after the image
    ASSERT_EQ(jpeg.size(), kMaxProfilePhotoFileBytes);
    decoded(runTask(prepareProfilePhotoFile(writeFile(dir, "limit.jpg", jpeg))));
}

TEST_F(ProfilePhotoPreparation, TurnedCameraPhotoComesOutUprightFromItsCentre) {
    // Stored 6000 × 4000 with orientation 6 (shown turned clockwise): the
    // stored left half is the displayed top half.
    const Image stored = rgbImage(6000, 4000, [](int x, int) { return x < 3000 ? kRed : kBlue; });
    // Shown upright the photo is 4000 × 6000, so the centre square covers rows 1000 to 5000. The
    // colour border at row 3000 lands on output row 256, with red above and blue below.
    const Image square = decoded(runTask(prepareProfilePhotoFile(writeFile(dir, "turned.jpg", jpegOf(stored, 6)))));
    EXPECT_TRUE(isRed(at(square, 256, 100)));
    EXPECT_TRUE(isBlue(at(square, 256, 410)));
    // Both side edges are red just above the border. Had the orientation been ignored, the colours
    // would sit side by side and the right edge would be blue.
    EXPECT_TRUE(isRed(at(square, 5, 240)) && isRed(at(square, 506, 240)));
}

TEST_F(ProfilePhotoPreparation, ThinPhotosAreCutBeforeTheyAreScaled) {
    // Only the centre column is blue: a crop taken anywhere else, or a scale
    // of the whole strip, would not come out blue.
    const auto centreBlue = [](int centre) {
        return [centre](int x, int) { return x == centre ? kBlue : kRed; };
    };
    // With 65535 columns the middle one is (65535 - 1) / 2 = 32767. PNG is lossless, so a single
    // blue column survives.
    const QByteArray png = pngOf(rgbImage(65535, 1, centreBlue(32767)));
    // Lossy compression would smear a single blue column, so here everything from 32744 on is
    // blue. That is 8 × 4093, the edge of an 8-pixel block, a few columns left of the centre near
    // 32750.
    const QByteArray jpeg = jpegOf(rgbImage(65500, 1, [](int x, int) { return x < 32744 ? kRed : kBlue; }));
    for (const auto& [name, bytes] : {std::pair{"thin.png", png}, std::pair{"thin.jpg", jpeg}}) {
        const Image square = decoded(runTask(prepareProfilePhotoFile(writeFile(dir, name, bytes))));
        // The strip is one pixel high, so the centre square is a single pixel and opposite corners
        // of the result must have the same colour.
        EXPECT_TRUE(isBlue(at(square, 0, 0))) << name;
        EXPECT_TRUE(isBlue(at(square, 511, 511))) << name;
    }
}

// 8000 × 5000 is exactly 40,000,000 pixels, so this pins the limit as inclusive.
TEST_F(ProfilePhotoPreparation, FortyMegapixelsPass) {
    const Image large = rgbImage(8000, 5000, [](int x, int y) {
        // The divisors keep both gradients within a byte: 7999 / 40 and 4999 / 25 both give 199.
        return std::array<std::uint8_t, 3>{std::uint8_t(x / 40), std::uint8_t(y / 25), 128};
    });
    decoded(runTask(prepareProfilePhotoFile(writeFile(dir, "large.jpg", jpegOf(large, 1, 70)))));
}

}  // namespace
