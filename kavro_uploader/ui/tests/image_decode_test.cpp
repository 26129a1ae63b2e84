// What a view keeps of an image never grows with the source: thumbnails are
// 420 wide and cut to a band of bounded height, previews fit a bounded box.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include "kavro_uploader/ui/images/image_decode.h"
#include "kavro_uploader/ui/tests/test_images.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::flatJpeg;
using kavro::test::flatPng;

namespace {

// Decodes PNG and JPEG bytes built in memory and compares the size that comes back with a table,
// then checks which rows of a tall source survive, which input yields nothing, and which paths are
// read from disk at all. Each table row pairs a source size and a box with the exact size to be
// kept, and runs as a test of its own named after the row. Refusals are checked only as an empty
// result, so no test depends on a reason being reported.
struct BoxCase {
    const char* name;
    int width;
    int height;
    ImageBox box;
    int keptWidth;
    int keptHeight;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.name; }

class DecodeInBox : public ::testing::TestWithParam<BoxCase> {};

TEST_P(DecodeInBox, KeepsAtMostTheBox) {
    const BoxCase& c = GetParam();
    for (const QByteArray& bytes : {flatPng(c.width, c.height), flatJpeg(c.width, c.height)}) {
        const std::optional<QImage> image = decodeImageInBox(bytes, c.box);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width(), c.keptWidth);
        EXPECT_EQ(image->height(), c.keptHeight);
        EXPECT_LE(qint64(image->width()) * image->height(), qint64(c.box.width) * c.box.height);
    }
}

// Worked sizes: 12000 × 20 scales by 420/12000, so 20 becomes 0.7 and is kept as one row, not
// none. 5000 × 1000 scales by 2048/5000 and 409.6 rounds to 410; 420 × 12000 scales by 2048/12000
// and 71.68 rounds to 72.
INSTANTIATE_TEST_SUITE_P(
    Boxes, DecodeInBox,
    ::testing::Values(BoxCase{"LandscapeThumbnail", 2000, 1000, ImageBox::thumbnail(), 420, 210},
                      BoxCase{"SmallIsNotEnlarged", 100, 50, ImageBox::thumbnail(), 100, 50},
                      // 420 × 12,000: the kept thumbnail is cut to its centred band.
                      BoxCase{"TallSliverThumbnail", 420, 12000, ImageBox::thumbnail(), 420, 1260},
                      BoxCase{"NarrowSliverThumbnail", 40, 12000, ImageBox::thumbnail(), 40, 1260},
                      BoxCase{"WideSliverThumbnail", 12000, 20, ImageBox::thumbnail(), 420, 1},
                      BoxCase{"PreviewFitsWhole", 5000, 1000, ImageBox::preview(), 2048, 410},
                      BoxCase{"TallPreviewFitsWhole", 420, 12000, ImageBox::preview(), 72, 2048},
                      BoxCase{"IconFits", 300, 600, ImageBox::icon(64), 32, 64}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeInBoxBand, TheKeptBandIsTheSourcesMiddle) {
    // Thirds of red, green and blue: a band cut from the middle is all green.
    const auto bands = kavro::test::rgbImage(420, 9000, [](int, int y) {
        return y < 3000 ? QColor(Qt::red) : y < 6000 ? QColor(Qt::green) : QColor(Qt::blue);
    });
    // PNG is lossless, so the colours below can be compared exactly. The source is already 420
    // wide and isn't scaled: the centred 1260 rows start at (9000 - 1260) / 2 = 3870 and end at
    // 5129, inside the green third.
    const std::optional<QImage> image = decodeImageInBox(kavro::test::toBytes(encodePng(bands)), ImageBox::thumbnail());
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->height(), 1260);
    for (int y : {0, 630, 1259}) EXPECT_EQ(image->pixelColor(200, y), QColor(Qt::green)) << y;
}

TEST(DecodeInBoxRefusals, NonImagesAndOtherFormatsGiveNone) {
    EXPECT_FALSE(decodeImageInBox(QByteArray("not an image at all"), ImageBox::thumbnail()));
    EXPECT_FALSE(decodeImageInBox(QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 19), ImageBox::thumbnail()));
    // The first third still begins like a JPEG, so this must fail on the missing data and not on
    // the signature.
    QByteArray cut = flatJpeg(64, 64);
    cut.truncate(cut.size() / 3);
    EXPECT_FALSE(decodeImageInBox(cut, ImageBox::thumbnail()));
    // Beyond the decoders' side limit: refused before anything is allocated.
    EXPECT_FALSE(decodeImageInBox(flatPng(1, 60000), ImageBox::thumbnail()));
    // The bytes are a valid image here; the box without width is what gets refused.
    EXPECT_FALSE(decodeImageInBox(flatPng(10, 10), ImageBox{0, 10, false}));
}

TEST(ReadRegularFile, OnlyRegularFilesWithinTheLimit) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.jpg"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("0123456789");
    out.close();
    // The limit is inclusive: ten bytes pass at 10 and are refused whole at 9, not cut short.
    EXPECT_EQ(readRegularFile(file, 10), QByteArray("0123456789"));
    EXPECT_FALSE(readRegularFile(file, 9));
    const QString link = dir.filePath(QStringLiteral("link.jpg"));
    // The target was read above under the same limit, so only its being a link can cause the
    // refusal.
    ASSERT_EQ(::symlink(QFile::encodeName(file).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_FALSE(readRegularFile(link, 10));
    const QString fifo = dir.filePath(QStringLiteral("fifo.jpg"));
    // Nothing opens the writing end, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_FALSE(readRegularFile(fifo, 10));  // refused without blocking
    EXPECT_FALSE(readRegularFile(dir.path(), 10));
}

}  // namespace
