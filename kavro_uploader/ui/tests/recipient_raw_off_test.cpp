// A recipient's view of a collection whose RAW sharing is off, through the
// real screens against the demo stand-in: the card, the browser and the
// collection download hold only the Signature Edits; an original that was
// listed before the professional turned RAW sharing off shows no preview
// and cannot be downloaded.
#include <QDirIterator>
#include <QLineEdit>
#include <QTemporaryDir>

#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/browser/browser_widgets.h"
#include "kavro_uploader/ui/browser/client_project_browser_screen.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/tests/workspace_fixture.h"

namespace kavro::test {
namespace {

using Json = nlohmann::json;
using ui::ClientProjectBrowserScreen;
using ui::UploaderWorkspaceScreen;

const std::string kRawOffRecipient = "demo-recipient";

// The folder the replaced folder panel answers.
QString& panelFolder() {
    // The handler is a plain function without a capture, so the path reaches it through this
    // static, which outlives each fixture.
    static QString folder;
    return folder;
}

QCoro::Task<QStringList> answerWithPanelFolder(QWidget*, ui::OpenPanelRequest) { co_return QStringList{panelFolder()}; }

class RecipientRawOffTest : public WorkspaceFixture {
protected:
    RecipientRawOffTest() {
        // Downloads reach the object store over the stand-in's own TLS.
        routeMediaToStandin();
        // `folder` is a member with no initializer here, so it is built before this body runs and
        // its path can be read.
        panelFolder() = folder.path();
        ui::setOpenPanelHandler(answerWithPanelFolder);
    }
    // The handler is shared by the whole process; an empty one brings the real panel back for
    // later tests. This body runs before `folder` is destroyed, so no request is answered with a
    // removed directory.
    ~RecipientRawOffTest() override { ui::setOpenPanelHandler({}); }

    // Returns a copy, which stays valid when a reload replaces the workspace. A missing name
    // records a failure but does not stop the test; the caller goes on with a default project.
    static UploaderProject named(UploaderWorkspaceScreen* screen, const QString& name) {
        for (const UploaderProject& project : screen->state()._workspace->collections())
            if (project.name == name) return project;
        ADD_FAILURE() << "no collection named " << name.toStdString();
        return {};
    }

    // Several widgets may share a name, so one visible match is enough. Visibility is judged
    // relative to the app window.
    bool shown(const QString& name) {
        for (QWidget* w : app->findChildren<QWidget*>(name))
            if (w->isVisibleTo(app.get())) return true;
        return false;
    }

    // Waits for the listing as well as the screen, because the folders can be checked only once
    // loading ends. Null if the browser never appears, so callers assert on the result.
    ClientProjectBrowserScreen* browse(const UploaderProject& project) {
        click(QStringLiteral("browse-project-") + project.id);
        auto* browser = waitFor<ClientProjectBrowserScreen>(QStringLiteral("clientProjectBrowser"));
        if (browser) {
            EXPECT_TRUE(waitUntil([browser] { return !browser->isLoading(); }));
        }
        return browser;
    }

    // Keeps the browser's own order, so comparing with a list checks the order of the folders too.
    static QStringList folderLabels(const ClientProjectBrowserScreen* browser) {
        QStringList labels;
        for (const ui::_ClientFolder* folder : browser->_visibleFolders()) labels << folder->label;
        return labels;
    }

    // Paths under the download folder, relative to it, sorted.
    QStringList downloaded() {
        // Cuts the folder's path and the slash after it: under "/tmp/x" (6 characters),
        // "/tmp/x/A/b.jpg" from index 7 on is "A/b.jpg". Hidden files are not listed. The sort is
        // needed because the iterator promises no order.
        QStringList files;
        QDirIterator it(folder.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) files << it.next().mid(folder.path().size() + 1);
        files.sort();
        return files;
    }

    QTemporaryDir folder;
};

TEST_F(RecipientRawOffTest, TheCardBrowserAndDownloadHoldOnlyTheSignatureEdits) {
    // The demo's wedding keeps its RAW photo and RAW video from the recipient.
    UploaderWorkspaceScreen* screen = signIn(kRawOffRecipient);
    ASSERT_NE(screen, nullptr);
    const UploaderProject wedding = named(screen, QStringLiteral("Hartley Wedding"));
    EXPECT_FALSE(wedding.rawSharingEnabled);
    EXPECT_EQ(wedding.rawPhotoCount, 0);
    EXPECT_EQ(wedding.rawVideoCount, 0);
    EXPECT_EQ(wedding.signatureEditCount, 2);

    ClientProjectBrowserScreen* browser = browse(wedding);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(folderLabels(browser), QStringList{QStringLiteral("Signature Edits")});
    EXPECT_TRUE(shown(QStringLiteral("browserTree-signature")));
    EXPECT_FALSE(shown(QStringLiteral("browserTree-raw")));
    // What the card says the collection weighs is what the browser lists.
    EXPECT_EQ(text(QStringLiteral("browserSummary")), QStringLiteral("2 files \u00B7 ") + _formatBytes(wedding.totalBytes));

    // Not even a search finds the originals; the edit of the same picture stays.
    auto* search = waitFor<QLineEdit>(QStringLiteral("browser-search"));
    ASSERT_NE(search, nullptr);
    search->setText(QStringLiteral("first-dance"));
    EXPECT_EQ(text(QStringLiteral("browserEmpty")), QStringLiteral("No files match your search."));
    search->setText(QStringLiteral("IMG_0141"));
    EXPECT_TRUE(text(QStringLiteral("browserSummary")).startsWith(QStringLiteral("1 matching file \u00B7 ")));

    click(QStringLiteral("browserHome"));
    // Leaving the browser reloads the workspace, so the card is read only after both have
    // finished.
    ASSERT_TRUE(waitUntil([&] { return !shown(QStringLiteral("clientProjectBrowser")) && !screen->state()._loading; }));
    EXPECT_EQ(text(QStringLiteral("projectSize-") + wedding.id), _formatBytes(wedding.totalBytes));

    click(QStringLiteral("download-project-") + wedding.id);
    // A download leaves this map when it fails as well as when it succeeds; the status text below
    // tells the two apart.
    EXPECT_TRUE(waitUntil([&] { return screen->state()._downloads.empty(); }));
    EXPECT_EQ(text(QStringLiteral("project-download-status-") + wedding.id), QStringLiteral("Download complete"));
    // Equality with the whole list also proves that nothing else was saved. "Full Quality" sorts
    // before "Instagram", hence 0150 ahead of 0141.
    EXPECT_EQ(downloaded(), (QStringList{QStringLiteral("Hartley Wedding/Signature Edits/Full Quality/IMG_0150.jpg"),
                                         QStringLiteral("Hartley Wedding/Signature Edits/Instagram/IMG_0141.jpg")}));
}

TEST_F(RecipientRawOffTest, AnOriginalListedBeforeRawSharingWentOffHasNoPreviewAndNoDownload) {
    // Both calls send the same id and the same files, the clip included, so the flag alone makes
    // the difference.
    const auto seed = [this](bool rawSharing) {
        const Json files = {
            {{"id", "clip"}, {"name", "clip.mov"}, {"category", "raw_videos"}, {"text", "video bytes"}},
            {{"id", "clip-frame"}, {"name", "clip-frame.jpg"}, {"category", "preview"}, {"parentFileId", "clip"},
             {"contentType", "image/jpeg"}, {"text", "not decoded"}},
            {{"id", "edit"}, {"name", "edit.jpg"}, {"category", "signature_full"}, {"text", "edit bytes"}},
        };
        standin.control("downloads/project", {{"projectId", "late"},
                                              {"name", "Late Switch"},
                                              {"uids", {"demo-professional", kRawOffRecipient}},
                                              {"rawSharingEnabled", rawSharing},
                                              {"files", files}});
    };
    // Must come before signing in, as the collection is looked up in the workspace loaded then.
    seed(true);
    UploaderWorkspaceScreen* screen = signIn(kRawOffRecipient);
    ASSERT_NE(screen, nullptr);
    ClientProjectBrowserScreen* browser = browse(named(screen, QStringLiteral("Late Switch")));
    ASSERT_NE(browser, nullptr);
    // Three files give two folders: the preview frame belongs to the clip and gets none of its
    // own.
    EXPECT_EQ(folderLabels(browser), (QStringList{QStringLiteral("Signature Edits"), QStringLiteral("RAW files")}));
    browser->_openFolder(QStringLiteral("videos"));

    // The professional turns RAW sharing off while the page is open.
    seed(false);
    // Nothing has reloaded the browser, so its listing still has the clip. If it did not, no
    // preview would open and the checks below would fail.
    for (const DesktopDownloadFile& file : browser->listing().files())
        if (file.id == QLatin1String("clip")) browser->_openFile(file);
    EXPECT_EQ(text(QStringLiteral("previewUnavailableText")), QStringLiteral("Preview is not available for this file."));
    EXPECT_EQ(text(QStringLiteral("previewVideoNote")),
              QStringLiteral("Video thumbnail \u00B7 Download the original video to play it."));
    click(QStringLiteral("previewDownload"));
    EXPECT_EQ(text(QStringLiteral("previewError")), QStringLiteral("You do not have access to this file."));
    EXPECT_TRUE(downloaded().isEmpty()) << downloaded().join(QLatin1Char(',')).toStdString();

    // A refresh lists what is left.
    click(QStringLiteral("previewClose"));
    click(QStringLiteral("browserRefresh"));
    // Loading may not have begun when this is first checked, so the size is awaited too. The old
    // listing held both the clip and the edit; only the edit is left.
    EXPECT_TRUE(waitUntil([&] { return !browser->isLoading() && browser->listing().size() == 1; }));
    // The videos folder opened earlier is still the current one, and the remaining edit is not in
    // it.
    EXPECT_EQ(text(QStringLiteral("browserEmpty")), QStringLiteral("This folder has no files yet."));
}

}  // namespace
}  // namespace kavro::test
