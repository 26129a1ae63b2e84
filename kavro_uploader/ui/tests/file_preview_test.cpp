// The file preview opened from the browser: position and navigation, the
// image or the unavailable view, and "Download" with Save As and the
// replacement question, against the stand-in.
#include "kavro_uploader/ui/tests/browser_fixture.h"
#include "kavro_uploader/ui/tests/key_frame.h"

#include <QDir>
#include <QFile>
#include <QProxyStyle>
#include <QTemporaryDir>

#include <unistd.h>

#include "kavro_uploader/ui/browser/browser_items.h"
#include "kavro_uploader/ui/browser/browser_thumbnails.h"
#include "kavro_uploader/ui/browser/browser_widgets.h"
#include "kavro_uploader/ui/browser/client_project_browser_screen.h"
#include "kavro_uploader/ui/browser/project_file_preview_dialog.h"
#include "kavro_uploader/ui/browser/project_file_thumbnail.h"
#include "kavro_uploader/ui/browser/zoom_image_view.h"
#include "kavro_uploader/ui/keyboard/focus_ring.h"
#include "testsupport/file_panel.h"
#include "testsupport/widget_input.h"
#include "testsupport/files.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::BrowserFixture;
using kavro::test::chosenFolder;
using Json = nlohmann::json;
using kavro::test::spinFor;

using kavro::test::fileBytes;

namespace {

// Must return void, because ASSERT_TRUE leaves the function with a bare return. The QFile closes
// when it goes out of scope, so the bytes are on disk by the time the caller goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A desktop whose item views open an item with one click, or with two.
class ClickActivationStyle : public QProxyStyle {
public:
    // The answer is fixed for the life of the style; a test that wants the other setting builds
    // another object.
    explicit ClickActivationStyle(bool singleClick) : singleClick_(singleClick) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        // Only this hint is overridden. The rest go to the proxied style, so drawing and
        // measurements stay those of the desktop.
        if (hint == SH_ItemView_ActivateItemOnSingleClick) return singleClick_ ? 1 : 0;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }

private:
    bool singleClick_;
};

// Adds the preview's vocabulary to the browser fixture. A test seeds a project, pushes the browser
// screen, opens a file and then asks the widgets by object name, with waitUntil turning the event
// loop in between.
class FilePreviewTest : public BrowserFixture {
protected:
    // Returns only after the listing has loaded or the wait has given up. The failure is an EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    ClientProjectBrowserScreen* open(const UploaderProject& project) {
        auto* screen = push(new ClientProjectBrowserScreen(backend, project, QStringLiteral("Shared collections")));
        EXPECT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
        return screen;
    }
    // Opens the preview of the file named `name` among the shown files.
    _ProjectFilePreviewDialog* preview(ClientProjectBrowserScreen* screen, const QString& name) {
        // Calls the screen's own open step with the listing entry, so no tile has to be laid out
        // or hit. Only files visible in the current folder are searched, so a file inside a folder
        // needs _openFolder first.
        for (int index : screen->_visibleFiles())
            if (screen->listing().file(index).name == name) screen->_openFile(screen->listing().file(index));
        return shownPreview();
    }
    // Looks the dialog up afresh on each call, so a polling lambda holds no pointer to a preview
    // that has closed meanwhile. Gives null when no route is found.
    _ProjectFilePreviewDialog* shownPreview() {
        auto* route = find<FilePreviewRoute>("filePreviewDialog");
        return route ? route->content() : nullptr;
    }
    // Five images IMG_0001.jpg to IMG_0005.jpg (ids i1 to i5), shown in their folder.
    ClientProjectBrowserScreen* fiveInFullQuality() {
        // Gives the tests a list with a middle and two ends. The files sit in the folder "full",
        // so it is opened before the screen is handed back.
        UploaderProject project = seedProject("five", "Five");
        Json files = Json::array();
        // The index goes into the id, the name and the red part of the colour: 3 gives i3,
        // IMG_0003.jpg and red 150. Red reaches 250 at 5; a sixth image would ask for 300, beyond
        // the 255 that QColor accepts.
        for (int i = 1; i <= 5; ++i)
            files.push_back(imageFile("i" + std::to_string(i), "IMG_000" + std::to_string(i) + ".jpg",
                                      "signature_full", test::flatJpeg(300, 200, QColor(50 * i, 80, 80))));
        addFiles("five", files);
        ClientProjectBrowserScreen* screen = open(project);
        screen->_openFolder(QStringLiteral("full"));
        return screen;
    }
    // The null check comes first because the wait may poll while no preview is there.
    bool showsFile(const char* id) {
        return waitUntil([&] { return shownPreview() && shownPreview()->file().id == QLatin1String(id); });
    }
    QString info() { return text("previewInfo"); }
    // Asks only for the topmost route, so it turns false when the preview closes and also when
    // another route lies over it.
    bool previewOpen() { return navigator->top() && navigator->top()->objectName() == "filePreviewDialog"; }

    // A private collection of the signed-in reader holding one image named `name`.
    std::pair<ClientProjectBrowserScreen*, QByteArray> oneImage(const std::string& name) {
        const QByteArray bytes = test::flatJpeg(320, 200, Qt::darkGreen);
        const UploaderProject project = seedProject("solo", "Solo", Json::array(), true);
        addFiles("solo", Json::array({imageFile("s1", name, "raw_photos", bytes)}));
        return {open(project), bytes};
    }
};

TEST_F(FilePreviewTest, PositionAndNavigationWalkTheShownOrder) {
    ClientProjectBrowserScreen* screen = fiveInFullQuality();
    ASSERT_NE(preview(screen, "IMG_0003.jpg"), nullptr);
    // The third name of five, in the order shown when the folder opens.
    EXPECT_TRUE(info().startsWith(QStringLiteral("3 of 5 · ")));
    EXPECT_TRUE(info().endsWith(QStringLiteral(" · Drag to inspect · Pinch or scroll to zoom")));
    EXPECT_EQ(text("previewSharedBy"), QStringLiteral("Shared by: Rio Vance"));
    EXPECT_EQ(find<QWidget>("previewImage") != nullptr, true);  // its preview image arrives

    click("previewNext");
    EXPECT_TRUE(waitUntil([&] { return shownPreview() && shownPreview()->file().id == "i4"; }));
    click("previewNext");
    EXPECT_TRUE(waitUntil([&] { return shownPreview() && shownPreview()->file().id == "i5"; }));
    EXPECT_TRUE(info().startsWith(QStringLiteral("5 of 5 · ")));
    // i5 is the last file and the list does not wrap round, so only the way back stays open.
    EXPECT_FALSE(find<QAbstractButton>("previewNext")->isEnabled());
    EXPECT_TRUE(find<QAbstractButton>("previewPrevious")->isEnabled());

    // The arrow keys do what the buttons do; an arrow without an action is
    // left alone.
    QTest::keyClick(shownPreview(), Qt::Key_Right);
    // That nothing happens cannot be waited for, so the event loop runs for a moment before the
    // file is checked to be the same.
    spinFor(std::chrono::milliseconds(30));
    EXPECT_EQ(shownPreview()->file().id, "i5");
    QTest::keyClick(shownPreview(), Qt::Key_Left);
    EXPECT_TRUE(waitUntil([&] { return shownPreview() && shownPreview()->file().id == "i4"; }));
    EXPECT_TRUE(info().startsWith(QStringLiteral("4 of 5 · ")));

    // Z–A behind the dialog does not change its list; a click beside it does
    // not close it, Escape does.
    click("previewClose");
    EXPECT_TRUE(waitUntil([&] { return !previewOpen(); }));
    // Turns the order round to 5, 4, 3, 2, 1, so IMG_0002.jpg, second before, is now the fourth of
    // five. The preview takes its positions from the order shown when it opens.
    click("browserSort");
    ASSERT_NE(preview(screen, "IMG_0002.jpg"), nullptr);
    EXPECT_TRUE(info().startsWith(QStringLiteral("4 of 5 · ")));
    // The point is just inside the barrier's top left corner. A preview opened from a thumbnail
    // closes on this same click, as the thumbnail test checks; this one, opened from the browser,
    // must stay.
    QTest::mouseClick(find("dialogBarrier"), Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_TRUE(previewOpen());
    QTest::keyClick(shownPreview(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !previewOpen(); }));
}

TEST_F(FilePreviewTest, NoImageShowsTheUnavailableViewAndVideosTheirNote) {
    const UploaderProject project = seedProject(
        "plain", "Plain",
        Json::array({{{"id", "v"}, {"name", "clip.mov"}, {"category", "raw_videos"}, {"contentType", "video/quicktime"},
                      {"text", "not a picture"}}}),
        true);
    ClientProjectBrowserScreen* screen = open(project);
    ASSERT_NE(preview(screen, "clip.mov"), nullptr);
    EXPECT_EQ(text("previewUnavailableText"), QStringLiteral("Preview is not available for this file."));
    EXPECT_EQ(text("previewVideoNote"), QStringLiteral("Video thumbnail · Download the original video to play it."));
    EXPECT_TRUE(window->findChildren<QLabel*>("previewSharedBy").isEmpty());  // private: no sharing name
    // The size is that of the seeded text: "not a picture" has 13 characters, one byte each.
    EXPECT_TRUE(info().startsWith(QStringLiteral("1 of 1 · 13 B")));

    // "Download" still works.
    QTemporaryDir folder;
    // The fixture's panel handler answers with this path, so no panel has to be driven here.
    chosenFolder() = folder.path();
    click("previewDownload");
    EXPECT_TRUE(waitUntil([&] { return !shownPreview()->isDownloading(); }));
    // The content is compared as seeded: having no preview must not affect what is downloaded.
    EXPECT_EQ(fileBytes(folder.filePath("clip.mov")), QByteArray("not a picture"));
    EXPECT_EQ(text("previewStatus"), QStringLiteral("Downloaded to ") + folder.filePath("clip.mov"));
}

TEST_F(FilePreviewTest, DownloadAsksTheRealFolderPanelAndACancelLeavesTheDialogUsable) {
    auto [screen, bytes] = oneImage("photo.jpg");
    ASSERT_NE(preview(screen, "photo.jpg"), nullptr);
    // An empty handler takes away the fixture's ready answer, so the real file dialog opens and
    // the test has to answer it itself.
    setOpenPanelHandler({});
    QTemporaryDir folder;

    click("previewDownload");
    QFileDialog* panel = test::waitForFilePanel();
    ASSERT_NE(panel, nullptr);
    // The button is already busy while the panel is open, before any folder is known.
    EXPECT_EQ(find<QPushButton>("previewDownload")->text(), QStringLiteral("Downloading…"));
    ASSERT_TRUE(test::cancelFilePanel(panel));
    // A cancelled panel ends the attempt quietly: the label and the close button come back and no
    // error is shown, because nothing failed.
    EXPECT_TRUE(waitUntil([&] { return !shownPreview()->isDownloading(); }));
    EXPECT_EQ(find<QPushButton>("previewDownload")->text(), QStringLiteral("Download"));
    EXPECT_TRUE(find<QPushButton>("previewClose")->isEnabled());
    EXPECT_FALSE(shownNow("previewError"));

    // The second attempt runs in the same dialog, which shows that the cancel left no busy state
    // behind.
    click("previewDownload");
    ASSERT_TRUE(test::chooseInFilePanel(test::waitForFilePanel(), {folder.path()}));
    EXPECT_TRUE(waitUntil([&] { return !shownPreview()->isDownloading(); }));
    EXPECT_EQ(fileBytes(folder.filePath("photo.jpg")), bytes);
    EXPECT_EQ(text("previewStatus"), QStringLiteral("Downloaded to ") + folder.filePath("photo.jpg"));
    QTest::keyClick(shownPreview(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !previewOpen(); }));
}

TEST_F(FilePreviewTest, WhileAndAfterTheFolderPanelTheKeysStayInThePreview) {
    ClientProjectBrowserScreen* screen = fiveInFullQuality();
    ASSERT_NE(preview(screen, "IMG_0003.jpg"), nullptr);
    setOpenPanelHandler({});
    QTemporaryDir folder;
    // QApplication::focusWidget() is null while none of the application's windows is active, so
    // the focus checks below need this first.
    QApplication::setActiveWindow(window.get());
    const auto focused = [] { return QApplication::focusWidget(); };
    // Used in failure messages, where it names the focused widget and copes with there being none.
    const auto focusName = [&] { return focused() ? focused()->objectName().toStdString() : std::string("nothing"); };
    // Focus must be on a descendant of the top route. With no focused widget isAncestorOf gives
    // false, so lost focus counts as outside the preview too.
    const auto inPreview = [&] { return navigator->top() && navigator->top()->isAncestorOf(focused()); };
    // "Download" reached and pressed from the keyboard: the button goes
    // busy, and the keys stay in the preview rather than on the page's
    // "Home" behind it.
    ASSERT_TRUE(waitUntil(inPreview));
    // At most ten Tabs are sent, so a button that cannot be reached fails at the next assertion
    // instead of looping for good.
    for (int i = 0; i < 10 && focused()->objectName() != QStringLiteral("previewDownload"); ++i)
        QTest::keyClick(focused(), Qt::Key_Tab);
    ASSERT_EQ(focused()->objectName(), QStringLiteral("previewDownload"));
    QTest::keyClick(focused(), Qt::Key_Space);
    EXPECT_TRUE(inPreview()) << focusName();
    // The transfer is held; the window manager activates the window again as
    // soon as the panel closes. The grid's and the preview's pictures come
    // from the same objects: the hold waits until they are in, so that it
    // catches the download rather than one of them.
    for (int index : screen->_visibleFiles())
        ASSERT_TRUE(waitUntil([&] { return screen->thumbnails()->image(screen->listing().file(index)).has_value(); }));
    ASSERT_NE(find<ZoomImageView>("previewImage"), nullptr);
    // One request under /objects/ is held back under the name "download", until the release
    // further down uses the same name.
    standin.control("faults", {{"path", "/objects/"}, {"hold", "download"}, {"count", 1}});
    // The folder is chosen only after the hold is in place, since the choice is what lets the
    // transfer start.
    ASSERT_TRUE(test::chooseInFilePanel(test::waitForFilePanel(), {folder.path()}));
    ASSERT_TRUE(waitUntil([] { return !test::filePanelShown(); }));
    window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window.get(); }));
    // The transfer starts once the chosen folder is checked; held, it stays.
    ASSERT_TRUE(waitUntil([&] { return shownPreview()->isDownloading(); }));
    EXPECT_TRUE(inPreview()) << focusName();
    // Falls back to the window when nothing has the focus, so that keyClick is not given a null
    // widget.
    QTest::keyClick(focused() ? focused() : window.get(), Qt::Key_Escape);
    EXPECT_TRUE(previewOpen()) << "never mid-download";
    standin.control("faults/release", {{"hold", "download"}});
    EXPECT_TRUE(waitUntil([&] { return !shownPreview()->isDownloading(); }));
    // The five-image helper does not hand back its bytes, so the file is only checked to have
    // content.
    EXPECT_FALSE(fileBytes(folder.filePath("IMG_0003.jpg")).isEmpty());
    EXPECT_TRUE(inPreview()) << focusName();
    // The same key that was refused during the transfer closes the preview now that it has ended.
    QTest::keyClick(focused() ? focused() : window.get(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !previewOpen(); }));
}

TEST_F(FilePreviewTest, NamesThatCannotBeUsedHereAskSaveAsAndSaveUnderTheChosenName) {
    struct Case {
        const char* name;
        const char* problem;
    };
    // A reserved device name is refused even with an extension. The colon and the slash are
    // different characters but fall under the same rule, hence the same sentence.
    const Case cases[] = {
        {"CON.jpg", "Rename this file: this name is reserved by Windows."},
        {"a:b.jpg",
         "Rename this file: filenames cannot contain folder separators, control characters or < > : \" | ? *."},
        {"../escape.jpg",
         "Rename this file: filenames cannot contain folder separators, control characters or < > : \" | ? *."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir parent;
        // The chosen folder lies one level below the temporary one. A name such as ../escape.jpg,
        // if used as it is, would land in the parent, where the listing at the end of the round
        // would show it.
        const QString folder = parent.filePath("chosen");
        ASSERT_TRUE(QDir().mkpath(folder));
        chosenFolder() = folder;
        auto [screen, bytes] = oneImage(c.name);
        ASSERT_NE(preview(screen, QString::fromUtf8(c.name)), nullptr);
        click("previewDownload");
        EXPECT_EQ(text("saveAsText"),
                  QString::fromUtf8(c.problem) + QStringLiteral(" The original cloud filename will stay unchanged."));
        auto* field = find<QLineEdit>("saveAsField");
        // The field starts empty: the cloud name is not offered, as it is the one that cannot be
        // used.
        EXPECT_EQ(field->text(), QString());
        // Asks the field's own window for its focus widget, which works even when that window is
        // not the active one.
        EXPECT_TRUE(waitUntil([&] { return field->window()->focusWidget() == field; }));
        // A valid filename, but .png does not match the original .jpg, so the dialog stays open
        // with an error.
        field->setText(QStringLiteral("picture.png"));
        click("saveAsSave");
        EXPECT_EQ(text("saveAsError"), QStringLiteral("Keep the original .jpg file extension."));
        // Two dots name a folder rather than a file, and the dialog answers as it does for a name
        // that is missing.
        field->setText(QStringLiteral(".."));
        click("saveAsSave");
        EXPECT_EQ(text("saveAsError"), QStringLiteral("Choose a non-empty filename."));
        // The label is kept before the text changes, so that the same widget can be checked once
        // it has been hidden.
        auto* error = find<QLabel>("saveAsError");
        // The extension is compared without regard to case, so .JPG passes for .jpg, and the file
        // is saved with the spelling typed here.
        field->setText(QStringLiteral("Picture.JPG"));
        EXPECT_FALSE(error->isVisible()) << "editing the name takes its error away";
        click("saveAsSave");
        EXPECT_TRUE(waitUntil([&] { return shownPreview() && !shownPreview()->isDownloading(); }));
        EXPECT_EQ(fileBytes(QDir(folder).filePath("Picture.JPG")), bytes);
        EXPECT_EQ(text("previewStatus"), QStringLiteral("Downloaded to ") + folder + QStringLiteral("/Picture.JPG"));
        // Nothing but the saved file (and the hidden staging folder) appeared.
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList{"Picture.JPG"});
        // The parent must hold the chosen folder and nothing else, which shows that no name
        // climbed out of it.
        EXPECT_EQ(QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"chosen"});
        click("previewClose");
        // Back to the first page, so that the screens of earlier rounds do not pile up under the
        // next case.
        navigator->popToFirst();
    }
}

TEST_F(FilePreviewTest, AnExistingFileIsReplacedOnlyAfterTheQuestion) {
    QTemporaryDir folder;
    chosenFolder() = folder.path();
    const QString target = folder.filePath("photo.jpg");
    // The old content differs from the image, so a kept file and a replaced one can be told apart
    // by their bytes.
    writeFile(target, "older bytes");
    auto [screen, bytes] = oneImage("photo.jpg");
    ASSERT_NE(preview(screen, "photo.jpg"), nullptr);

    click("previewDownload");
    EXPECT_EQ(text("confirmTitle"), QStringLiteral("Replace existing file?"));
    EXPECT_EQ(text("confirmText"),
              QStringLiteral("photo.jpg already exists in this folder. Downloading will replace it."));
    click("confirmCancelButton");
    EXPECT_TRUE(waitUntil([&] { return !shownPreview()->isDownloading(); }));
    // Refusing the replacement leaves the old file as it was and counts as neither a failure nor a
    // success, so no line of either kind appears.
    EXPECT_EQ(fileBytes(target), QByteArray("older bytes"));
    EXPECT_FALSE(shownPreview()->error().has_value());
    EXPECT_FALSE(shownPreview()->status().has_value());

    click("previewDownload");
    click("confirmButton");
    EXPECT_TRUE(waitUntil([&] { return !shownPreview()->isDownloading(); }));
    EXPECT_EQ(fileBytes(target), bytes);

    // Another attempt keeps the earlier line until its transfer starts.
    chosenFolder().clear();
    // With the path empty the attempt ends as if no folder had been chosen, before anything is
    // transferred.
    click("previewDownload");
    EXPECT_TRUE(waitUntil([&] { return !shownPreview()->isDownloading(); }));
    EXPECT_EQ(text("previewStatus"), QStringLiteral("Downloaded to ") + target);
}

TEST_F(FilePreviewTest, ASymbolicLinkAtTheTargetIsNeverWrittenThrough) {
    QTemporaryDir folder, elsewhere;
    chosenFolder() = folder.path();
    const QString victim = elsewhere.filePath("victim.jpg");
    writeFile(victim, "keep me");
    // The link stands under the name the download will use and points into the other temporary
    // folder. Writing through it would change victim.jpg there.
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(folder.filePath("photo.jpg")).constData()), 0);
    auto [screen, bytes] = oneImage("photo.jpg");
    ASSERT_NE(preview(screen, "photo.jpg"), nullptr);
    click("previewDownload");
    // The link counts as an existing file, so the replacement question comes first. Saying yes
    // does not lift the refusal of symbolic links that follows.
    click("confirmButton");
    EXPECT_TRUE(waitUntil([&] { return !shownPreview()->isDownloading(); }));
    EXPECT_EQ(fileBytes(victim), QByteArray("keep me"));
    EXPECT_EQ(text("previewError"), QStringLiteral("Choose a download destination without symbolic links."));
    EXPECT_FALSE(shownPreview()->status().has_value());
}

TEST_F(FilePreviewTest, ADownloadFolderThatCannotBeMadeShowsTheSentenceAlone) {
    QTemporaryDir parent;
    const QString notAFolder = parent.filePath("not-a-folder");
    // A plain file already holds the path, so a folder cannot be made there.
    writeFile(notAFolder, "a file where the folder should be");
    chosenFolder() = notAFolder;
    auto [screen, bytes] = oneImage("photo.jpg");
    ASSERT_NE(preview(screen, "photo.jpg"), nullptr);
    click("previewDownload");
    // Both conditions are in one wait, so the checks below start only once the attempt has ended
    // and its error is set.
    EXPECT_TRUE(waitUntil([&] { return !shownPreview()->isDownloading() && shownPreview()->error().has_value(); }));
    EXPECT_EQ(text("previewError"), QStringLiteral("Cannot create folder")) << "no type label, no path";
    EXPECT_FALSE(shownPreview()->status().has_value());
}

TEST_F(FilePreviewTest, NothingClosesTheDialogDuringADownload) {
    QTemporaryDir folder;
    chosenFolder() = folder.path();
    auto [screen, bytes] = oneImage("slow.jpg");
    ASSERT_NE(preview(screen, "slow.jpg"), nullptr);
    ASSERT_NE(find("previewImage"), nullptr);  // the preview's own request is done
    // Up to five matching requests are held, so the download stays open until the release, even if
    // it asks more than once.
    standin.control("faults", {{"path", "/objects/"}, {"hold", "download"}, {"count", 5}});
    click("previewDownload");
    EXPECT_TRUE(waitUntil([&] { return shownPreview()->isDownloading(); }));
    EXPECT_EQ(find<QPushButton>("previewDownload")->text(), QStringLiteral("Downloading…"));
    EXPECT_FALSE(find<QPushButton>("previewClose")->isEnabled());
    QTest::keyClick(shownPreview(), Qt::Key_Escape);
    // Gives a delayed close time to show itself before the preview is checked to be still open.
    spinFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(previewOpen());
    EXPECT_TRUE(shownPreview()->isDownloading());
    standin.control("faults/release", {{"hold", "download"}});
    EXPECT_TRUE(waitUntil([&] { return !shownPreview()->isDownloading(); }));
    EXPECT_EQ(fileBytes(folder.filePath("slow.jpg")), bytes);
    click("previewClose");
    EXPECT_TRUE(waitUntil([&] { return !previewOpen(); }));
}

TEST_F(FilePreviewTest, AThumbnailShowsItsImageOrThePlaceholderAndOpensThePreview) {
    const UploaderProject project = seedProject(
        "thumbs", "Thumbs",
        Json::array({{{"id", "n"}, {"name", "notes.txt"}, {"category", "raw_photos"}, {"text", "plain"}}}), true);
    addFiles("thumbs", Json::array({imageFile("p", "pic.jpg", "raw_photos", test::flatJpeg(200, 100))}));
    const auto files = test::runTask(backend->projectFiles(project.id));
    ASSERT_EQ(files.size(), 2u);
    // The row is a child of the page, which deletes it, and the thumbnails inside it, along with
    // itself.
    auto* row = new QWidget(navigator->first());
    auto* layout = new QHBoxLayout(row);
    std::vector<_ProjectFileThumbnail*> thumbs;
    for (const auto& f : files) {
        thumbs.push_back(new _ProjectFileThumbnail(backend, project.id, f, accentColor(), 54, 54, nullptr, {}, row));
        layout->addWidget(thumbs.back());
    }
    // A child added to a parent that is already visible stays hidden until it is shown.
    row->show();
    // The order in which the files come back is not assumed: the picture is found by name and the
    // notes are the other one.
    _ProjectFileThumbnail* picture = files[0].name == "pic.jpg" ? thumbs[0] : thumbs[1];
    _ProjectFileThumbnail* notes = picture == thumbs[0] ? thumbs[1] : thumbs[0];
    EXPECT_TRUE(waitUntil([&] { return picture->showsImage(); }));
    // The text file has to go on showing its placeholder, so it gets a little longer in which an
    // image could wrongly appear.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(notes->showsImage());
    EXPECT_EQ(picture->toolTip(), QStringLiteral("Preview and download"));
    EXPECT_EQ(picture->accessibleName(), QStringLiteral("pic.jpg thumbnail"));

    // Rebuilt with the same file, the address is kept; another file loads again.
    const auto kept = picture->_url();
    // Handing over an equal file must not start a new request, which would make the picture
    // flicker or load twice.
    picture->setFile(project.id, files[0].name == "pic.jpg" ? files[0] : files[1]);
    EXPECT_EQ(picture->_url(), kept);

    ASSERT_TRUE(kavro::test::clickWhenLaidOut(picture));
    ASSERT_NE(shownPreview(), nullptr);
    EXPECT_TRUE(window->findChildren<QLabel*>("previewSharedBy").isEmpty());
    EXPECT_FALSE(info().contains(QStringLiteral(" of ")));  // no position without navigation
    // Opened from a thumbnail: a click beside it closes it.
    QTest::mouseClick(find("dialogBarrier"), Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_TRUE(waitUntil([&] { return !previewOpen(); }));
}

TEST_F(FilePreviewTest, TheArrowKeysFollowTheFilesWhicheverControlHasFocus) {
    ClientProjectBrowserScreen* screen = fiveInFullQuality();
    ASSERT_NE(preview(screen, "IMG_0003.jpg"), nullptr);
    click("previewDownload");  // no folder chosen: the attempt ends, the button keeps the focus
    ASSERT_TRUE(waitUntil([&] { return !shownPreview()->isDownloading(); }));

    // The steps build on each other, starting from i3: right to i4, left to i3, left to i2, right
    // to i3. The ends i1 and i5 are not reached, so Previous and Next both stay enabled and can
    // take the focus. "previewNext" is paired with the left arrow and "previewPrevious" with the
    // right, to show that the key decides the direction and not the focused button.
    const struct {
        const char* focused;
        Qt::Key key;
        const char* shown;
    } steps[] = {
        {"previewDownload", Qt::Key_Right, "i4"},
        {"previewClose", Qt::Key_Left, "i3"},
        {"previewNext", Qt::Key_Left, "i2"},
        {"previewPrevious", Qt::Key_Right, "i3"},
    };
    for (const auto& step : steps) {
        auto* control = find(QString::fromLatin1(step.focused));
        ASSERT_NE(control, nullptr);
        control->setFocus(Qt::TabFocusReason);
        // Makes sure that the key really starts from this control; otherwise the step would prove
        // nothing about it.
        ASSERT_EQ(QApplication::focusWidget(), control) << step.focused;
        QTest::keyClick(QApplication::focusWidget(), step.key);
        EXPECT_TRUE(showsFile(step.shown)) << step.focused;
    }
    EXPECT_TRUE(previewOpen());
}

// "Download" pressed from the keyboard has the keyboard back, with its ring,
// once the attempt ends: a folder chosen in the real panel, the panel
// cancelled, or the replacement question cancelled.
TEST_F(FilePreviewTest, AfterADownloadAttemptTheKeyboardIsBackOnDownload) {
    auto [screen, bytes] = oneImage("photo.jpg");
    QApplication::setActiveWindow(window.get());
    // Exists before the first focus change of the rounds, so that it sees them and can say which
    // widget it marks.
    KeyboardFocusRing ring;
    ASSERT_NE(preview(screen, "photo.jpg"), nullptr);
    setOpenPanelHandler({});
    QTemporaryDir folder;
    struct Row {
        const char* what;
        std::function<void(QFileDialog*)> answer;
    };
    // The order matters. The second row saves photo.jpg into the folder, and only because of that
    // does the third meet an existing file and get the question.
    const std::vector<Row> rows = {
        {"the chooser cancelled", [](QFileDialog* panel) { ASSERT_TRUE(test::escapeFilePanel(panel)); }},
        {"a folder chosen", [&](QFileDialog* panel) { ASSERT_TRUE(test::chooseInFilePanelByKeys(panel, folder.path())); }},
        {"\"Replace existing file?\" cancelled",
         [&](QFileDialog* panel) {
             ASSERT_TRUE(test::chooseInFilePanelByKeys(panel, folder.path()));
             ASSERT_EQ(text("confirmTitle"), QStringLiteral("Replace existing file?"));
             // The panel took the activation with it, so the main window is made active again
             // before the question's button can have the keyboard.
             window->activateWindow();
             ASSERT_TRUE(waitUntil([] { return kavro::test::focusedName() == QStringLiteral("confirmCancelButton"); }));
             QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto* download = find<QPushButton>("previewDownload");
        ASSERT_NE(download, nullptr);
        // The reason says that the focus came by keyboard, which is the kind of focus the ring is
        // for.
        download->setFocus(Qt::TabFocusReason);
        QTest::keyClick(download, Qt::Key_Space);
        QFileDialog* panel = test::waitForFilePanel();
        ASSERT_NE(panel, nullptr);
        // A failed assertion inside the answer leaves only that lambda; the waits below still run
        // and report the round.
        row.answer(panel);
        ASSERT_TRUE(waitUntil([] { return !test::filePanelShown(); }));
        window->activateWindow();
        EXPECT_TRUE(waitUntil([&] {
            return !shownPreview()->isDownloading() && kavro::test::focusedName() == QStringLiteral("previewDownload");
        })) << "on " << kavro::test::focusedName().toStdString();
        EXPECT_EQ(ring.target(), find<QPushButton>("previewDownload"));
    }
    // The file saved in the second round is still whole after the third round declined to replace
    // it.
    EXPECT_EQ(fileBytes(folder.filePath("photo.jpg")), bytes);
}

// A held arrow keeps paging, as in an image viewer: one page per pace
// however its repeats come (a late event loop hands several over at once),
// and only the file where the hold stops asks for its preview. Closed, the
// preview leaves the keyboard on that file's tile.
TEST_F(FilePreviewTest, AHeldArrowKeepsPagingAtASteadyPaceAndLoadsOnlyWhereItStops) {
    const UploaderProject project = seedProject("eight", "Eight");
    Json files = Json::array();
    for (int i = 1; i <= 8; ++i)
        files.push_back(imageFile("h" + std::to_string(i), "IMG_100" + std::to_string(i) + ".jpg", "signature_full",
                                  test::flatJpeg(300, 200, QColor(25 * i, 80, 80))));
    addFiles("eight", files);
    ClientProjectBrowserScreen* screen = open(project);
    screen->_openFolder(QStringLiteral("full"));
    // The grid's pictures are brought in first, so that requests counted later come from the
    // preview and not from tiles still loading.
    for (int index : screen->_visibleFiles())
        ASSERT_TRUE(waitUntil([&] { return screen->thumbnails()->image(screen->listing().file(index)).has_value(); }));
    QApplication::setActiveWindow(window.get());
    BrowserItemsView* view = screen->shownView();
    view->setFocus(Qt::TabFocusReason);
    // Row 0 is h1. Opening it with Return from the focused view gives the keyboard a place to go
    // back to when the preview closes.
    view->setCurrentIndex(view->model()->index(0, 0));
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(showsFile("h1"));
    EXPECT_TRUE(waitUntil([&] { return kavro::test::focusedName() == QStringLiteral("previewDownload"); }))
        << "opens on a control: " << kavro::test::focusedName().toStdString();
    ASSERT_TRUE(waitUntil([&] { return find<ZoomImageView>("previewImage") != nullptr; }));
    // Takes the number out of the id, so "h6" gives 6.
    const auto position = [&] { return shownPreview()->file().id.mid(1).toInt(); };
    const auto asked = [&] { return requestsTo("/functions/getR2FileUrl"); };
    // Read once h1's image is in, so its own request is already part of the base.
    const size_t askedBefore = asked();

    QWindow* platform = window->windowHandle();
    // Events go to the platform window with a timestamp chosen here, so a repeat can be played as
    // a release and a press carrying the same time.
    const auto send = [&](QEvent::Type type, quint64 at) { test::deliver(platform, Qt::Key_Right, {type, at, false}); };
    send(QEvent::KeyPress, 1000);
    EXPECT_EQ(position(), 2) << "the press turns at once";
    EXPECT_TRUE(waitUntil([&] { return asked() == askedBefore + 1; })) << "and that page loads";

    // Six repeats handed over at once: a page per pace at most.
    QElapsedTimer burst;
    burst.start();
    // The times run 1600, 1640 and so on to 1800, which makes six release and press pairs, sent
    // without the event loop turning in between.
    for (quint64 at = 1600; at < 1840; at += 40) {
        send(QEvent::KeyRelease, at);
        send(QEvent::KeyPress, at);
    }
    // The limit follows the real time spent, not the timestamps: one page, plus one for each full
    // 120 ms. A burst of 30 ms may reach page 3 at most, one of 250 ms page 5.
    EXPECT_LE(position() - 2, 1 + burst.elapsed() / 120);
    // Held on, it keeps going.
    for (quint64 at = 2000; position() < 6; at += 40) {
        // Ends a hold that no longer pages: from 2000 to 4000 in steps of 40 there are at most 50
        // rounds, about two seconds of waiting.
        ASSERT_LT(at, 4000u) << "stopped on " << position();
        // Real time has to pass along with the timestamps, because the pace is kept by the clock.
        spinFor(std::chrono::milliseconds(40));
        send(QEvent::KeyRelease, at);
        send(QEvent::KeyPress, at);
    }
    EXPECT_EQ(asked(), askedBefore + 1) << "a page passed over asks for nothing";
    // A release with no press after it is what ends the hold.
    send(QEvent::KeyRelease, 5000);
    const QString stopped = shownPreview()->file().id;
    // Two requests in total since the base: one for h2, turned to by the first press, and one for
    // the file where the hold ended.
    EXPECT_TRUE(waitUntil([&] { return asked() == askedBefore + 2; })) << "where the hold stops loads";
    EXPECT_TRUE(waitUntil([&] { return find<ZoomImageView>("previewImage") != nullptr; }));
    EXPECT_EQ(shownPreview()->file().id, stopped);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !previewOpen(); }));
    // The tile is looked up by the id of the last file, since the number of pages turned depends
    // on timing.
    const QModelIndex last = qobject_cast<BrowserItemsModel*>(view->model())->indexForFile(stopped);
    EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == view && view->currentIndex() == last; }))
        << "back on the tile of the file shown last, not row " << view->currentIndex().row();
}

TEST_F(FilePreviewTest, OneClickOnATileOpensOnePreviewWhateverTheDesktopsClickSetting) {
    auto [screen, bytes] = oneImage("one.jpg");
    for (bool singleClickActivates : {false, true}) {
        // setStyle does not take ownership, and the style lives only for this round, so the view
        // has to drop it before the round ends.
        ClickActivationStyle style(singleClickActivates);
        BrowserItemsView* view = screen->shownView();
        view->setStyle(&style);
        const QRect tile = screen->itemRect(QStringLiteral("browser-file-s1"));
        ASSERT_TRUE(tile.isValid());
        // The click goes to the viewport because that is the widget which receives mouse events in
        // an item view.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, tile.center());
        EXPECT_TRUE(waitUntil([&] { return previewOpen(); }));
        // Leaves time for a second opening, should the click and the activation both lead to one.
        spinFor(std::chrono::milliseconds(50));
        // Depth 2 is the browser with one preview over it; a tile opened twice would give 3.
        EXPECT_EQ(navigator->depth(), 2) << "single click activates: " << singleClickActivates;
        view->setStyle(nullptr);
        while (navigator->depth() > 1) navigator->top()->finish();
        ASSERT_TRUE(waitUntil([&] { return !previewOpen(); }));
    }

    // The keyboard opens the current tile once too.
    BrowserItemsView* view = screen->shownView();
    view->setFocus();
    view->setCurrentIndex(view->model()->index(0, 0));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return previewOpen(); }));
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(navigator->depth(), 2);
}

}  // namespace
