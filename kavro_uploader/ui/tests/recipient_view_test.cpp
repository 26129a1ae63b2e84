// The recipient's view of the workspace against the demo stand-in: cards by
// collection kind, saving to and deleting from Personal Space, creating a
// private collection, and the queue of collection downloads (one at a time,
// in the order the folders were chosen, stopping when the session ends).
#include <QDir>
#include <QDirIterator>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTemporaryDir>
#include <cstddef>
#include <deque>
#include <new>

#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/browser/client_project_browser_screen.h"
#include "kavro_uploader/ui/images/image_cache.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/recipient/project_card.h"
#include "kavro_uploader/ui/recipient/recipient_card_list.h"
#include "kavro_uploader/ui/recipient/recipient_view.h"
#include "kavro_uploader/ui/sharing/sharing_block_notices.h"
#include "kavro_uploader/ui/tests/workspace_fixture.h"
#include "testsupport/file_panel.h"

namespace kavro::test {
namespace {

using Json = nlohmann::json;
using ui::UploaderWorkspaceScreen;

const std::string kRecipient = "demo-recipient";
const std::string kProfessional = "demo-professional";

// The folders the replaced folder panel answers, one per call, in order
// (none left: the user cancels).
std::deque<QString>& panelAnswers() {
    static std::deque<QString> answers;
    return answers;
}

QCoro::Task<QStringList> answerPanel(QWidget*, ui::OpenPanelRequest) {
    if (panelAnswers().empty()) co_return QStringList{};
    const QString folder = panelAnswers().front();
    panelAnswers().pop_front();
    co_return QStringList{folder};
}

// Every file under `folder`, hidden ones included, by path.
QStringList filesUnder(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    return files;
}

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class RecipientViewTest : public WorkspaceFixture {
protected:
    RecipientViewTest() {
        // Downloads reach the object store over the stand-in's own TLS.
        routeMediaToStandin();
        panelAnswers().clear();
        ui::setOpenPanelHandler(answerPanel);
    }
    ~RecipientViewTest() override { ui::setOpenPanelHandler({}); }

    // A collection of the professional shared with the recipient, with one
    // small file.
    void shareCollection(const std::string& id, const std::string& name) {
        const Json file = {{"id", id + "-f"}, {"name", "IMG_" + id + ".jpg"}, {"category", "raw_photos"},
                           {"text", "bytes of " + id}};
        standin.control("downloads/project",
                        {{"projectId", id}, {"name", name}, {"uids", {kProfessional, kRecipient}}, {"files", {file}}});
    }

    static std::optional<UploaderProject> named(UploaderWorkspaceScreen* screen, const QString& name) {
        if (!screen->state()._workspace) return std::nullopt;
        for (const UploaderProject& project : screen->state()._workspace->collections())
            if (project.name == name) return project;
        return std::nullopt;
    }

    bool shown(const QString& name) {
        for (QWidget* w : app->findChildren<QWidget*>(name))
            if (w->isVisibleTo(app.get())) return true;
        return false;
    }
    bool card(const QString& id) { return shown(QStringLiteral("client-project-") + id); }
    // The button texts of a card that are shown, in order.
    QStringList cardButtons(const QString& id) {
        QStringList texts;
        for (const char* prefix : {"browse-project-", "open-project-", "download-project-", "save-project-",
                                   "delete-project-"})
            if (shown(QString::fromLatin1(prefix) + id)) texts << text(QString::fromLatin1(prefix) + id);
        return texts;
    }
};

TEST_F(RecipientViewTest, CardsFollowTheCollectionKind) {
    UploaderWorkspaceScreen* screen = signIn(kRecipient);
    ASSERT_NE(screen, nullptr);
    waitFor(QStringLiteral("recipientView"));
    const auto trip = named(screen, QStringLiteral("Family Trip"));
    const auto wedding = named(screen, QStringLiteral("Hartley Wedding"));
    ASSERT_TRUE(trip && wedding);

    EXPECT_EQ(cardButtons(trip->id), (QStringList{"Browse files", "Open collection", "Delete collection"}));
    EXPECT_FALSE(shown(QStringLiteral("projectSharedBy-") + trip->id));
    EXPECT_EQ(cardButtons(wedding->id), (QStringList{"Browse files", "Download to computer", "Save to Personal Space"}));
    EXPECT_EQ(text(QStringLiteral("projectSharedBy-") + wedding->id), QStringLiteral("Shared by: Alex Morgan"));
    EXPECT_FALSE(shown(QStringLiteral("projectSavedCopy-") + wedding->id));
    EXPECT_FALSE(shown(QStringLiteral("noSharedCollections")));

    // A linked collection offers no saving; it is placed the way a load
    // places it, after the stored shared collections.
    UploaderProject linked = *wedding;
    linked.id = QStringLiteral("linked:mega-demo:h1");
    linked.name = QStringLiteral("Linked Shoot");
    linked.sourceType = QStringLiteral("mega");
    auto withLinked = std::make_shared<UploaderWorkspace>(*screen->state()._workspace);
    withLinked->sharedProjects.push_back(linked);
    screen->state()._workspace = withLinked;
    screen->changed(UploaderWorkspaceScreen::Body);
    EXPECT_EQ(cardButtons(linked.id), (QStringList{"Browse files", "Download to computer"}));

    // Without storage the save button asks to buy it.
    standin.control("workspace/account", {{"uid", kRecipient}, {"subscription", {{"active", false}}}});
    click(QStringLiteral("refreshButton"));
    EXPECT_TRUE(waitUntil([&] { return text(QStringLiteral("save-project-") + wedding->id) == "Buy storage to save"; }));
}

TEST_F(RecipientViewTest, BrowsingOpensTheCollectionAndASharingChangeClosesItAndEmptiesTheImageCache) {
    UploaderWorkspaceScreen* screen = signIn(kRecipient);
    ASSERT_NE(screen, nullptr);
    const auto wedding = named(screen, QStringLiteral("Hartley Wedding"));
    ASSERT_TRUE(wedding);
    click(QStringLiteral("browse-project-") + wedding->id);
    auto* browser = waitFor<ui::ClientProjectBrowserScreen>(QStringLiteral("clientProjectBrowser"));
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(text(QStringLiteral("browserCrumbRoot")), QStringLiteral("Shared collections"));
    browser->_openFolder(QStringLiteral("instagram"));
    ASSERT_TRUE(waitUntil([] { return ui::ImageCache::instance().imageCount() > 0; }));

    DesktopAccount account = screen->account();
    account.sharingRevision += QStringLiteral("-next");
    emit guard()->accountRefreshed(account);
    EXPECT_TRUE(waitUntil([&] { return !shown(QStringLiteral("clientProjectBrowser")); }));
    EXPECT_EQ(ui::ImageCache::instance().imageCount(), 0);
    EXPECT_EQ(ui::ImageCache::instance().bytesUsed(), 0);
}

// Holds one workspace at a fixed place, so that a test can put a newer
// workspace exactly where a freed one was, as the allocator may.
struct WorkspaceSlot {
    alignas(UploaderWorkspace) std::byte bytes[sizeof(UploaderWorkspace)];
    std::shared_ptr<const UploaderWorkspace> place(UploaderWorkspace workspace) {
        const UploaderWorkspace* placed = new (bytes) UploaderWorkspace(std::move(workspace));
        return {placed, [](const UploaderWorkspace* w) { w->~UploaderWorkspace(); }};
    }
};

TEST_F(RecipientViewTest, AWorkspaceLoadedWhereAFreedOneWasStillRebuildsTheStorageFiguresAndNotices) {
    UploaderWorkspaceScreen* screen = signIn(kRecipient);
    ASSERT_NE(screen, nullptr);
    const auto trip = named(screen, QStringLiteral("Family Trip"));
    ASSERT_TRUE(trip);
    const UploaderWorkspace loaded = *screen->state()._workspace;
    const auto withStored = [&loaded](std::int64_t storedBytes) {
        UploaderWorkspace workspace = loaded;
        workspace.storedBytes = storedBytes;
        return workspace;
    };
    const auto usedFigures = [this] {
        QStringList figures;
        for (QLabel* label : app->findChildren<QLabel*>(QStringLiteral("storage-used")))
            if (label->isVisibleTo(app.get())) figures << label->text();
        return figures;
    };
    auto* notices = app->findChild<ui::SharingBlockNotices*>(QStringLiteral("sharingBlockNotices"));
    ASSERT_NE(notices, nullptr);

    // Static: the screen lets go of the last workspace only when the app closes.
    static WorkspaceSlot slot;
    screen->state()._workspace = slot.place(withStored(1'000'000));
    screen->changed();
    ASSERT_TRUE(waitUntil([&] { return usedFigures() == QStringList{QStringLiteral("1.0 MB")}; }));
    const std::uint64_t noticesKey = notices->refreshKey();

    // Two loads land while a private collection is open: the first frees the
    // workspace the list showed, the second takes its place.
    click(QStringLiteral("open-project-") + trip->id);
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("privateCollectionName")); }));
    screen->state()._workspace = std::make_shared<const UploaderWorkspace>(withStored(1'500'000));
    screen->changed();
    screen->state()._workspace = slot.place(withStored(2'000'000));
    screen->changed();

    click(QStringLiteral("privateCollectionsBack"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("createPrivateCollectionButton")); }));
    EXPECT_TRUE(waitUntil([&] { return usedFigures() == QStringList{QStringLiteral("2.0 MB")}; }))
        << usedFigures().join(QLatin1Char(',')).toStdString();
    EXPECT_NE(notices->refreshKey(), noticesKey);
}

// A linked folder of thousands of sub-folders: the list makes cards only for
// the rows in and near its view, in the workspace's order of collections;
// its end shows the last collection with its own texts and working buttons,
// Tab walks the cards in order and brings the next one into view, and a card
// that keeps the keyboard while scrolled away keeps it.
TEST_F(RecipientViewTest, ThousandsOfCollectionsMakeOnlyTheCardsNearTheView) {
    UploaderWorkspaceScreen* screen = signIn(kRecipient);
    ASSERT_NE(screen, nullptr);
    auto* view = waitFor<ui::RecipientView>(QStringLiteral("recipientView"));
    ASSERT_NE(view, nullptr);
    auto many = std::make_shared<UploaderWorkspace>(*screen->state()._workspace);
    const QDateTime day(QDate(2024, 6, 1), QTime(12, 0));
    for (int i = 0; i < 3000; ++i) {
        UploaderProject p;
        p.id = QStringLiteral("linked:wide:h%1").arg(i);
        p.name = QStringLiteral("Shoot %1").arg(i);
        p.sourceType = QStringLiteral("mega");
        p.creatorName = QStringLiteral("Mara Quell");
        p.spaceType = QStringLiteral("creator");
        p.totalBytes = 1'000'000 + i;
        // Many equal dates (ordered by id), and some without one (last).
        if (i % 7 != 0) p.createdAt = day.addDays(i % 40);
        many->sharedProjects.push_back(p);
    }
    screen->state()._workspace = many;
    screen->changed(UploaderWorkspaceScreen::Body);
    ui::RecipientCardList* list = view->list();
    ASSERT_NE(list, nullptr);

    QStringList ownIds, sharedIds;
    for (const UploaderProject& p : many->collections()) (p.privateCollection ? ownIds : sharedIds) << p.id;
    ASSERT_EQ(list->count(ui::RecipientCardList::Shared), sharedIds.size());
    const auto madeIds = [&] {
        QStringList ids;
        for (ui::ProjectCard* c : list->cards()) ids << c->projectId();
        return ids;
    };
    const auto inView = [&](QWidget* w) {
        return QRect(QPoint(0, 0), list->viewport()->size())
            .contains(QRect(w->mapTo(list->viewport(), QPoint(0, 0)), w->size()));
    };

    // At the top: the private cards, then the first shared ones, in order.
    QStringList made = madeIds();
    EXPECT_LT(made.size(), 60);
    ASSERT_GT(made.size(), ownIds.size());
    EXPECT_EQ(made.mid(0, ownIds.size()), ownIds);
    EXPECT_EQ(made.mid(ownIds.size()), sharedIds.mid(0, made.size() - ownIds.size()));
    const QString lastId = sharedIds.back();
    EXPECT_EQ(view->card(lastId), nullptr);

    // Tab goes from a card in view to the next card, below the view, and
    // brings it in.
    QStringList sharedMade = made.mid(ownIds.size());
    int below = -1;
    for (int k = 1; k < sharedMade.size() && below < 0; ++k)
        if (!inView(view->card(sharedMade[k]))) below = k;
    ASSERT_GT(below, 0) << "no card was made below the view";
    QWidget* before = nullptr;
    for (QWidget* stop : view->card(sharedMade[below - 1])->tabStops())
        if (stop->isVisibleTo(app.get()) && stop->isEnabled()) before = stop;
    ASSERT_NE(before, nullptr);
    app->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == app.get(); }));
    before->setFocus(Qt::TabFocusReason);
    QTest::keyClick(before, Qt::Key_Tab);
    QWidget* reached = QApplication::focusWidget();
    ASSERT_NE(reached, nullptr);
    EXPECT_EQ(reached->objectName(), QStringLiteral("browse-project-") + sharedMade[below]);
    EXPECT_TRUE(inView(view->card(sharedMade[below])));

    // End (which the card's button leaves to the list) scrolls the list to
    // its end and takes the keyboard to the last card, which keeps it while
    // the state changes.
    QTest::keyClick(reached, Qt::Key_End);
    EXPECT_EQ(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
    QPointer<QWidget> focused = QApplication::focusWidget();
    ASSERT_FALSE(focused.isNull());
    EXPECT_EQ(focused->objectName(), QStringLiteral("browse-project-") + lastId);
    screen->changed(UploaderWorkspaceScreen::Body);
    waitUntil([&] { return !focused.isNull() && QApplication::focusWidget() == focused.data(); });
    ASSERT_FALSE(focused.isNull());
    EXPECT_EQ(QApplication::focusWidget(), focused.data());
    EXPECT_EQ(focused->objectName(), QStringLiteral("browse-project-") + lastId);

    // At the end: the last cards, the last collection's among them, in view.
    made = madeIds();
    EXPECT_LT(made.size(), 60);
    EXPECT_EQ(made, sharedIds.mid(sharedIds.size() - made.size()));
    ui::ProjectCard* last = view->card(lastId);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(inView(last));
    const UploaderProject& shoot = *many->findCollection(lastId);
    EXPECT_EQ(text(QStringLiteral("projectName-") + lastId), shoot.name);
    EXPECT_EQ(text(QStringLiteral("projectSharedBy-") + lastId), QStringLiteral("Shared by: Mara Quell"));
    EXPECT_EQ(shown(QStringLiteral("projectCreated-") + lastId), shoot.createdAt.has_value());
    if (shoot.createdAt) {
        EXPECT_EQ(text(QStringLiteral("projectCreated-") + lastId), ui::ProjectCard::createdLine(*shoot.createdAt));
    }
    EXPECT_EQ(text(QStringLiteral("projectSize-") + lastId), _formatBytes(shoot.totalBytes));
    EXPECT_EQ(cardButtons(lastId), (QStringList{"Browse files", "Download to computer"}));

    click(QStringLiteral("browse-project-") + lastId);
    waitFor(QStringLiteral("clientProjectBrowser"));
    EXPECT_EQ(text(QStringLiteral("browserCrumbCollection")), shoot.name);
}

TEST(ProjectCardCreatedLine, DayMonthYearWithoutLeadingZeros) {
    EXPECT_EQ(ui::ProjectCard::createdLine(QDateTime(QDate(2025, 3, 5), QTime(12, 0))), QStringLiteral("Created 5/3/2025"));
    EXPECT_EQ(ui::ProjectCard::createdLine(QDateTime(QDate(2026, 11, 16), QTime(12, 0))),
              QStringLiteral("Created 16/11/2026"));
}

TEST_F(RecipientViewTest, ASharedCollectionIsSavedToPersonalSpaceAndTheCopyDeleted) {
    UploaderWorkspaceScreen* screen = signIn(kRecipient);
    ASSERT_NE(screen, nullptr);
    const auto wedding = named(screen, QStringLiteral("Hartley Wedding"));
    ASSERT_TRUE(wedding);
    click(QStringLiteral("save-project-") + wedding->id);
    EXPECT_TRUE(waitUntil([&] { return screen->state()._savingToPersonal.isEmpty() && !screen->state()._loading; }));
    const QString message = text(QStringLiteral("project-download-status-") + wedding->id);
    EXPECT_TRUE(message.endsWith(QStringLiteral(" is saved in Personal Space."))) << message.toStdString();

    // The copy: a Personal Space collection without the private flag.
    std::optional<UploaderProject> copy;
    ASSERT_TRUE(waitUntil([&] {
        for (const UploaderProject& p : screen->state()._workspace->collections())
            if (p.isPersonal() && !p.privateCollection) copy = p;
        return copy.has_value() && card(copy->id);
    }));
    EXPECT_EQ(text(QStringLiteral("projectSavedCopy-") + copy->id), QStringLiteral("Saved copy \u00B7 Personal Space"));
    EXPECT_EQ(cardButtons(copy->id), (QStringList{"Browse files", "Download to computer", "Delete saved copy"}));

    click(QStringLiteral("delete-project-") + copy->id);
    EXPECT_EQ(text(QStringLiteral("deletePersonalDialogTitle")), QStringLiteral("Delete saved copy?"));
    EXPECT_EQ(text(QStringLiteral("deletePersonalDialogText")),
              QStringLiteral("Delete ") + copy->name + QStringLiteral(" from Personal Space?\n\n") +
                  _formatBytes(copy->totalBytes) +
                  QStringLiteral(" will be returned to your storage allowance. The professional\u2019s original shared "
                                 "collection will not be affected."));
    EXPECT_EQ(text(QStringLiteral("keepCollectionButton")), QStringLiteral("Keep collection"));
    EXPECT_EQ(text(QStringLiteral("confirmDeleteButton")), QStringLiteral("Delete copy"));
    click(QStringLiteral("keepCollectionButton"));
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(sent("deletePersonalSpaceProject"), 0u);

    click(QStringLiteral("delete-project-") + copy->id);
    click(QStringLiteral("confirmDeleteButton"));
    EXPECT_TRUE(waitUntil([&] { return sent("deletePersonalSpaceProject") == 1 && !card(copy->id); }));
    EXPECT_TRUE(text(QStringLiteral("snackBarText")).startsWith(copy->name + QStringLiteral(" deleted. ")));
    EXPECT_TRUE(text(QStringLiteral("snackBarText")).endsWith(QStringLiteral(" returned to Personal Space.")));
    EXPECT_TRUE(screen->state()._deletingProjects.isEmpty());
}

TEST_F(RecipientViewTest, APrivateCollectionOpensAtOnceWhenCreatedAndIsDeletedWithItsOwnTexts) {
    // An account with storage and nothing shared with it.
    standin.control("workspace/account", {{"uid", "solo"}, {"profileType", "client"}, {"displayName", "Solo"},
                                          {"subscription", {{"active", true}, {"storageLimitBytes", 1'000'000'000}}}});
    UploaderWorkspaceScreen* screen = signIn("solo");
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(text(QStringLiteral("noSharedCollections")), QStringLiteral("No collections have been shared with this account yet."));

    click(QStringLiteral("createPrivateCollectionButton"));
    auto* field = waitFor<QLineEdit>(QStringLiteral("createCollectionName"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(text(QStringLiteral("createPrivateCollectionButton")), QStringLiteral("Creating collection\u2026"));
    field->setText(QStringLiteral("  Summer Trip  "));
    click(QStringLiteral("createCollectionCreate"));
    EXPECT_TRUE(waitUntil([&] { return shown(QStringLiteral("privateCollectionName")); }));
    EXPECT_EQ(text(QStringLiteral("privateCollectionName")), QStringLiteral("Summer Trip"));
    ASSERT_TRUE(screen->state()._selectedProject);
    EXPECT_TRUE(screen->state()._selectedProject->privateCollection);
    // Saving ends once the new collection's stored files are loaded.
    EXPECT_TRUE(waitUntil([&] { return !screen->state()._savingProject; }));

    // The way back is closed while an upload runs.
    screen->state()._uploading = true;
    screen->changed(UploaderWorkspaceScreen::Body);
    EXPECT_FALSE(waitFor<QPushButton>(QStringLiteral("privateCollectionsBack"))->isEnabled());
    screen->state()._uploading = false;
    screen->changed(UploaderWorkspaceScreen::Body);
    click(QStringLiteral("privateCollectionsBack"));
    EXPECT_TRUE(waitUntil([&] { return shown(QStringLiteral("createPrivateCollectionButton")); }));
    EXPECT_EQ(text(QStringLiteral("createPrivateCollectionButton")), QStringLiteral("Create private collection"));
    const UploaderProject created = screen->state()._workspace->personalProjects.front();
    EXPECT_TRUE(card(created.id));

    // Deleting it asks with the private collection's texts.
    click(QStringLiteral("delete-project-") + created.id);
    EXPECT_EQ(text(QStringLiteral("deletePersonalDialogTitle")), QStringLiteral("Delete private collection?"));
    EXPECT_EQ(text(QStringLiteral("deletePersonalDialogText")),
              QStringLiteral("Delete Summer Trip from Personal Space?\n\n0 B will be returned to your storage allowance. "
                             "This permanently deletes the files in this collection."));
    EXPECT_EQ(text(QStringLiteral("confirmDeleteButton")), QStringLiteral("Delete collection"));
    click(QStringLiteral("confirmDeleteButton"));
    EXPECT_TRUE(waitUntil([&] { return !card(created.id) && screen->state()._deletingProjects.isEmpty(); }));
    EXPECT_EQ(text(QStringLiteral("snackBarText")), QStringLiteral("Summer Trip deleted. 0 B returned to Personal Space."));
}

TEST_F(RecipientViewTest, QueuedDownloadsRunOneAtATimeInTheOrderTheirFoldersWereChosen) {
    shareCollection("q1", "First");
    shareCollection("q2", "Second");
    shareCollection("q3", "Third");
    UploaderWorkspaceScreen* screen = signIn(kRecipient);
    ASSERT_NE(screen, nullptr);
    QTemporaryDir d1, d2, d3;
    // The first one chosen ("Third") fails on its first file, held until it
    // has been seen running while the others wait.
    standin.control("faults", {{"path", "/functions/getR2FileUrl"}, {"status", 500}, {"hold", "first"}, {"count", 1}});

    // Cancelling the folder panel leaves no trace.
    click(QStringLiteral("download-project-q2"));
    EXPECT_TRUE(waitUntil([&] { return screen->state()._downloads.empty(); }));
    EXPECT_EQ(text(QStringLiteral("download-project-q2")), QStringLiteral("Download to computer"));
    EXPECT_FALSE(shown(QStringLiteral("project-download-status-q2")));
    panelAnswers() = {d3.path(), d1.path(), d2.path()};

    std::vector<QString> started;
    const auto watch = [&] {
        for (const auto& [id, download] : screen->state()._downloads)
            if (download->started && (started.empty() || started.back() != id)) started.push_back(id);
    };
    click(QStringLiteral("download-project-q3"));
    click(QStringLiteral("download-project-q1"));
    click(QStringLiteral("download-project-q2"));
    EXPECT_TRUE(waitUntil([&] {
        watch();
        return screen->state()._downloads.size() == 3 && started.size() == 1;
    }));
    EXPECT_EQ(text(QStringLiteral("download-project-q3")), QStringLiteral("Downloading\u2026"));
    EXPECT_TRUE(shown(QStringLiteral("project-download-progress-q3")));
    for (const char* id : {"q1", "q2"}) {
        EXPECT_EQ(text(QStringLiteral("download-project-") + id), QStringLiteral("Download pending\u2026"));
        EXPECT_EQ(text(QStringLiteral("project-download-status-") + id), QStringLiteral("Queued for download"));
        EXPECT_FALSE(shown(QStringLiteral("project-download-progress-") + id));
        EXPECT_FALSE(waitFor<QPushButton>(QStringLiteral("download-project-") + id)->isEnabled());
    }
    standin.control("faults/release", {{"hold", "first"}});

    EXPECT_TRUE(waitUntil([&] {
        watch();
        return screen->state()._downloads.empty();
    }));
    EXPECT_EQ(started, (std::vector<QString>{"q3", "q1", "q2"}));
    EXPECT_EQ(text(QStringLiteral("project-download-status-q3")),
              QStringLiteral("Download could not be completed. Try again to resume."));
    EXPECT_TRUE(text(QStringLiteral("recipientError")).startsWith(QStringLiteral("Third: ")))
        << text(QStringLiteral("recipientError")).toStdString();
    for (const char* id : {"q1", "q2"})
        EXPECT_EQ(text(QStringLiteral("project-download-status-") + id), QStringLiteral("Download complete"));
    const QStringList saved = filesUnder(d1.path()).filter(QStringLiteral("/IMG_q1.jpg"));
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(contents(saved.front()), QByteArray("bytes of q1"));
    EXPECT_EQ(text(QStringLiteral("download-project-q3")), QStringLiteral("Download to computer"));
}

TEST_F(RecipientViewTest, DownloadToComputerAsksTheRealFolderPanel) {
    shareCollection("r1", "Real Panel");
    UploaderWorkspaceScreen* screen = signIn(kRecipient);
    ASSERT_NE(screen, nullptr);
    ui::setOpenPanelHandler({});
    QTemporaryDir folder;

    // While the panel is open the card waits for it; a cancel puts it back.
    click(QStringLiteral("download-project-r1"));
    QFileDialog* panel = waitForFilePanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(text(QStringLiteral("download-project-r1")), QStringLiteral("Download pending\u2026"));
    EXPECT_EQ(text(QStringLiteral("project-download-status-r1")), QStringLiteral("Choose a download folder\u2026"));
    ASSERT_TRUE(cancelFilePanel(panel));
    EXPECT_TRUE(waitUntil([&] { return screen->state()._downloads.empty(); }));
    EXPECT_EQ(text(QStringLiteral("download-project-r1")), QStringLiteral("Download to computer"));
    EXPECT_TRUE(waitFor<QPushButton>(QStringLiteral("download-project-r1"))->isEnabled());

    click(QStringLiteral("download-project-r1"));
    ASSERT_TRUE(chooseInFilePanel(waitForFilePanel(), {folder.path()}));
    EXPECT_TRUE(waitUntil([&] { return screen->state()._downloads.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(text(QStringLiteral("project-download-status-r1")), QStringLiteral("Download complete"));
    const QStringList saved = filesUnder(folder.path()).filter(QStringLiteral("/IMG_r1.jpg"));
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(contents(saved.front()), QByteArray("bytes of r1"));
}

TEST_F(RecipientViewTest, ARequiredUpdateClosesTheOpenFolderPanelAndOpensNoOther) {
    shareCollection("u1", "Under Update");
    // The version policy requires an update; it arrives when the test says.
    standin.control("version/policy", {{"platform", "linux"},
                                       {"policy",
                                        {{"enabled", true},
                                         {"latestVersion", "999.0.0"},
                                         {"latestBuild", 1},
                                         {"minimumVersion", "999.0.0"},
                                         {"minimumBuild", 1},
                                         {"updateUrl", "https://kavrohaven.com/download/linux"}}}});
    standin.control("faults", {{"method", "POST"}, {"path", "/functions/getAppVersionPolicy"}, {"hold", "policy"}});
    UploaderWorkspaceScreen* screen = signIn(kRecipient);
    ASSERT_NE(screen, nullptr);
    ui::setOpenPanelHandler({});

    // The real folder panel is open when the update screen takes over: it
    // closes as a cancel, and nothing is downloaded.
    click(QStringLiteral("download-project-u1"));
    QPointer<QFileDialog> panel = waitForFilePanel();
    ASSERT_FALSE(panel.isNull());
    standin.control("faults/release", {{"hold", "policy"}});
    waitFor(QStringLiteral("updateScreen"));
    EXPECT_TRUE(waitUntil([&] { return !filePanelShown(); }));
    EXPECT_TRUE(waitUntil([&] { return screen->state()._downloads.empty(); }));
    EXPECT_EQ(sent("getR2FileUrl"), 0u);

    // Work still running below the update screen asks for a folder: no
    // panel opens, and nothing is downloaded.
    const auto project = named(screen, QStringLiteral("Under Update"));
    ASSERT_TRUE(project);
    QCoro::Task<void> asking = screen->_downloadProject(*project);
    spinFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(filePanelShown()) << "a panel opened over the update screen";
    if (filePanelShown()) cancelFilePanel(waitForFilePanel());
    EXPECT_TRUE(waitUntil([&] { return asking.isReady(); }));
    EXPECT_TRUE(screen->state()._downloads.empty());
    EXPECT_EQ(sent("getR2FileUrl"), 0u);
}

TEST_F(RecipientViewTest, SigningOutStopsTheQueueAndCommitsNothing) {
    shareCollection("s1", "Running");
    shareCollection("s2", "Waiting");
    UploaderWorkspaceScreen* screen = signIn(kRecipient);
    ASSERT_NE(screen, nullptr);
    QTemporaryDir d1, d2;
    // The first file is held long past the end of the test.
    standin.control("faults", {{"path", "/objects/"}, {"delayMs", 20000}, {"count", 1}});
    panelAnswers() = {d1.path(), d2.path()};
    click(QStringLiteral("download-project-s1"));
    click(QStringLiteral("download-project-s2"));
    EXPECT_TRUE(waitUntil([&] {
        const auto running = screen->state()._downloads.find(QStringLiteral("s1"));
        return screen->state()._downloads.size() == 2 && running != screen->state()._downloads.end() &&
               running->second->started;
    }));
    EXPECT_TRUE(waitUntil([&] { return standin.control("requests?prefix=/objects/").size() >= 1; }));
    const size_t addressesBefore = sent("getR2FileUrl");

    const std::weak_ptr<CreatorBackend> signedOut = screen->backend();
    click(QStringLiteral("workspaceSignOutButton"));
    click(QStringLiteral("signOutConfirmButton"));
    waitFor(QStringLiteral("qrCode"));
    // The running download ended (it held the signed-out backend until then).
    EXPECT_TRUE(waitUntil([&] { return signedOut.expired(); }));
    spinFor(std::chrono::milliseconds(100));
    // Nothing more was asked for, and no collection file was committed.
    EXPECT_EQ(sent("getR2FileUrl"), addressesBefore);
    for (const QTemporaryDir* dir : {&d1, &d2})
        for (const QString& path : filesUnder(dir->path()))
            EXPECT_FALSE(path.endsWith(QStringLiteral(".jpg"))) << path.toStdString();
}

}  // namespace
}  // namespace kavro::test
