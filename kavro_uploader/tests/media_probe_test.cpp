// The per-file decode probe through the real helper, sandbox launcher,
// bundled decoders and image-tool stand-ins, on real and broken media.
#include "kavro_uploader/tests/media_test_support.h"

#include "kavro_uploader/backend.h"
#include "kavro_uploader/libraw_admission.h"

namespace kavro::test {
namespace {

// Each constant is the full text a blocked file gets, and the three differ, so that an expectation
// also proves which check refused the file: RAW, video or still image.
const QString kRaw = QStringLiteral("Blocked: the camera RAW data is invalid or unsupported.");
const QString kMedia = QStringLiteral("Blocked: the file could not be decoded as real media.");
const QString kImage = QStringLiteral("Blocked: the file could not be decoded as a real image.");

using MediaProbeTest = MediaFixture;

// Runs the check to its end and hands back its verdict: nullopt lets the file through, a text is
// the reason for blocking it. A raised error is not turned into a verdict but passes out to the
// test.
std::optional<QString> probe(const QString& file, UploadCategory category) {
    return runTask(CreatorBackend::verifyMediaCanBeDecoded(file, category));
}

TEST_F(MediaProbeTest, ImagesMustReallyDecode) {
    const QByteArray jpeg = jpegOf(320, 240);
    const QByteArray png = pngOf(320, 240);
    const QByteArray heic = heicOf(128, 96);
    ffmpegMake({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc=size=320x240"), QStringLiteral("-frames:v"), QStringLiteral("1"),
                path(QStringLiteral("made.webp"))});
    const QByteArray webp = read(path(QStringLiteral("made.webp")));
    ASSERT_FALSE(heic.isEmpty());
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<QString> expected;
    };
    // Each cut file keeps the first half of a good one, so its opening signature is intact and
    // only real decoding can find the loss. Photo.JPEG covers the long extension in mixed case.
    const Case cases[] = {
        {"good.jpg", jpeg, std::nullopt},           {"cut.jpg", jpeg.left(jpeg.size() / 2), kImage},
        {"good.png", png, std::nullopt},            {"cut.png", png.left(png.size() / 2), kImage},
        {"good.webp", webp, std::nullopt},          {"cut.webp", webp.left(webp.size() / 2), kImage},
        {"good.heic", heic, std::nullopt},          {"cut.heic", heic.left(heic.size() / 2), kImage},
        {"Photo.JPEG", jpeg, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe(write(QString::fromLatin1(c.name), c.bytes), UploadCategory::fullQuality), c.expected);
    }
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
}

TEST_F(MediaProbeTest, RawFilesMustDevelopWithLibRawInAnyCategory) {
    const QString good = write(QStringLiteral("photo.DNG"), dngOf(64, 64));
    EXPECT_EQ(probe(good, UploadCategory::instagram), std::nullopt);
    EXPECT_EQ(probe(good, UploadCategory::rawPhotos), std::nullopt);
    // Keeps at most the first 200 bytes of the good file and fills up with 4096 bytes of 0x5a, so
    // the file still begins like a DNG.
    QByteArray garbage = dngOf(64, 64).left(200);
    garbage += QByteArray(4096, '\x5a');
    EXPECT_EQ(probe(write(QStringLiteral("broken.dng"), garbage), UploadCategory::rawPhotos), kRaw);
    // The name decides which check runs: JPEG bytes called .CR2 get the RAW message even in the
    // video category, where a refused clip would get kMedia.
    EXPECT_EQ(probe(write(QStringLiteral("fake.CR2"), jpegOf(64, 64)), UploadCategory::rawVideos), kRaw);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
}

// dcraw_emu reports image data that ends early inside the file as "data
// corrupted" and still writes a TIFF with status 0: that is no development.
TEST_F(MediaProbeTest, RawWhoseImageDataIsCutShortIsBlocked) {
    // 64 * 48 / 8 is 384, one bit per pixel; the second file differs only in passing 20 there.
    EXPECT_EQ(probe(write(QStringLiteral("whole.dng"), losslessDngOf(64, 48, 64 * 48 / 8)), UploadCategory::rawPhotos),
              std::nullopt);
    EXPECT_EQ(probe(write(QStringLiteral("cut.dng"), losslessDngOf(64, 48, 20)), UploadCategory::rawPhotos), kRaw);
    EXPECT_TRUE(libRawReportedDamage(QStringLiteral("media-0.nef: Unexpected end of file\n")));
    EXPECT_FALSE(libRawReportedDamage(QStringLiteral("media-0.nef: some other remark\n")));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
}

TEST_F(MediaProbeTest, RawVideosMustYieldAFrame) {
    const QString clip = path(QStringLiteral("clip.mp4"));
    ffmpegMake({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc=size=160x120:rate=10:duration=1"), QStringLiteral("-pix_fmt"),
                QStringLiteral("yuv420p"), clip});
    EXPECT_EQ(probe(clip, UploadCategory::rawVideos), std::nullopt);
    const QString broken = write(QStringLiteral("broken.mp4"), destroyVideoData(read(clip)));
    EXPECT_EQ(probe(broken, UploadCategory::rawVideos), kMedia);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
}

TEST_F(MediaProbeTest, TiffHeaderTest) {
    // The length is given because the literals hold zero bytes, at which a plain C string would
    // end.
    EXPECT_TRUE(startsWithTiffHeader(QByteArrayView("II*\0\0\0\0\0", 8)));
    EXPECT_TRUE(startsWithTiffHeader(QByteArrayView("MM\0*\0\0\0\0", 8)));
    EXPECT_FALSE(startsWithTiffHeader(QByteArrayView("II*\0\0\0\0", 7))) << "shorter than 8 bytes";
    // 42 is stored as 2A 00 after II and as 00 2A after MM; each mark is accepted only with its
    // own order.
    EXPECT_FALSE(startsWithTiffHeader(QByteArrayView("II\0*\0\0\0\0", 8))) << "II with big-endian magic";
    EXPECT_FALSE(startsWithTiffHeader(QByteArrayView("MM*\0\0\0\0\0", 8)));
    EXPECT_TRUE(isRawExtension(QStringLiteral(".CR2")));
    EXPECT_EQ(rawExtensions().size(), 28);
}

// The decoder run of the RAW check is injected: a result that is not a TIFF,
// a failed run and a raised error all leave no scratch folder behind.
QCoro::Task<MediaProcessResult> writesShortTiff(QString, QStringList args, QStringList, QStringList) {
    QFile f(args[5]);
    f.open(QIODevice::WriteOnly);
    f.write("II*\0", 4);
    co_return MediaProcessResult{1, 0, {}, {}};
}
QCoro::Task<MediaProcessResult> timesOut(QString, QStringList, QStringList, QStringList) {
    throw MediaTimeoutError(kMediaTooSlowMessage, std::chrono::milliseconds(45000));
    // Never reached, but a function is a coroutine only if its body holds a co_ keyword. Without
    // this line the error would be thrown by the call itself rather than out of the awaited task.
    co_return MediaProcessResult{};
}

TEST_F(MediaProbeTest, RawCheckScratchFolderIsGoneOnEveryPath) {
    // Neither the RAW bytes nor the decoder path need to be real, as the injected functions never
    // read the one or start the other.
    const QString raw = write(QStringLiteral("a.nef"), QByteArray(64, 'x'));
    EXPECT_FALSE(runTask(checkLibRawFile(raw, QStringLiteral("/x/dcraw_emu"), writesShortTiff)));
    EXPECT_THROW(runTask(checkLibRawFile(raw, QStringLiteral("/x/dcraw_emu"), timesOut)), MediaTimeoutError);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
}

// An app folder of real copies with only some of the tools.
class PartialAppFolder : public MediaFixture {
protected:
    // Copies the helper, the launcher and the codec library every time, so a test chooses only
    // which decoders are there. The configuration is switched to the folder last, once it is
    // filled.
    void build(const QStringList& tools) {
        ASSERT_TRUE(app.isValid());
        const QString contents = app.path() + QStringLiteral("/Contents");
        QDir().mkpath(contents + QStringLiteral("/Helpers"));
        QDir().mkpath(contents + QStringLiteral("/Resources/native_tools"));
        for (const char* helper : {"kavro_media_sandbox", "sandbox-exec"}) {
            const QString name = QString::fromLatin1(helper);
            ASSERT_TRUE(QFile::copy(builtContents() + QStringLiteral("/Helpers/") + name,
                                    contents + QStringLiteral("/Helpers/") + name));
        }
        for (const QString& tool : tools + QStringList{QStringLiteral("libkavro_image_codecs.so")}) {
            ASSERT_TRUE(QFile::copy(builtContents() + QStringLiteral("/Resources/native_tools/") + tool,
                                    contents + QStringLiteral("/Resources/native_tools/") + tool));
        }
        useContents(contents);
    }
    QTemporaryDir app;
};

// The .cr2 holds plain JPEG data and passes here, while the same content is refused when LibRaw is
// present (fake.CR2 above): the fallback accepts whatever sips can read.
TEST_F(PartialAppFolder, WithoutLibRawARawFileTakesTheSipsFormatQuery) {
    build({QStringLiteral("sips"), QStringLiteral("ffmpeg")});
    EXPECT_EQ(CreatorBackend::_libRawExecutable(), std::nullopt);
    // The stand-in decodes what it can read; garbage fails.
    EXPECT_EQ(probe(write(QStringLiteral("photo.cr2"), jpegOf(64, 64)), UploadCategory::rawPhotos), std::nullopt);
    EXPECT_EQ(probe(write(QStringLiteral("photo.nef"), QByteArray(4096, 'x')), UploadCategory::rawPhotos), kRaw);
}

TEST_F(PartialAppFolder, WithoutFfmpegAVideoPassesUnprobed) {
    build({QStringLiteral("sips")});
    EXPECT_EQ(runTask(CreatorBackend::_ffmpegExecutable()), std::nullopt);
    // 4096 letters are no video, so nullopt shows that nothing tried to decode the file.
    EXPECT_EQ(probe(write(QStringLiteral("clip.mov"), QByteArray(4096, 'x')), UploadCategory::rawVideos), std::nullopt);
}

TEST_F(PartialAppFolder, WithoutTheHelperTheProbeFails) {
    // Points the app at a folder without Helpers, skipping build(). The missing helper must
    // surface as an error and not as a verdict on the file, because the file itself is fine.
    useContents(files.path());
    try {
        probe(write(QStringLiteral("a.jpg"), jpegOf(16, 16)), UploadCategory::fullQuality);
        FAIL() << "expected an error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.message(), kHelperMissingMessage);
    }
    EXPECT_TRUE(leftovers().isEmpty());
}

}  // namespace
}  // namespace kavro::test
