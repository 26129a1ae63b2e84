// The previews the service makes of uploaded Signature Edits, read back as
// the app reads them: through the manifest's preview id and its address.
#include "kavro_uploader/tests/upload_test_support.h"

#include <QNetworkAccessManager>

#include "image_limits/decoder.h"
#include "kavro_media/media_http.h"
#include "kavro_uploader/tests/media_test_support.h"

using namespace kavro;
using kavro::test::runTask;

namespace {

class ServicePreviewTest : public kavro::test::UploadFixture {
protected:
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = files.path() + QLatin1Char('/') + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // The listing once the service's checks (previews included) are done.
    std::vector<DesktopDownloadFile> listed() {
        standin.control("uploads/scan-clock", {{"advanceMs", 0}});
        return runTask(backend->projectFiles(project.id));
    }

    // The image behind the file's thumbnail address, decoded.
    std::optional<Image> thumbnailOf(const DesktopDownloadFile& file) {
        const std::optional<QUrl> url = runTask(backend->projectFileThumbnailUrl(file, project.id));
        if (!url) return std::nullopt;
        QNetworkAccessManager network;
        const MediaResponse response = runTask(boundedMediaRequest(network, *url, 64 << 20, {}, config));
        if (response.statusCode != 200) return std::nullopt;
        const Bytes bytes(reinterpret_cast<const std::uint8_t*>(response.body.constData()),
                          std::size_t(response.body.size()));
        auto decoder = findDecoderForData(bytes);
        if (!decoder || decoder->format() != ImageFormat::jpeg || !decoder->startDecode(bytes)) return std::nullopt;
        return decoder->decodeFrame(0);
    }
};

TEST_F(ServicePreviewTest, FinishedPhotosGetAnUprightPreviewOfAtMost1600PixelsAndOriginalsNone) {
    struct Case {
        QString name;
        QByteArray bytes;
        UploadCategory category;
        int width, height;  // of the preview; 0: none made
    };
    const std::vector<Case> cases = {
        {QStringLiteral("wide.jpg"), test::jpegOf(4000, 3000), UploadCategory::fullQuality, 1600, 1200},
        // Stored 2400 × 1800 with the camera turned: shown 1800 × 2400.
        {QStringLiteral("turned.JPG"), test::jpegOf(2400, 1800, 6), UploadCategory::instagram, 1200, 1600},
        {QStringLiteral("flat.png"), test::pngOf(2000, 1000), UploadCategory::facebook, 1600, 800},
        {QStringLiteral("small.jpg"), test::jpegOf(800, 600), UploadCategory::status, 800, 600},
        {QStringLiteral("notes.jpg"), QByteArray("plain words, not a picture"), UploadCategory::fullQuality, 0, 0},
        // RAW photos get their previews from the app.
        {QStringLiteral("original.jpg"), test::jpegOf(2000, 1500), UploadCategory::rawPhotos, 0, 0},
    };
    for (const Case& c : cases) upload(write(c.name, c.bytes), c.category);

    const std::vector<DesktopDownloadFile> files = listed();
    ASSERT_EQ(files.size(), cases.size()) << "previews travel with their original, never listed alone";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const auto file = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.name == c.name; });
        ASSERT_NE(file, files.end());
        EXPECT_EQ(file->previewFileId.isEmpty(), c.width == 0);
        if (c.width == 0) continue;
        const std::optional<Image> preview = thumbnailOf(*file);
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->width(), c.width);
        EXPECT_EQ(preview->height(), c.height);
        EXPECT_EQ(preview->exif.uprightOrientation(), 1);
    }
}

TEST_F(ServicePreviewTest, AnEditStaysInGpuProcessingUntilItsPreviewIsMade) {
    const QString batch = runTask(backend->beginProjectUpload(project.id)).value();
    standin.control("uploads/scan-clock", {{"hold", true}});
    runTask(backend->uploadFile(batch, UploadCategory::fullQuality, write(QStringLiteral("edit.jpg"), test::jpegOf(3000, 2000)),
                                [](double) {}, project));
    // Moving the clock past the checks waits for the preview, so the edit
    // is listed with it the moment it is ready.
    standin.control("uploads/scan-clock", {{"advanceMs", 5000}});
    const auto scans = runTask(backend->uploadScanStatus(project.id));
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].value("state", ""), "ready");
    const auto files = runTask(backend->projectFiles(project.id));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].previewFileId.isEmpty());
}

}  // namespace
