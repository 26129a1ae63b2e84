// The collection browser with real widgets against the stand-in: folders and
// their counts, search, order, views, the tree, loads and thumbnails.
#include <QTemporaryDir>

#include "kavro_uploader/ui/browser/client_project_browser_screen.h"
#include "kavro_uploader/ui/tests/browser_fixture.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::BrowserFixture;
using Json = nlohmann::json;
using kavro::test::spinFor;

namespace {

class BrowserScreenTest : public BrowserFixture {
protected:
    ClientProjectBrowserScreen* open(const UploaderProject& project) {
        auto* screen = push(new ClientProjectBrowserScreen(backend, project, QStringLiteral("Shared collections")));
        // Loading also ends when it fails, so the failed-load test can use this helper too. The
        // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
        return screen;
    }
    // The labels of the items the shown view lists, in order.
    static QStringList shown(ClientProjectBrowserScreen* screen) {
        QStringList out;
        // The view is looked up on each call, so after a switch between grid and list the answer
        // comes from the view now shown.
        QAbstractItemModel* model = screen->shownView()->model();
        for (int row = 0; row < model->rowCount(); ++row) out << model->index(row, 0).data().toString();
        return out;
    }
    void clickItem(ClientProjectBrowserScreen* screen, const QString& key) {
        const QRect rect = screen->itemRect(key);
        // A failed ASSERT leaves only this helper, not the test that called it, so later checks in
        // that test still run and may fail as a consequence.
        ASSERT_TRUE(rect.isValid()) << key.toStdString();
        // An item view receives its mouse events on the viewport, so the click goes there and not
        // to the view itself.
        QTest::mouseClick(screen->shownView()->viewport(), Qt::LeftButton, {}, rect.center());
    }
    // One file of every category, and two more photos to search for.
    UploaderProject everyCategory() {
        Json files = Json::array();
        const char* categories[] = {"signature_insta", "signature_fb", "signature_full", "raw_photos",
                                    "raw_videos", "preview", "mystery"};
        int i = 0;
        for (const char* category : categories) {
            const std::string n = std::to_string(++i);
            // The n-th file holds 100 × n bytes, from 100 to 700, so each folder's total tells
            // which files were counted. The names and sizes are used as numbers by several tests;
            // a change here changes their expected texts.
            files.push_back({{"id", "f" + n}, {"name", "file" + n + ".bin"}, {"category", category},
                             {"text", std::string(static_cast<std::size_t>(100 * i), 'x')}});
        }
        files.push_back({{"id", "p1"}, {"name", "IMG_0001.jpg"}, {"category", "raw_photos"}, {"text", "abc"}});
        files.push_back({{"id", "p2"}, {"name", "img_0002.jpg"}, {"category", "signature_full"}, {"text", "abcdefg"}});
        return seedProject("every", "Lake Day", files);
    }
};

TEST_F(BrowserScreenTest, FoldersShowTheirCountsAndOpenIntoTheirFiles) {
    ClientProjectBrowserScreen* screen = open(everyCategory());
    EXPECT_EQ(text("browserSharedBy"), QStringLiteral("Shared by: Rio Vance"));
    EXPECT_EQ(find<QAbstractButton>("browserCrumbRoot")->text(), QStringLiteral("Shared collections"));
    EXPECT_EQ(shown(screen), (QStringList{"Signature Edits", "RAW files", "Other files"}));
    const QAbstractItemModel* model = screen->shownView()->model();
    // 100 + 200 + 300 + 7 bytes in four signature edits, and so on.
    EXPECT_EQ(model->index(0, 0).data(Qt::AccessibleTextRole).toString(), QStringLiteral("Signature Edits, 4 files · 607 B"));
    // 400 + 500 bytes from the two raw categories and 3 from IMG_0001.jpg.
    EXPECT_EQ(model->index(1, 0).data(Qt::AccessibleTextRole).toString(), QStringLiteral("RAW files, 3 files · 903 B"));
    // 600 + 700 = 1300 bytes: the preview and the unknown category both end up here.
    EXPECT_EQ(model->index(2, 0).data(Qt::AccessibleTextRole).toString(), QStringLiteral("Other files, 2 files · 1.3 KB"));
    // 2800 + 3 + 7 = 2810 bytes. The sizes are divided by 1000; dividing by 1024 would give 2.7
    // KB.
    EXPECT_EQ(text("browserSummary"), QStringLiteral("9 files · 2.8 KB"));
    EXPECT_FALSE(find<QAbstractButton>("browserUp")->isEnabled());

    // The tree shows on a wide window: the root entry, the top folders with
    // their sub-folders that have files.
    EXPECT_TRUE(find("browserTree")->isVisible());
    for (const char* entry : {"browserTree-root", "browserTree-signature", "browserTree-instagram", "browserTree-facebook",
                              "browserTree-full", "browserTree-raw", "browserTree-photos", "browserTree-videos",
                              "browserTree-other"})
        EXPECT_NE(find(QString::fromLatin1(entry)), nullptr) << entry;

    clickItem(screen, QStringLiteral("browser-folder-signature"));
    EXPECT_EQ(shown(screen), (QStringList{"Instagram", "Facebook & Status", "Full Quality"}));
    EXPECT_EQ(text("browserCrumbCurrent"), QStringLiteral("Signature Edits"));
    EXPECT_EQ(text("browserSummary"), QStringLiteral("4 files · 607 B"));
    clickItem(screen, QStringLiteral("browser-folder-full"));
    EXPECT_EQ(shown(screen), (QStringList{"file3.bin", "img_0002.jpg"}));
    EXPECT_EQ(find<QAbstractButton>("browserCrumbParent")->text(), QStringLiteral("Signature Edits"));
    // Up goes one level, from full to signature, while the collection's breadcrumb below goes
    // straight to the top, where no folder is open.
    click("browserUp");
    EXPECT_EQ(screen->currentFolder(), QStringLiteral("signature"));
    click("browserCrumbCollection");
    EXPECT_EQ(screen->currentFolder(), std::nullopt);
    // An entry of the tree opens its sub-folder directly from the top, without passing through
    // raw.
    click("browserTree-videos");
    EXPECT_EQ(shown(screen), QStringList{"file5.bin"});

    // Narrower than 1000: no tree, and the folder tiles still navigate.
    window->resize(900, 800);
    // The tree goes away as the resize is worked through by the event loop, so the test waits for
    // it instead of checking at once.
    EXPECT_TRUE(waitUntil([&] { return !shownNow("browserTree"); }));
    click("browserCrumbCollection");
    clickItem(screen, QStringLiteral("browser-folder-other"));
    EXPECT_EQ(shown(screen), (QStringList{"file6.bin", "file7.bin"}));
}

TEST_F(BrowserScreenTest, SearchNarrowsSortReversesAndTheViewsSwitch) {
    ClientProjectBrowserScreen* screen = open(everyCategory());
    clickItem(screen, QStringLiteral("browser-folder-raw"));
    auto* search = find<QLineEdit>("browser-search");
    EXPECT_EQ(search->placeholderText(), QStringLiteral("Search file names"));
    // The list is read right after the text is set, here and below, with no wait between.
    // Filtering has to happen at once; a delay after typing would break these checks.
    search->setText(QStringLiteral("IMG_00"));
    // Inside a folder the search covers its sub-folders' files.
    EXPECT_EQ(shown(screen), QStringList{"IMG_0001.jpg"});
    EXPECT_EQ(text("browserSummary"), QStringLiteral("1 matching file · 3 B"));
    click("browserCrumbCollection");  // opening a folder empties the search
    EXPECT_EQ(search->text(), QString());
    search->setText(QStringLiteral("IMG_00"));
    // The same search now finds the file in full as well, because it starts from the top: 3 + 7 =
    // 10 bytes.
    EXPECT_EQ(shown(screen), (QStringList{"IMG_0001.jpg", "img_0002.jpg"}));
    EXPECT_EQ(text("browserSummary"), QStringLiteral("2 matching files · 10 B"));
    auto* sort = find<QPushButton>("browserSort");
    EXPECT_EQ(sort->text(), QStringLiteral("Name: A–Z"));
    click("browserSort");
    EXPECT_EQ(sort->text(), QStringLiteral("Name: Z–A"));
    EXPECT_EQ(shown(screen), (QStringList{"img_0002.jpg", "IMG_0001.jpg"}));

    EXPECT_TRUE(find<QToolButton>("browserGridView")->isChecked());
    click("browserListView");
    EXPECT_TRUE(find<QToolButton>("browserListView")->isChecked());
    EXPECT_FALSE(find<QToolButton>("browserGridView")->isChecked());
    EXPECT_NE(find("browser-list"), nullptr);
    // The descending order outlives the change of view, so it cannot be kept in the grid alone.
    EXPECT_EQ(shown(screen), (QStringList{"img_0002.jpg", "IMG_0001.jpg"}));

    search->setText(QStringLiteral("nothing like it"));
    // A search without a match has its own message, different from the one for a folder that holds
    // no files.
    EXPECT_EQ(text("browserEmpty"), QStringLiteral("No files match your search."));
    EXPECT_EQ(text("browserSummary"), QStringLiteral("0 matching files · 0 B"));
}

TEST_F(BrowserScreenTest, AnEmptyCollectionAndAPrivateOne) {
    open(seedProject("empty", "Nothing Yet"));
    EXPECT_EQ(text("browserEmpty"), QStringLiteral("This folder has no files yet."));
    EXPECT_EQ(text("browserSummary"), QStringLiteral("0 files · 0 B"));
    // Both screens use the same widget names, so the first one is closed before the second is
    // opened and searched.
    navigator->popToFirst();

    // A private collection: flat, without tree, breadcrumbs or "Shared by".
    ClientProjectBrowserScreen* screen = open(seedProject(
        "mine", "My Own", Json::array({{{"id", "a"}, {"name", "b.cr2"}, {"category", "raw_photos"}, {"text", "1"}},
                                       {{"id", "b"}, {"name", "a.mov"}, {"category", "raw_videos"}, {"text", "2"}}}),
        true));
    // With no folders in between, files of both raw categories stand together at the top. a.mov
    // comes first although it was added second, so the name order applies here as well.
    EXPECT_EQ(shown(screen), (QStringList{"a.mov", "b.cr2"}));
    for (const char* absent : {"browserSharedBy", "browserCrumbRoot", "browserUp", "browserTree"})
        EXPECT_FALSE(shownNow(QString::fromLatin1(absent))) << absent;
}

TEST_F(BrowserScreenTest, AFailedLoadShowsItsMessageAndTryAgainLoadsAgain) {
    const UploaderProject project = everyCategory();
    // This fault answers the load that open() starts, so it is set before the screen exists. It
    // names no count and serves a single reply: the try below succeeds without clearing it.
    standin.control("faults", {{"path", "/functions/getR2ProjectManifest"},
                               {"status", 403},
                               {"body", R"({"error":{"status":"PERMISSION_DENIED","message":"You do not have access to this collection."}})"}});
    ClientProjectBrowserScreen* screen = open(project);
    EXPECT_EQ(text("browserErrorText"), QStringLiteral("You do not have access to this collection."));
    EXPECT_FALSE(shownNow("browserTree"));
    click("browserTryAgain");
    // The end of loading alone would also be true after a second failure, so the error must be
    // gone too.
    EXPECT_TRUE(waitUntil([&] { return !screen->isLoading() && !screen->error(); }));
    EXPECT_EQ(shown(screen).size(), 3);
}

TEST_F(BrowserScreenTest, OnlyTheNewestOfTwoQuickRefreshesIsShown) {
    const UploaderProject project = everyCategory();
    ClientProjectBrowserScreen* screen = open(project);
    // The first refresh's reply is slowed and arrives after the second's.
    standin.control("faults", {{"path", "/functions/getR2ProjectManifest"}, {"delayMs", 600}});
    click("browserRefresh");
    // The project is replaced between the two clicks, so the newest state is a single file of one
    // byte and can be told from the nine files shown before.
    seedProject("every", "Lake Day",
                Json::array({{{"id", "n"}, {"name", "new.jpg"}, {"category", "raw_photos"}, {"text", "z"}}}));
    click("browserRefresh");
    // Opening counts as the first load and each refresh adds one, even while an earlier one is
    // still under way.
    EXPECT_EQ(screen->generation(), 3);
    EXPECT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    // 800 ms outlasts the 600 ms delay. Without this wait the checks would run before the late
    // reply had a chance to overwrite the newer list.
    spinFor(std::chrono::milliseconds(800));
    EXPECT_EQ(screen->listing().size(), 1);
    EXPECT_EQ(text("browserSummary"), QStringLiteral("1 file · 1 B"));
}

TEST_F(BrowserScreenTest, ThumbnailsAreAskedForOncePerFileAndDrawnFromTheCache) {
    UploaderProject project = seedProject("thumbs", "Thumbs");
    addFiles("thumbs", Json::array({imageFile("t1", "one.jpg", "signature_full", test::flatJpeg(800, 400, Qt::red)),
                                    imageFile("t2", "two.jpg", "signature_full", test::flatJpeg(400, 800, Qt::blue))}));
    ClientProjectBrowserScreen* screen = open(project);
    clickItem(screen, QStringLiteral("browser-folder-signature"));
    clickItem(screen, QStringLiteral("browser-folder-full"));
    // Two images in the cache mean that both thumbnails have gone all the way, so the request
    // count taken next is final.
    EXPECT_TRUE(waitUntil([&] { return ImageCache::instance().imageCount() == 2; }));
    const size_t asked = requestsTo("/functions/getR2FileUrl");
    EXPECT_EQ(screen->thumbnails()->addressRequests(), 2);
    // Rebuilds (search, order, view) never ask again.
    find<QLineEdit>("browser-search")->setText(QStringLiteral("o"));
    click("browserSort");
    click("browserListView");
    click("browserGridView");
    spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(requestsTo("/functions/getR2FileUrl"), asked);
    EXPECT_EQ(screen->thumbnails()->addressRequests(), 2);
    EXPECT_LE(screen->thumbnails()->peakRunning(), BrowserThumbnails::kMaximumLoads);

    // A refresh asks again, once per file.
    click("browserRefresh");
    // The count is 2 again and not 4, so it starts over with a refresh.
    EXPECT_TRUE(waitUntil([&] { return !screen->isLoading() && screen->thumbnails()->addressRequests() == 2; }));
}

TEST_F(BrowserScreenTest, AThumbnailOnAnUnapprovedHostOrOutsideThePreviewFolderShowsThePlaceholderAndRequestsNothing) {
    // A real JPEG on disk, outside the client's preview folder.
    QTemporaryDir elsewhere;
    const QString local = elsewhere.filePath(QStringLiteral("local.jpg"));
    {
        // The inner block closes the file, which writes out its buffered bytes before the address
        // is used. The folder is declared outside so that the picture stays on disk through both
        // rounds.
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(test::flatJpeg(64, 64));
    }
    const std::string addresses[] = {
        "https://127.0.0.1:" + std::to_string(standin.httpsPort()) + "/objects/x.jpg",
        QUrl::fromLocalFile(local).toString().toStdString(),
    };
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        UploaderProject project = seedProject("elsewhere", "Elsewhere");
        addFiles("elsewhere", Json::array({imageFile("e1", "e.jpg", "raw_photos", test::flatJpeg(64, 64))}));
        // The previous round's fault may have replies left out of its ten and would go on handing
        // out the old address.
        standin.control("faults/clear", Json::object());
        standin.control("faults", {{"path", "/functions/getR2FileUrl"}, {"kind", "download-url"}, {"count", 10},
                                   {"params", {{"url", address}}}});
        // Earlier work may already have raised both counters, so only the difference made by this
        // round is checked.
        const size_t objectsBefore = requestsTo("/objects/");
        const int loadsBefore = ImageCache::instance().loadsStarted();
        ClientProjectBrowserScreen* screen = open(project);
        screen->_openFolder(QStringLiteral("photos"));
        // One address was asked for and nothing is running any more, so the missing picture below
        // is the outcome and not a load still under way.
        EXPECT_TRUE(waitUntil([&] { return screen->thumbnails()->addressRequests() == 1 && screen->thumbnails()->running() == 0; }));
        spinFor(std::chrono::milliseconds(100));
        EXPECT_FALSE(screen->thumbnails()->image(screen->listing().file(0)).has_value());
        EXPECT_EQ(requestsTo("/objects/"), objectsBefore);
        EXPECT_EQ(ImageCache::instance().loadsStarted(), loadsBefore);
        navigator->popToFirst();
    }
}

}  // namespace
