// A collection linked from a MEGA public folder in the collection browser,
// with real widgets against a stand-in started with --linked-folder: its
// files are listed, their thumbnails drawn (MEGA's stored one where the file
// has one) and a file downloads decrypted into the chosen folder.
#include <QFile>
#include <QTemporaryDir>

#include "kavro_uploader/ui/browser/browser_thumbnails.h"
#include "kavro_uploader/ui/browser/client_project_browser_screen.h"
#include "kavro_uploader/ui/browser/project_file_preview_dialog.h"
#include "kavro_uploader/ui/tests/browser_fixture.h"
#include "standin/tests/mega_folder_writer.h"
#include "testsupport/files.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::BrowserFixture;
using kavro::test::chosenFolder;
using kavro::test::MegaFileOptions;
using kavro::test::MegaFolderWriter;
using kavro::test::runTask;
using Json = nlohmann::json;

using kavro::test::fileBytes;

namespace {

// Written before the stand-in starts, which serves it from its first request.
struct GardenParty {
    QTemporaryDir dir;
    QByteArray cake = test::flatJpeg(360, 240, Qt::blue);
    QByteArray toast = test::flatJpeg(300, 200, Qt::darkGreen);
    QString link;

    GardenParty() {
        MegaFolderWriter writer(dir.path(), QStringLiteral("Garden Party"));
        // The stored thumbnail is red: a red tile shows it was used instead
        // of the blue file itself.
        writer.addFile(writer.rootHandle(), QStringLiteral("cake.jpg"), cake,
                       MegaFileOptions::withThumbnail(test::flatJpeg(64, 64, Qt::red)));
        writer.addFile(writer.rootHandle(), QStringLiteral("toast.jpg"), toast);
        writer.addFile(writer.rootHandle(), QStringLiteral("seating.pdf"), QByteArray("%PDF-1.4"));
        link = writer.finish();
    }
};

class LinkedBrowserTest : public BrowserFixture {
protected:
    static void SetUpTestSuite() {
        folder = new GardenParty;
        standinProcess = new test::StandinProcess({QStringLiteral("--linked-folder"), folder->dir.path()});
    }
    static void TearDownTestSuite() {
        BrowserFixture::TearDownTestSuite();
        delete folder;
        folder = nullptr;
    }

    LinkedBrowserTest() {
        standin.control("mega/link", {{"uid", "reader"}, {"link", folder->link.toStdString()},
                                      {"creatorName", "Rio Vance"}});
    }
    // The linked collection as the workspace lists it.
    UploaderProject linkedProject() {
        const UploaderWorkspace workspace = runTask(backend->loadWorkspace());
        EXPECT_TRUE(workspace.linkedWarnings.isEmpty());
        for (const UploaderProject& project : workspace.sharedProjects)
            if (project.sourceType == QLatin1String("mega")) return project;
        ADD_FAILURE() << "no linked collection in the workspace";
        return {};
    }

    static QColor centreOf(const QImage& image) { return image.pixelColor(image.width() / 2, image.height() / 2); }

    static inline GardenParty* folder = nullptr;
    // The TMPDIR of this test keeps the reader's caches and downloads apart.
    const kavro::test::OwnTempFolder tmp;
};

TEST_F(LinkedBrowserTest, ListsTheFilesDrawsTheirThumbnailsAndDownloadsOne) {
    const UploaderProject project = linkedProject();
    EXPECT_EQ(project.name, QStringLiteral("Garden Party"));
    auto* screen = push(new ClientProjectBrowserScreen(backend, project, QStringLiteral("Shared collections")));
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    screen->_openFolder(QStringLiteral("photos"));

    // The PDF is no file of the collection.
    QStringList names;
    for (int index : screen->_visibleFiles()) names << screen->listing().file(index).name;
    EXPECT_EQ(names, (QStringList{QStringLiteral("cake.jpg"), QStringLiteral("toast.jpg")}));

    const DesktopDownloadFile cake = screen->listing().file(screen->_visibleFiles().at(0));
    const DesktopDownloadFile toast = screen->listing().file(screen->_visibleFiles().at(1));
    std::optional<QImage> cakeTile, toastTile;
    EXPECT_TRUE(waitUntil([&] {
        cakeTile = screen->thumbnails()->image(cake);
        toastTile = screen->thumbnails()->image(toast);
        return cakeTile && toastTile;
    }));
    ASSERT_TRUE(cakeTile && toastTile);
    EXPECT_GT(centreOf(*cakeTile).red(), 200);  // MEGA's stored thumbnail
    EXPECT_LT(centreOf(*cakeTile).blue(), 60);
    EXPECT_GT(centreOf(*toastTile).green(), 60);  // no stored one: the file's own picture
    EXPECT_LT(centreOf(*toastTile).red(), 60);

    // "Download" in the file's preview saves the decrypted file.
    screen->_openFile(toast);
    auto* route = find<FilePreviewRoute>(QStringLiteral("filePreviewDialog"));
    ASSERT_NE(route, nullptr);
    QTemporaryDir downloads;
    chosenFolder() = downloads.path();
    click(QStringLiteral("previewDownload"));
    EXPECT_TRUE(waitUntil([&] { return !route->content()->isDownloading(); }));
    EXPECT_EQ(fileBytes(downloads.filePath(QStringLiteral("toast.jpg"))), folder->toast);
    EXPECT_EQ(text(QStringLiteral("previewStatus")),
              QStringLiteral("Downloaded to ") + downloads.filePath(QStringLiteral("toast.jpg")));
}

}  // namespace
