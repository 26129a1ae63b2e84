// What a recipient sees of what the professional uploaded through the app's
// own upload panel: in the collection browser the thumbnails of finished
// photos (the service's previews) and of a RAW video (the app's preview
// frame), and the pictures in the file preview, against the demo stand-in.
#include "kavro_uploader/ui/browser/browser_thumbnails.h"
#include "kavro_uploader/ui/browser/client_project_browser_screen.h"
#include "kavro_uploader/ui/browser/zoom_image_view.h"
#include "kavro_uploader/ui/tests/upload_fixture.h"

namespace kavro::test {
namespace {

class UploadedPreviewTest : public UploadFixture {
protected:
    // Signs the professional out and the recipient in, through the screens.
    ui::UploaderWorkspaceScreen* switchToRecipient() {
        panel.reset();
        click(QStringLiteral("workspaceSignOutButton"));
        click(QStringLiteral("signOutConfirmButton"));
        if (!waitFor(QStringLiteral("qrCode"))) return nullptr;
        standin.control("desktop/approve", {{"uid", "demo-recipient"}});
        auto* recipient = waitFor<ui::UploaderWorkspaceScreen>(QStringLiteral("workspaceScreen"));
        if (recipient) waitUntil([recipient] { return !recipient->state()._loading; });
        return recipient;
    }

    // The uploaded files among those the browser lists.
    static std::vector<DesktopDownloadFile> filesNamed(ui::ClientProjectBrowserScreen* browser, const QStringList& names) {
        std::vector<DesktopDownloadFile> found;
        for (const DesktopDownloadFile& file : browser->listing().files())
            if (names.contains(file.name)) found.push_back(file);
        return found;
    }

    // Opens the file's preview as the browser does and waits for its picture.
    bool previewShowsPicture(ui::ClientProjectBrowserScreen* browser, const DesktopDownloadFile& file) {
        browser->_openFile(file);
        // The picture's view shows only once its image is set.
        const bool shown = waitFor<ui::ZoomImageView>(QStringLiteral("previewImage"), std::chrono::seconds(20));
        click(QStringLiteral("previewClose"));
        waitUntil([this] { return !app->findChild<ui::ZoomImageView*>(QStringLiteral("previewImage")); });
        return shown;
    }
};

TEST_F(UploadedPreviewTest, ARecipientSeesThePicturesOfUploadedPhotosAndVideos) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    const UploaderProject wedding = *screen->state()._selectedProject;
    // The recipient is given the RAW files too.
    runTask(screen->backend()->updateProjectRawSharing(wedding.id, true, false));

    screen->_selectCategory(UploadCategory::fullQuality);
    drop({write(QStringLiteral("edits/DSC_1001.jpg"), jpegOf(4000, 3000)),
          write(QStringLiteral("edits/DSC_1002.JPG"), jpegOf(2400, 1800, 6))});
    agreeToTerms();
    ASSERT_TRUE(waitIdle());
    screen->_selectProjectArea(ui::_ProjectArea::rawFiles);
    screen->_selectCategory(UploadCategory::rawVideos);
    ffmpegMake({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc=size=320x240:rate=10:duration=1"), QStringLiteral("-pix_fmt"),
                QStringLiteral("yuv420p"), path(QStringLiteral("first-look.mov"))});
    drop({path(QStringLiteral("first-look.mov"))});
    ASSERT_TRUE(waitIdle());
    advanceScanClock(2000);
    refreshScans();

    ui::UploaderWorkspaceScreen* recipient = switchToRecipient();
    ASSERT_TRUE(recipient);
    click(QStringLiteral("browse-project-") + wedding.id);
    auto* browser = waitFor<ui::ClientProjectBrowserScreen>(QStringLiteral("clientProjectBrowser"));
    ASSERT_TRUE(browser);
    ASSERT_TRUE(waitUntil([browser] { return !browser->isLoading(); }));

    // The edits: the service's previews stand in for the originals in the grid.
    browser->_openFolder(QStringLiteral("full"));
    const auto edits = filesNamed(browser, {QStringLiteral("DSC_1001.jpg"), QStringLiteral("DSC_1002.JPG")});
    ASSERT_EQ(edits.size(), 2u);
    for (const DesktopDownloadFile& file : edits) {
        SCOPED_TRACE(file.name.toStdString());
        EXPECT_FALSE(file.previewFileId.isEmpty());
        EXPECT_TRUE(waitUntil([&] { return browser->thumbnails()->image(file).has_value(); }, std::chrono::seconds(20)));
        EXPECT_TRUE(previewShowsPicture(browser, file));
    }

    // The video: the frame the app uploaded with it.
    browser->_openFolder(QStringLiteral("videos"));
    const auto videos = filesNamed(browser, {QStringLiteral("first-look.mov")});
    ASSERT_EQ(videos.size(), 1u);
    EXPECT_FALSE(videos[0].previewFileId.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return browser->thumbnails()->image(videos[0]).has_value(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(previewShowsPicture(browser, videos[0]));
}

}  // namespace
}  // namespace kavro::test
