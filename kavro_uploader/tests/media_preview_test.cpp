// Preview and conversion JPEGs through the real helper and tools: embedded
// previews, Canon orientation, the conversion chain, sizes, videos and the
// Quick Look fallback; no temporary file or folder may stay behind.
#include "kavro_uploader/tests/media_test_support.h"

#include "image_limits/jpeg_markers.h"
#include "kavro_media/bounded_image.h"
#include "kavro_uploader/backend.h"

namespace kavro::test {
namespace {

// Lends the bytes without copying them, so the array has to outlive the use. A call such as
// view(read(file)) works because the temporary lives to the end of the full expression.
std::span<const std::uint8_t> view(const QByteArray& b) {
    return {reinterpret_cast<const std::uint8_t*>(b.constData()), std::size_t(b.size())};
}

// Zero width and height mean that decoding failed, so a size check also catches a broken JPEG.
struct Decoded {
    int width = 0;
    int height = 0;
    std::optional<int> orientation;
};

// The sizes are those of the picture as shown, orientation applied: 2000 × 1000 pixels tagged 6
// come out 1000 wide. The tag itself is read separately from the EXIF data.
Decoded decode(const QByteArray& jpeg) {
    const std::optional<Image> image = decodeBoundedImage(view(jpeg));
    if (!image) return {};
    return {image->width(), image->height(), readJpegExif(view(jpeg)).orientation()};
}

// RAW-like bytes: a TIFF header, filler, then each JPEG separated by filler.
QByteArray rawWith(const std::vector<QByteArray>& jpegs, QByteArray head = QByteArray("II*\0\x08\0\0\0", 8)) {
    // The head, which must not be longer than 4096 bytes, is filled up to that size. The first
    // JPEG starts at offset 4096 and a second one 1024 bytes after the first ends. JPEG markers
    // begin with 0xFF, so neither filler byte can be taken for one.
    QByteArray raw = head + QByteArray(4096 - head.size(), '\x11');
    for (const QByteArray& jpeg : jpegs) raw += jpeg + QByteArray(1024, '\x22');
    return raw;
}

// The start of a CR3 file whose CMT1 block holds `orientation`.
QByteArray cr3Head(int orientation) {
    QByteArray b;
    // Writes a big-endian size, the four-letter type and the payload. The size is not worked out
    // here: the caller passes 8 plus the payload length, 16 for the first box and 34 for the
    // second, which goes out as 00 00 00 22.
    auto box = [&b](std::uint32_t size, const char* type, const QByteArray& payload) {
        for (int i = 3; i >= 0; --i) b.append(char(size >> (8 * i)));
        b.append(type, 4);
        b.append(payload);
    };
    box(16, "ftyp", QByteArray("crx \0\0\0\1", 8));
    // The length is given because the literal contains zero bytes that would otherwise end it. Its
    // 19 bytes stop just before the orientation's low byte; that byte and six zeros make up the 26
    // counted below.
    const QByteArray tiff("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19);
    box(8 + 26, "CMT1", tiff + char(orientation) + QByteArray(6, '\0'));
    return b;
}

class MediaPreviewTest : public MediaFixture {
protected:
    // Runs the static entry point to completion, so these tests need no signed-in client. An empty
    // result means that no preview was made.
    std::optional<PreparedMediaPreview> preview(const QString& file, UploadCategory c = UploadCategory::rawPhotos) {
        return runTask(CreatorBackend::createMediaPreview(file, c));
    }
    // Takes the files of this one result off the list of leftovers and expects nothing else.
    // Results of earlier runs are not excused, so a test that makes several deletes each before
    // the next.
    void expectNothingLeftBut(const std::optional<PreparedMediaPreview>& made) {
        QStringList left = leftovers();
        if (made) {
            left.removeAll(QFileInfo(made->previewFile).fileName());
            if (made->conversionFile) left.removeAll(QFileInfo(*made->conversionFile).fileName());
        }
        EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
    }
};

TEST_F(MediaPreviewTest, LargestUsableEmbeddedJpegIsTheSource) {
    const QByteArray large = jpegOf(1600, 1200);
    // The smaller JPEG comes first in the file, so choosing by position instead of size would
    // fail.
    const auto made = preview(write(QStringLiteral("shot.NEF"), rawWith({jpegOf(640, 480), large})));
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->conversionFile);
    EXPECT_EQ(read(*made->conversionFile), large) << "the embedded JPEG itself is the conversion";
    const Decoded p = decode(read(made->previewFile));
    EXPECT_EQ(p.width, 1600);
    EXPECT_EQ(p.height, 1200);
    EXPECT_TRUE(QFileInfo(made->previewFile).fileName().startsWith(QLatin1String("kavro-preview-")));
    EXPECT_TRUE(QFileInfo(*made->conversionFile).fileName().startsWith(QLatin1String("kavro-conversion-")));
    expectNothingLeftBut(made);
}

TEST_F(MediaPreviewTest, CanonOrientationGoesIntoTheConversionAndOneIntoThePreview) {
    const QByteArray embedded = jpegOf(2000, 1000);
    const auto made = preview(write(QStringLiteral("IMG_0001.CR3"), rawWith({embedded}, cr3Head(6))));
    ASSERT_TRUE(made && made->conversionFile);
    const Decoded conversion = decode(read(*made->conversionFile));
    EXPECT_EQ(readJpegExif(view(read(*made->conversionFile))).orientation(), 6);
    EXPECT_EQ(conversion.width, 1000) << "shown upright";
    // The embedded JPEG turns from 2000 × 1000 to 1000 × 2000 and is scaled by 0.8 to fit 1600.
    // Its pixels are then upright, so the tag has to be 1; a 6 would have viewers turn it again.
    const Decoded p = decode(read(made->previewFile));
    EXPECT_EQ(p.orientation, 1);
    EXPECT_EQ(p.width, 800);
    EXPECT_EQ(p.height, 1600);
    expectNothingLeftBut(made);
}

// The start of another make's RAW file: ifd0 (little-endian) holding only
// `orientation`, behind the maker's four opening bytes.
QByteArray tiffHead(const char* opening, int orientation) {
    // This layout is little-endian, so the orientation's low byte comes first and zeros follow,
    // the reverse of cr3Head(). The opening's length is fixed at 4 because some of the openings
    // contain a zero byte.
    return QByteArray(opening, 4) + QByteArray("\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 14) +
           char(orientation) + QByteArray(7, '\0');
}

// Other makes' previews came out sideways when the camera was turned.
TEST_F(MediaPreviewTest, OtherMakesOrientationGoesIntoTheConversionToo) {
    const QByteArray embedded = jpegOf(2000, 1000);
    for (const auto& [name, opening] : {std::pair{"DSC_0001.NEF", "II*\0"}, std::pair{"P100.RW2", "IIU\0"},
                                        std::pair{"P200.ORF", "IIRO"}}) {
        SCOPED_TRACE(name);
        const auto made = preview(write(QString::fromLatin1(name), rawWith({embedded}, tiffHead(opening, 6))));
        ASSERT_TRUE(made && made->conversionFile);
        EXPECT_EQ(readJpegExif(view(read(*made->conversionFile))).orientation(), 6);
        const Decoded p = decode(read(made->previewFile));
        EXPECT_EQ(p.width, 800);
        EXPECT_EQ(p.height, 1600);
        expectNothingLeftBut(made);
        QFile::remove(made->previewFile);
        QFile::remove(*made->conversionFile);
    }
}

// A camera stores the display preview the way it stores the raw image, here
// portrait-shaped, and ifd0 says to turn both a quarter: the preview comes
// out the way LibRaw develops the same file without it, landscape.
TEST_F(MediaPreviewTest, DngPreviewIsTurnedLikeItsRawImageWhateverItsShape) {
    const QByteArray sideways = jpegOf(1000, 1500);
    const auto made = preview(write(QStringLiteral("turned.dng"), dngWithPreviewOf(32, 48, sideways, 1000, 1500, 6)));
    ASSERT_TRUE(made && made->conversionFile);
    const Decoded conversion = decode(read(*made->conversionFile));
    EXPECT_EQ(conversion.width, 1500);
    EXPECT_EQ(conversion.height, 1000);
    const Decoded p = decode(read(made->previewFile));
    EXPECT_EQ(p.width, 1500);
    EXPECT_EQ(p.height, 1000);
    expectNothingLeftBut(made);
    QFile::remove(made->previewFile);
    QFile::remove(*made->conversionFile);

    const auto developed = preview(write(QStringLiteral("developed.dng"), dngWithThumbnailOf(32, 48, 6)));
    ASSERT_TRUE(developed && developed->conversionFile);
    const Decoded d = decode(read(*developed->conversionFile));
    // Only the shape is compared: 32 × 48 turned a quarter has to be wider than high, like the
    // preview above.
    EXPECT_GT(d.width, d.height);
    expectNothingLeftBut(developed);
}

TEST_F(MediaPreviewTest, SmallEmbeddedPreviewFallsBackToConversionAndNothingStaysWhenAllFail) {
    // 640 × 480 is too small to be used, and the bytes around it are filler, so development has no
    // raw image to work on either.
    const auto made = preview(write(QStringLiteral("small.nef"), rawWith({jpegOf(640, 480)})));
    EXPECT_FALSE(made);
    expectNothingLeftBut(std::nullopt);
}

TEST_F(MediaPreviewTest, RawWithoutEmbeddedPreviewIsDevelopedByLibRaw) {
    const auto made = preview(write(QStringLiteral("photo.dng"), dngOf(64, 48)));
    ASSERT_TRUE(made && made->conversionFile);
    // ffmpeg's scale filter fits the development into 4096 px, enlarging it.
    EXPECT_EQ(decode(read(*made->conversionFile)).width, 4096);
    EXPECT_EQ(decode(read(*made->conversionFile)).height, 3072);
    // Both limits show here: 64 × 48 grows 64 times to 4096 × 3072, while the preview is held to
    // 1600.
    EXPECT_EQ(decode(read(made->previewFile)).width, 1600);
    expectNothingLeftBut(made);
}

// Cameras put a small thumbnail in ifd0; reading it instead of developing
// the raw image gave a 16 × 12 conversion. The development is upright.
TEST_F(MediaPreviewTest, DngWithOnlyAThumbnailIsDevelopedUprightNotThumbnailed) {
    const auto made = preview(write(QStringLiteral("thumb.dng"), dngWithThumbnailOf(64, 48, 6)));
    ASSERT_TRUE(made && made->conversionFile);
    const Decoded conversion = decode(read(*made->conversionFile));
    // A quarter turn makes 64 × 48 into 48 × 64, which grows 64 times to 3072 × 4096.
    EXPECT_EQ(conversion.width, 3072);
    EXPECT_EQ(conversion.height, 4096);
    expectNothingLeftBut(made);
}

TEST_F(MediaPreviewTest, PreviewSizesAndWhichSourcesGetAConversion) {
    struct Case {
        const char* name;
        QByteArray bytes;
        int width, height;
        bool conversion;
    };
    // The longer side is limited to 1600: keep.png sits on the limit and stays as it is, while
    // wide.png is scaled by 1600/1601, which makes its height 1199.25, stored as 1199. The small
    // JPEGs are not enlarged, and turned.jpeg is measured after its quarter turn. JPEG sources get
    // no conversion file, the PNGs do.
    const Case cases[] = {
        {"keep.png", pngOf(1600, 1200), 1600, 1200, true},
        {"wide.png", pngOf(1601, 1200), 1600, 1199, true},
        {"tall.png", pngOf(1200, 1601), 1199, 1600, true},
        {"photo.jpg", jpegOf(1200, 900), 1200, 900, false},
        {"turned.jpeg", jpegOf(1000, 500, 6), 500, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = preview(write(QString::fromLatin1(c.name), c.bytes));
        ASSERT_TRUE(made);
        const Decoded p = decode(read(made->previewFile));
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(made->conversionFile.has_value(), c.conversion);
        expectNothingLeftBut(made);
        // The next pass excuses only its own files, so these have to go first.
        QFile::remove(made->previewFile);
        if (made->conversionFile) QFile::remove(*made->conversionFile);
    }
}

TEST_F(MediaPreviewTest, HeifPhotosAreConverted) {
    const auto made = preview(write(QStringLiteral("phone.heic"), heicOf(256, 192)));
    ASSERT_TRUE(made && made->conversionFile);
    // A 256 × 192 photo keeps its width, unlike the video frames below, which are enlarged to
    // 1600.
    EXPECT_EQ(decode(read(made->previewFile)).width, 256);
    expectNothingLeftBut(made);
}

TEST_F(MediaPreviewTest, VideosGetAFramePreviewWithoutConversion) {
    const QString clip = path(QStringLiteral("clip.mov"));
    // One second at ten frames a second leaves frames well past 0.2 s, so the seek finds one here.
    ffmpegMake({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc=size=320x240:rate=10:duration=1"), QStringLiteral("-pix_fmt"),
                QStringLiteral("yuv420p"), clip});
    const auto made = preview(clip, UploadCategory::rawVideos);
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->conversionFile);
    EXPECT_TRUE(QFileInfo(made->previewFile).fileName().startsWith(QLatin1String("kavro-video-preview-")));
    const Decoded frame = decode(read(made->previewFile));
    EXPECT_EQ(frame.width, 1600) << "fitted into 1600 px by ffmpeg's scale filter";
    EXPECT_EQ(frame.height, 1200);
    expectNothingLeftBut(made);
}

// ffmpeg finds no frame 0.2 s into a 0.1 s clip and ends well without
// writing one; the preview then comes from the first frame.
TEST_F(MediaPreviewTest, ClipShorterThanTheSeekGetsItsFirstFrame) {
    const QString clip = path(QStringLiteral("short.mp4"));
    // Ten frames a second for 0.1 s gives a single frame, at time 0.
    ffmpegMake({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc=size=320x240:rate=10:duration=0.1"), QStringLiteral("-pix_fmt"),
                QStringLiteral("yuv420p"), clip});
    const auto made = preview(clip, UploadCategory::rawVideos);
    ASSERT_TRUE(made);
    EXPECT_EQ(decode(read(made->previewFile)).width, 1600);
    expectNothingLeftBut(made);
}

TEST_F(MediaPreviewTest, OtherCategoriesRunNothing) {
    useContents(files.path());  // no helper: any decoder run would fail
    for (UploadCategory c : {UploadCategory::instagram, UploadCategory::fullQuality, UploadCategory::preview}) {
        EXPECT_FALSE(preview(write(QStringLiteral("a.png"), pngOf(32, 32)), c));
    }
    expectNothingLeftBut(std::nullopt);
}

TEST_F(MediaPreviewTest, WithoutFfmpegVideosFallBackToQuickLook) {
    // Builds a contents folder with just the helper, sandbox-exec, qlmanage and the codec library.
    // Leaving ffmpeg out is what forces the fallback.
    QTemporaryDir app;
    const QString contents = app.path() + QStringLiteral("/Contents");
    QDir().mkpath(contents + QStringLiteral("/Helpers"));
    QDir().mkpath(contents + QStringLiteral("/Resources/native_tools"));
    for (const char* f : {"Helpers/kavro_media_sandbox", "Helpers/sandbox-exec", "Resources/native_tools/qlmanage",
                          "Resources/native_tools/libkavro_image_codecs.so"}) {
        const QString rel = QString::fromLatin1(f);
        // QFile::copy() does not create folders, hence the mkpath() calls above. A failed copy
        // ends the test, since the preview could then fail for the wrong reason.
        ASSERT_TRUE(QFile::copy(builtContents() + QLatin1Char('/') + rel, contents + QLatin1Char('/') + rel));
    }
    const QString clip = path(QStringLiteral("clip.mp4"));
    ffmpegMake({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc=size=2000x1000:rate=5:duration=1"), QStringLiteral("-pix_fmt"),
                QStringLiteral("yuv420p"), clip});
    // The switch comes after the clip has been made; from here on previews run with only the
    // copied files.
    useContents(contents);
    const auto made = preview(clip, UploadCategory::rawVideos);
    ASSERT_TRUE(made);
    const Decoded p = decode(read(made->previewFile));
    EXPECT_EQ(p.width, 1600);
    EXPECT_EQ(p.height, 800);
    expectNothingLeftBut(made);

    // Bytes that are no video give no result and leave nothing behind. The check below still
    // passes made, because the first preview's file is still there.
    EXPECT_FALSE(preview(write(QStringLiteral("noise.mov"), QByteArray(8192, 'x')), UploadCategory::rawVideos));
    expectNothingLeftBut(made);
}

}  // namespace
}  // namespace kavro::test
