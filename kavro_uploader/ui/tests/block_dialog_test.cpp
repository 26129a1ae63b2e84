// Blocking from the sharing pool against the stand-in: saving shared
// collections first, the failure texts before and after the block request,
// the preview's variants, the storage upgrade, and the notices of accounts
// that blocked the user.
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_connections/connections_gateway.h"
#include "kavro_uploader/connections_channel.h"
#include "kavro_uploader/ui/sharing/block_dialog.h"
#include "kavro_uploader/ui/sharing/connection_list.h"
#include "kavro_uploader/ui/sharing/connections_screen.h"
#include "kavro_uploader/ui/sharing/sharing_block_notices.h"
#include "kavro_uploader/ui/tests/sharing_fixture.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::runTask;
using kavro::test::spinFor;

namespace {

// A finished task for the callbacks below. They are plain lambdas and not coroutines, so their
// counting happens when they are called, not when the task is awaited.
QCoro::Task<void> done() { co_return; }

class BlockDialogTest : public kavro::test::SharingScreens {
protected:
    // The professional shares three collections with Riley; B holds nothing.
    void SetUp() override {
        pro = account("pro", "photographer");
        riley = account("riley", "client");
        runTask(pro->createClient("Riley", "riley@example.test"));
        // The client's id is read back from the reloaded workspace by e-mail address, since the
        // projects below need it.
        rileyClient = clientIdFor(runTask(pro->loadWorkspace()), "riley@example.test");
        for (const auto& [name, bytes] : {std::pair{"A", 3000}, {"B", 0}, {"C", 2000}}) {
            const QString id = runTask(pro->createProject(rileyClient, name, "", std::nullopt, {}, ""));
            // B gets no file, so it adds nothing to the space needed (3000 + 0 + 2000 = 5000
            // bytes) and is not among the collections that are copied, yet it still counts as a
            // shared collection.
            if (bytes > 0) addFile(id, "a.jpg", "signature_full", bytes);
            runTask(pro->assignProjectClient(id, rileyClient));
            ids[name] = id.toStdString();
        }
    }

    // Riley's pool with the block dialog opened for the professional.
    void openBlockDialog() {
        PoolAction changed = [this]() -> QCoro::Task<void> {
            ++changes;
            return done();
        };
        StorageAction storage = [this]() -> QCoro::Task<void> {
            ++storageRuns;
            standin.control("workspace/account", {{"uid", "riley"},
                                                  {"subscription", {{"active", true}, {"storageLimitBytes", 1'000'000'000}}}});
            return done();
        };
        OpenCollectionAction openCollection = [this](SharedCollectionRef ref) -> QCoro::Task<void> {
            opened << ref.id;
            return done();
        };
        // The progress text as each copy starts: it is set before the copy is sent.
        const ConnectionsGateway inner = connectionsGateway(riley);
        // Wraps the real gateway to look at the dialog at the moment a copy is requested. `inner`
        // is captured by value because the wrapper is used by the screen after this function has
        // returned.
        ConnectionsGateway watching{[inner, this](const QString& function, const Json& request) {
            if (function == "copySharedProjectToPersonalSpace") {
                auto* label = navigator.top() ? navigator.top()->findChild<QLabel*>("blockProgressText") : nullptr;
                // A missing or hidden label is recorded as an empty string, so the list still gets
                // one entry per copy and the comparison in the test fails visibly.
                progressAtCopy << (label && label->isVisibleTo(&navigator) ? label->text() : QString());
            }
            return inner.call(function, request);
        }};
        screen = new ConnectionsScreen(watching, false, storage, openCollection, changed);
        // The push is stored and not awaited, which lets the test go on driving the screen while
        // it is open.
        running.push_back(navigator.push(screen));
        ASSERT_TRUE(waitUntil([this] { return !screen->isLoading(); }));
        ConnectionListView* list = screen->list();
        // The click goes to the list's viewport, at the centre of the rectangle the list reports
        // for the Change button of row 0, the single connection. The list must have loaded first,
        // hence the wait above.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->buttonRect(0, ConnectionDelegate::Button::Change).center());
        ASSERT_TRUE(topIs("blockDialog"));
    }

    // Takes effect for previews loaded afterwards, so call it before opening the dialog.
    void setStorage(long long limit) {
        standin.control("workspace/account",
                        {{"uid", "riley"}, {"subscription", {{"active", true}, {"storageLimitBytes", limit}}}});
    }

    std::shared_ptr<CreatorBackend> pro, riley;
    QString rileyClient;
    std::map<std::string, std::string> ids;
    ConnectionsScreen* screen = nullptr;
    int changes = 0;
    int storageRuns = 0;
    QStringList opened;
    QStringList progressAtCopy;
    // Holds the tasks of all pushed screens for the life of the fixture; a test may push several
    // in turn.
    std::vector<QCoro::Task<QVariant>> running;
};

TEST_F(BlockDialogTest, SavesTheCollectionsThatNeedSpaceThenBlocks) {
    openBlockDialog();
    EXPECT_EQ(text("blockDialogTitle"), "Block pro?");
    EXPECT_EQ(text("blockIntro"),
              "Choose what to keep before shared collections disappear. Your own saved copies remain available.");
    EXPECT_EQ(text("storageFigures"), "Additional space needed: 5000 B. Personal storage: 0 B of 15.00 GB used.");
    EXPECT_EQ(visible("blockNotice"), nullptr);
    EXPECT_NE(visible("upgradeStorageButton"), nullptr);
    EXPECT_EQ(waitFor<QPushButton>("blockWithoutSavingButton")->text(), "Block without saving");

    // One failure of the block request alone: both copies succeed first, which brings up the texts
    // for a block that fails after saving.
    faultOnce("setUserBlock", 500, "The block service is unavailable.");
    click("saveThenBlockButton");
    ASSERT_TRUE(waitUntil([&] { return visible("blockError") != nullptr; }));
    // The count is 2 and not 3 because the empty collection B is left out; A and C are copied in
    // that order.
    EXPECT_EQ(progressAtCopy, (QStringList{"Saving collection 1 of 2\u2026", "Saving collection 2 of 2\u2026"}));
    EXPECT_EQ(text("blockError"), "The block service is unavailable.");
    EXPECT_EQ(text("blockErrorExplanation"),
              "The block could not be confirmed. Refresh your pool to check its status. Saved copies remain available.");
    EXPECT_EQ(text("blockSavedCollections"), "Saved to Personal Space: A, C.");
    const auto copies = sent("copySharedProjectToPersonalSpace");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0]["projectId"], ids["A"]);
    EXPECT_EQ(copies[1]["projectId"], ids["C"]);
    // `requireSaved` is true on the path that saves first and false on the one that blocks without
    // saving, as the next test checks.
    EXPECT_EQ(sent("setUserBlock").back(), Json({{"connectionId", "uid:pro"}, {"blocked", true}, {"requireSaved", true}}));
    EXPECT_TRUE(topIs("blockDialog"));

    // Again: what was saved is not copied twice; the block goes through.
    click("saveThenBlockButton");
    ASSERT_TRUE(topIs("connectionsScreen"));
    // Still the two copies of the first attempt: the dialog stayed open in between and kept track
    // of what it had saved.
    EXPECT_EQ(sent("copySharedProjectToPersonalSpace").size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return !screen->isChanging(); }));
    // The failed attempt did not run the callback; it ran once, after the dialog had closed.
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(screen->connections().front().blockedByMe);
}

TEST_F(BlockDialogTest, AFailedCopyLeavesTheBlockUnsentAndBlockingWithoutSavingAsks) {
    openBlockDialog();
    // The fault hits the first copy, so nothing has been saved and the block request must not
    // follow.
    faultOnce("copySharedProjectToPersonalSpace", 500, "Copy failed.");
    click("saveThenBlockButton");
    ASSERT_TRUE(waitUntil([&] { return visible("blockError") != nullptr; }));
    EXPECT_EQ(text("blockError"), "Copy failed.");
    EXPECT_EQ(text("blockErrorExplanation"),
              "Blocking has not completed. Your independent saved copies are kept; you can retry.");
    // With no finished copy there is no list of saved collections to show.
    EXPECT_EQ(visible("blockSavedCollections"), nullptr);
    EXPECT_TRUE(sent("setUserBlock").empty());

    click("blockWithoutSavingButton");
    ASSERT_TRUE(topIs("confirmBlockDialog"));
    EXPECT_EQ(text("confirmBlockDialogTitle"), "Block without saving?");
    // Declining returns to the block dialog with nothing sent, from where the same button can ask
    // again.
    confirm(false);
    ASSERT_TRUE(topIs("blockDialog"));
    EXPECT_TRUE(sent("setUserBlock").empty());
    click("blockWithoutSavingButton");
    confirm(true);
    ASSERT_TRUE(topIs("connectionsScreen"));
    EXPECT_EQ(sent("setUserBlock").back(), Json({{"connectionId", "uid:pro"}, {"blocked", true}, {"requireSaved", false}}));
}

TEST_F(BlockDialogTest, EscapeCancelsUnlessBusyAndAClickOutsideNeverCloses) {
    openBlockDialog();
    // A point near the corner of the dialog's parent, outside the dialog itself.
    QTest::mouseClick(navigator.top()->parentWidget(), Qt::LeftButton, {}, QPoint(3, 3));  // the barrier
    EXPECT_TRUE(topIs("blockDialog"));
    // Gives the focus to a widget inside the dialog, so that the key press sent to the focus
    // widget reaches it.
    waitFor("cancelButton")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(topIs("connectionsScreen"));
    ASSERT_TRUE(waitUntil([&] { return !screen->isChanging(); }));
    EXPECT_EQ(changes, 1);  // answered as "Cancel": the pool is told and reloads
    EXPECT_TRUE(sent("setUserBlock").empty());

    // While the collections are being saved, Escape does nothing.
    QTest::mouseClick(screen->list()->viewport(), Qt::LeftButton, {},
                      screen->list()->buttonRect(0, ConnectionDelegate::Button::Change).center());
    ASSERT_TRUE(topIs("blockDialog"));
    // The hold keeps the copy request unanswered until it is released by the same name, which
    // leaves the dialog busy for as long as the test needs.
    standin.control("faults", {{"method", "POST"}, {"path", "/functions/copySharedProjectToPersonalSpace"},
                               {"hold", "save"}});
    click("saveThenBlockButton");
    ASSERT_TRUE(waitUntil([&] { return visible("blockProgress") != nullptr; }));
    // The focus goes to the dialog itself, so Escape is delivered to it without relying on a
    // button that may be disabled while saving.
    navigator.top()->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(topIs("blockDialog"));
    // Once released, the held copy completes, the rest of the saving runs, and the block closes
    // the dialog without another click.
    standin.control("faults/release", {{"hold", "save"}});
    ASSERT_TRUE(topIs("connectionsScreen"));  // the block goes through and closes it
    EXPECT_EQ(sent("setUserBlock").back(), Json({{"connectionId", "uid:pro"}, {"blocked", true}, {"requireSaved", true}}));
}

// Each variant changes what the preview contains or how much room Riley has, then checks the
// notice, the upgrade button and the save button together. The part after the loop starts from the
// state the last variant left behind.
TEST_F(BlockDialogTest, PreviewVariants) {
    struct Variant {
        const char* name;
        Json extra;       // appended to the preview
        long long limit;  // Riley's storage
        const char* notice;
        bool upgrade;
        bool canSave;
    };
    // The first two variants have ample storage and differ in the added collection; saving stays
    // possible for the others. The third adds nothing but sets a limit of 4000, below the 5000
    // bytes needed, so saving is off and the upgrade is offered.
    const Variant variants[] = {
        {"unavailable", {{{"id", "gone"}, {"name", "Gone"}, {"unavailable", true}}}, 15'000'000'000,
         "Some collections are no longer shared with your account. They cannot be saved or downloaded now.", false, true},
        {"linked", {{{"id", "kavro-haven"}, {"name", "Linked"}, {"sourceType", "mega"}}}, 15'000'000'000,
         "Linked collections currently need to be downloaded manually before blocking. Personal Space saving is "
         "available for hosted collections.",
         false, true},
        {"no room", Json::array(), 4000,
         "There is not enough Personal Space. Free space, purchase a larger plan, or download the files manually.", true,
         false},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        // Sent for every variant, even with an empty array, so that the collection added by the
        // previous one is gone.
        standin.control("connections/preview-extra", {{"uid", "riley"}, {"connectionId", "uid:pro"}, {"projects", v.extra}});
        setStorage(v.limit);
        openBlockDialog();
        EXPECT_EQ(text("blockNotice"), v.notice);
        EXPECT_EQ(visible("upgradeStorageButton") != nullptr, v.upgrade);
        EXPECT_EQ(waitFor<QPushButton>("saveThenBlockButton")->isEnabled(), v.canSave);

        click("downloadManuallyButton");
        const auto buttons = visibleAll<QPushButton>("openSharedCollectionButton");
        // A, B and C are all listed, the empty B included, plus the added collection if there is
        // one: 3 or 4 buttons.
        ASSERT_EQ(buttons.size(), v.extra.empty() ? 3 : 4);
        // The unavailable collection is the one that cannot be opened; the linked one can,
        // although it cannot be saved.
        for (QPushButton* b : buttons) EXPECT_EQ(b->isEnabled(), b->text() != "Gone") << b->text().toStdString();
        click("cancelButton");
        ASSERT_TRUE(waitUntil([&] { return !screen->isChanging(); }));
        // Pops the pool as well, since openBlockDialog pushes a new screen on each pass.
        click("backButton");
        ASSERT_TRUE(waitUntil([&] { return navigator.depth() == 0; }));
    }

    // After the storage plans dialog the figures and the save button follow the new preview.
    openBlockDialog();
    // The limit of 4000 from the last variant still applies, which is why saving starts out
    // disabled here.
    ASSERT_FALSE(waitFor<QPushButton>("saveThenBlockButton")->isEnabled());
    click("upgradeStorageButton");
    // The storage callback has raised the limit to 1,000,000,000 bytes, well above 5000, and the
    // dialog must load its preview again to enable the button.
    ASSERT_TRUE(waitUntil([&] { return waitFor<QPushButton>("saveThenBlockButton")->isEnabled(); }));
    EXPECT_EQ(storageRuns, 1);
    EXPECT_EQ(text("storageFigures"), "Additional space needed: 5000 B. Personal storage: 0 B of 1.00 GB used.");

    // The manual list opens a collection through the workspace's action.
    click("downloadManuallyButton");
    // Index 2 is the third button, C, as the list keeps the order A, B, C.
    QPushButton* openC = visibleAll<QPushButton>("openSharedCollectionButton").at(2);
    ASSERT_TRUE(waitUntil([openC] { return !openC->rect().isEmpty(); }));  // the list has just been shown
    QTest::mouseClick(openC, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return opened == QStringList{QString::fromStdString(ids["C"])}; }));
}

TEST_F(BlockDialogTest, NothingSharedAsksBlockThisAccount) {
    // The professional's side: the recipient shares nothing with them.
    auto* proScreen = new ConnectionsScreen(connectionsGateway(pro), true, {}, {}, {});
    running.push_back(navigator.push(proScreen));
    ASSERT_TRUE(waitUntil([proScreen] { return !proScreen->isLoading(); }));
    ConnectionListView* list = proScreen->list();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->buttonRect(0, ConnectionDelegate::Button::Change).center());
    ASSERT_TRUE(topIs("blockDialog"));
    EXPECT_EQ(text("blockIntro"), "Sharing and notifications will stop in both directions. Your own collections and "
                                  "independent saved copies remain available.");
    // With nothing to save there is no list of choices, and the confirmation below asks a plainer
    // question than the one about saving.
    EXPECT_EQ(visible("sharedCollectionChoices"), nullptr);
    click("blockWithoutSavingButton");
    ASSERT_TRUE(topIs("confirmBlockDialog"));
    EXPECT_EQ(text("confirmBlockDialogTitle"), "Block this account?");
    confirm(true);
    ASSERT_TRUE(topIs("connectionsScreen"));
    ASSERT_TRUE(waitUntil([proScreen] { return !proScreen->isChanging(); }));
    EXPECT_TRUE(proScreen->connections().front().blockedByMe);
}

TEST_F(BlockDialogTest, NoticesListWhoBlockedTheUserAndOpenThePool) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    int poolOpened = 0;
    PoolAction openPool = [&poolOpened]() -> QCoro::Task<void> {
        ++poolOpened;
        return done();
    };
    // Set before the notices are created, so that their first load fails and the retry button
    // appears.
    faultOnce("getUserConnections", 500, "Offline.");
    auto* notices = new SharingBlockNotices(connectionsGateway(pro), 1, openPool);
    layout->addWidget(notices);
    navigator.setFirst(page);
    ASSERT_TRUE(waitUntil([&] { return visible("retrySharingUpdatesButton") != nullptr; }));
    EXPECT_EQ(visible("blockNoticePanel"), nullptr);

    // Nobody has blocked the user: nothing shows.
    click("retrySharingUpdatesButton");
    ASSERT_TRUE(waitUntil([&] { return notices->notices().has_value(); }));
    EXPECT_FALSE(notices->isVisible());

    // The block carries a blank name, yet the line expected below still says Riley, so a blank
    // must not be shown as the blocker's name.
    standin.control("connections/block", {{"blocker", "riley"}, {"blocked", "pro"}, {"name", " "}});
    notices->setRefreshKey(1);  // the same key: no reload
    // A reload that should not happen cannot be waited for; the event loop gets 50 ms in which a
    // wrong one would show up.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(notices->isVisible());
    // A key different from the last one triggers the reload that finds the block.
    notices->setRefreshKey(2);
    EXPECT_EQ(text("blockNoticeLine"), "Riley has blocked you.");
    EXPECT_EQ(text("blockNoticeText"), "Shared collections and new sharing are unavailable between these accounts. "
                                       "Independent Personal Space copies and files already downloaded remain available.");
    click("viewSharingPoolButton");
    EXPECT_TRUE(waitUntil([&] { return poolOpened == 1; }));
}

}  // namespace
