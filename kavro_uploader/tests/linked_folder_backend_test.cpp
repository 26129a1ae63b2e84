// Linked MEGA folders through the backend client: the workspace lists them,
// screens get local image files, downloads land at their destination, and
// sign-out stops what is running. The stand-in serves a folder written by
// the test (--linked-folder) and links it to the demo accounts (--demo).
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "image_limits/jpeg_encoder.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/media_process.h"
#include "standin/tests/mega_folder_writer.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"
#include "testsupport/files.h"

namespace kavro {
using kavro::test::fileBytes;

namespace {

using kavro::test::MegaFileOptions;
using kavro::test::MegaFolderWriter;
using kavro::test::runTask;
using kavro::test::waitUntil;

// The bytes count from 0 to 250 and start over. A 48-pixel row is 144 bytes, not a multiple of
// 251, so the second row starts at 144 and rows differ. The returned QByteArray copies the bytes,
// because the encoder's buffer ends with this function.
QByteArray jpeg(int w, int h) {
    Image image;
    image.frames.push_back(Frame::make(w, h, 3));
    for (std::size_t i = 0; i < image.frame().pixels.size(); ++i) image.frame().pixels[i] = std::uint8_t(i % 251);
    const auto bytes = encodeJpeg(image, 80);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// Gives contents that need no real video: 0, 32, 65, 98 and so on, cut to the low eight bits and
// repeating every 1024 bytes. For the 16 MiB video the product passes 2^31, so the index has to
// stay a 64-bit qsizetype.
QByteArray pattern(qsizetype size) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131) >> 2);
    return out;
}

// The folder exists before the stand-in starts, which serves it from the start.
struct LinkedFolder {
    // Declared before writer, whose initializer asks for this folder's path.
    QTemporaryDir dir;
    MegaFolderWriter writer{dir.path(), QStringLiteral("Garden Party")};
    QByteArray thumbnail = jpeg(48, 32);
    QByteArray video = pattern(16 * 1024 * 1024);
    QByteArray photo = jpeg(300, 200);
    QString videoHandle, photoHandle;

    // The member initializers have made the contents by now. Only the video gets a thumbnail; the
    // photo's preview is later compared with the full photo.
    LinkedFolder() {
        const QString root = writer.rootHandle();
        videoHandle = writer.addFile(root, QStringLiteral("dance.mov"), video, MegaFileOptions::withThumbnail(thumbnail));
        photoHandle = writer.addFile(root, QStringLiteral("toast.jpg"), photo);
        writer.finish();
    }
};

class LinkedFolderBackend : public ::testing::Test {
protected:
    LinkedFolderBackend() {
        config = KavroConfig::compiledIn();
        config.standinBuild = true;
        standin.pointAt(config);
        config.standinHttpsPort = standin.httpsPort();
        config.standinCaFile = standin.caFile();
        identity = std::make_unique<IdentityClient>(
            IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
            std::make_shared<MemoryTokenStore>());
        const auto token =
            standin.control("identity/custom-token", {{"uid", "demo-professional"}})["customToken"].get<std::string>();
        runTask(identity->signInWithCustomToken(QString::fromStdString(token)));
        // The backend gets a plain pointer: identity stays the owner and has to live as long as
        // the backend uses it.
        backend = CreatorBackend::create(identity.get(), config);
    }

    // The linked collection of the demo professional's workspace.
    UploaderProject linkedProject() {
        const UploaderWorkspace w = runTask(backend->loadWorkspace());
        EXPECT_TRUE(w.linkedWarnings.isEmpty());
        for (const auto& p : w.sharedProjects)
            if (p.sourceType == QLatin1String("mega")) return p;
        // ADD_FAILURE and a default value are used because GoogleTest's fatal checks need a
        // function returning void. The test goes on with a default-constructed project.
        ADD_FAILURE() << "no linked collection";
        return {};
    }

    DesktopDownloadFile fileNamed(const QString& projectId, const QString& name) {
        for (const auto& f : runTask(backend->projectFiles(projectId)))
            if (f.name == name) return f;
        ADD_FAILURE() << "no file " << name.toStdString();
        return {};
    }

    int count(const std::string& prefix) { return static_cast<int>(standin.control(QString::fromStdString("requests?prefix=" + prefix)).size()); }

    // Drops the backend before the members go. They are destroyed in reverse order, so the
    // downloads folder would otherwise vanish while the backend still existed.
    ~LinkedFolderBackend() override { backend.reset(); }

    // The preview folder, the image cache and the download folder go into
    // a temporary folder of this test.
    const kavro::test::OwnTempFolder tmp;
    // Member order is start order: the folder is fully written before standin receives its path,
    // and standin is destroyed before the folder is deleted.
    LinkedFolder folder;
    kavro::test::StandinProcess standin{{QStringLiteral("--demo"), QStringLiteral("--linked-folder"), folder.dir.path()}};
    KavroConfig config;
    std::unique_ptr<IdentityClient> identity;
    std::shared_ptr<CreatorBackend> backend;
    QTemporaryDir downloads;
};

TEST_F(LinkedFolderBackend, ListShowAndDownloadThroughTheReader) {
    const UploaderProject project = linkedProject();
    EXPECT_EQ(project.id, "linked:mega-demo:" + folder.writer.rootHandle());
    EXPECT_EQ(project.name, "Garden Party");
    EXPECT_EQ(project.totalBytes, folder.video.size() + folder.photo.size());

    const DesktopDownloadFile video = fileNamed(project.id, QStringLiteral("dance.mov"));
    EXPECT_EQ(video.contentType, "video/mp4");
    EXPECT_EQ(video.category, "raw_videos");
    // The images are compared byte for byte, so a re-encoded picture would fail.
    const auto thumb = runTask(backend->projectFileThumbnailUrl(video, project.id));
    ASSERT_TRUE(thumb.has_value());
    EXPECT_EQ(fileBytes(thumb->toLocalFile()), folder.thumbnail);
    const auto preview = runTask(backend->projectFilePreviewUrl(fileNamed(project.id, QStringLiteral("toast.jpg")), project.id));
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(fileBytes(preview->toLocalFile()), folder.photo);

    const QString target = downloads.path() + QStringLiteral("/dance.mov");
    // Starts at 0 so that a callback that is not called, or that stops short, fails the check for
    // exactly 1.0.
    double last = 0;
    runTask(backend->downloadProjectFile(target, video, [&last](double f) { last = f; }, false, project.id));
    EXPECT_EQ(last, 1.0);
    EXPECT_EQ(fileBytes(target), folder.video);
    // The same download again is recognised at its destination: nothing is fetched.
    const int gets = count("/dl/");
    runTask(backend->downloadProjectFile(target, video, nullptr, false, project.id));
    EXPECT_EQ(count("/dl/"), gets);
    EXPECT_TRUE(backend->activeLinkedDownloads.isEmpty());

    // The reader keeps its images in the per-user private folder, which
    // lasts across runs, and its decrypted downloads in the run's own.
    const auto reader = std::dynamic_pointer_cast<MegaLinkedFolders>(backend->linkedFiles);
    // The cast gives null for another kind of reader; ASSERT ends the test before the lines below
    // dereference it.
    ASSERT_TRUE(reader);
    EXPECT_TRUE(mediaTempFolder().startsWith(tmp.path()));
    EXPECT_EQ(reader->service()->downloadFolder(), processTempFolder() + QStringLiteral("/raw_delivery"));
    EXPECT_EQ(reader->service()->imageCacheFolder(), mediaTempFolder() + QStringLiteral("/kavro_image_cache"));
    EXPECT_TRUE(QFileInfo(reader->service()->cacheFile(
                              backend->linkedPhotos[project.id].photos()[0], QStringLiteral("thumbnail")))
                    .fileName()
                    .startsWith(QStringLiteral("demo-professional_")));
}

// "Download to computer" of a linked collection: every file decrypted into
// its category folder, progress by the files' sizes, and a second run finds
// everything in place.
TEST_F(LinkedFolderBackend, AWholeCollectionLandsInItsCategoryFolders) {
    const UploaderProject project = linkedProject();
    std::vector<std::pair<QString, double>> progress;
    auto report = [&progress](const QString& label, double fraction) { progress.emplace_back(label, fraction); };
    runTask(backend->downloadProject(downloads.path(), report, project));
    const QString collection = downloads.path() + QStringLiteral("/Garden Party");
    EXPECT_EQ(fileBytes(collection + QStringLiteral("/Originals/Videos/dance.mov")), folder.video);
    EXPECT_EQ(fileBytes(collection + QStringLiteral("/Originals/Photos/toast.jpg")), folder.photo);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(QStringLiteral("Download complete"), 1.0));
    // Equal neighbours are allowed, a step back is not: 0.4, 0.4, 1.0 would pass and 0.4, 0.3
    // would fail.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].second, progress[i - 1].second);

    const int gets = count("/dl/");
    runTask(backend->downloadProject(downloads.path(), nullptr, project));
    EXPECT_EQ(count("/dl/"), gets);
    const auto reader = std::dynamic_pointer_cast<MegaLinkedFolders>(backend->linkedFiles);
    ASSERT_TRUE(reader);
    // Hidden files are listed too, so a leftover under a dot name would count.
    EXPECT_TRUE(QDir(reader->service()->downloadFolder()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(LinkedFolderBackend, SignOutCancelsARunningDownloadAndDropsThePreviewFolder) {
    const UploaderProject project = linkedProject();
    const DesktopDownloadFile video = fileNamed(project.id, QStringLiteral("dance.mov"));
    ASSERT_TRUE(runTask(backend->projectFileThumbnailUrl(video, project.id)).has_value());
    // The path is copied and the folder confirmed to exist before sign-out; otherwise its absence
    // at the end would prove nothing.
    const QString previews = *backend->previewDirectory;
    ASSERT_TRUE(QDir(previews).exists());

    const int gets = count("/dl/");
    standin.control("faults", {{"path", "/dl/"}, {"hold", "dl"}});
    const QString target = downloads.path() + QStringLiteral("/dance.mov");
    // The task is kept, not run to its end: the wait below sees its request arrive while the
    // result is still open.
    auto download = backend->downloadProjectFile(target, video, nullptr, false, project.id);
    ASSERT_TRUE(waitUntil([&] { return count("/dl/") > gets; })) << "the download is under way";
    EXPECT_TRUE(backend->activeLinkedDownloads.contains(video.id));
    runTask(backend->signOut(true));
    standin.control("faults/release", {{"hold", "dl"}});
    // Only MegaException is caught, so an error of another type escapes and fails the test.
    try {
        runTask(std::move(download));
        ADD_FAILURE() << "the download finished after sign-out";
    } catch (const MegaException& e) {
        EXPECT_EQ(e.message(), "Download cancelled.");
    }
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_FALSE(QDir(previews).exists());
    EXPECT_TRUE(backend->activeLinkedDownloads.isEmpty());
    EXPECT_TRUE(backend->linkedPhotos.isEmpty());
}

// The user's own sign-out ends the download the moment it begins, while the
// service is still being told that the session ended.
TEST_F(LinkedFolderBackend, TheUsersOwnSignOutCancelsADownloadBeforeTheServiceAnswers) {
    const UploaderProject project = linkedProject();
    const DesktopDownloadFile video = fileNamed(project.id, QStringLiteral("dance.mov"));
    const int gets = count("/dl/");
    standin.control("faults", {{"path", "/dl/"}, {"hold", "dl"}});
    // A second hold keeps the session-end request unanswered, so sign-out cannot complete while
    // the download is being watched.
    standin.control("faults", {{"path", "/functions/endDesktopSession"}, {"hold", "end-session"}});
    // Frees both holds on every way out of the test, including a failed ASSERT, which returns
    // early. On the normal path end-session is released twice, in the body and here.
    struct Release {
        kavro::test::StandinProcess& standin;
        ~Release() {
            standin.control("faults/release", {{"hold", "dl"}});
            standin.control("faults/release", {{"hold", "end-session"}});
        }
    } release{standin};
    const QString target = downloads.path() + QStringLiteral("/dance.mov");
    auto download = backend->downloadProjectFile(target, video, nullptr, false, project.id);
    ASSERT_TRUE(waitUntil([&] { return count("/dl/") > gets; })) << "the download is under way";
    // Started but not awaited, so that the download's end can be seen while sign-out is still in
    // progress.
    auto signingOut = backend->signOut(false);
    try {
        // Both holds are still in force, so a download that ended only after the service's answer
        // would run into this ten-second limit.
        runTask(std::move(download), std::chrono::seconds(10));
        ADD_FAILURE() << "the download finished after sign-out";
    } catch (const MegaException& e) {
        EXPECT_EQ(e.message(), "Download cancelled.");
    }
    EXPECT_FALSE(signingOut.isReady()) << "the service's answer was not waited for";
    standin.control("faults/release", {{"hold", "end-session"}});
    runTask(std::move(signingOut));
    EXPECT_EQ(count("/functions/endDesktopSession"), 1);
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_TRUE(backend->activeLinkedDownloads.isEmpty());
}

// The decrypted copy of a finished transfer does not outlive a download that
// then fails (here: the client was revoked as the last byte arrived; a
// revocation that also stops the transfers would cancel it before it ends).
TEST_F(LinkedFolderBackend, AFailedDownloadLeavesNoDecryptedCopy) {
    const UploaderProject project = linkedProject();
    const DesktopDownloadFile video = fileNamed(project.id, QStringLiteral("dance.mov"));
    const QString target = downloads.path() + QStringLiteral("/dance.mov");
    CreatorBackend* b = backend.get();
    // Revokes the client from inside the report of 1.0, when the transfer is complete but the
    // download task is not. The plain pointer stays valid because the fixture holds the backend
    // beyond the task run below.
    auto progress = [b](double f) {
        if (f >= 1.0) b->revoked = true;
    };
    try {
        runTask(backend->downloadProjectFile(target, video, progress, false, project.id));
        ADD_FAILURE() << "the download succeeded on a revoked client";
    } catch (const StateError& e) {
        // A StateError, not the MegaException of a cancelled transfer, tells the two ways of
        // failing apart.
        EXPECT_EQ(e.message(), "Signed out.");
    }
    const auto reader = std::dynamic_pointer_cast<MegaLinkedFolders>(backend->linkedFiles);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(QDir(reader->service()->downloadFolder()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_FALSE(QFile::exists(target));
}

}  // namespace
}  // namespace kavro
