// The workspace screen against the demo stand-in: the landing's texts,
// loading order, selection, the subscription expiry, the sharing revision,
// the storage plans dialog and the account actions.
#include "kavro_uploader/ui/tests/workspace_fixture.h"

#include <QDir>
#include <QListView>
#include <QProgressBar>
#include <QTemporaryDir>

#include "kavro_common/coro.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/app_lifecycle.h"
#include "kavro_uploader/ui/sharing/connection_list.h"
#include "kavro_uploader/ui/sharing/connections_screen.h"
#include "kavro_uploader/ui/tests/test_images.h"
#include "standin/tests/mega_folder_writer.h"
#include "testsupport/files.h"

#include "kavro_uploader/ui/workspace/choose_collection_dialog.h"
#include "kavro_uploader/ui/workspace/landing_card.h"
#include "kavro_uploader/ui/workspace/workspace_app_bar.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::runTask;
using kavro::test::spinFor;

namespace {

class WorkspaceScreenTest : public kavro::test::WorkspaceFixture {
protected:
    // Counts requests that reached the server, not results the screen applied. A load that was
    // replaced or failed is included, and a raised count does not yet mean that the reply has been
    // handled.
    size_t loads() { return sent("getDesktopWorkspace"); }
    // The names a collection chooser offers, in order.
    static QStringList optionsOf(QListView* list) {
        QStringList names;
        for (int row = 0; row < list->model()->rowCount(); ++row)
            names << list->model()->index(row, 0).data().toString();
        return names;
    }
    // Clicks the chooser's row of `name`, scrolled into view first.
    static void chooseOption(QListView* list, const QString& name) {
        // A missing name gives row -1. The assertion then leaves only this helper, so the calling
        // test goes on and fails at its next check.
        const int row = static_cast<int>(optionsOf(list).indexOf(name));
        ASSERT_GE(row, 0) << name.toStdString();
        const QModelIndex index = list->model()->index(row, 0);
        list->scrollTo(index);
        // Item views take mouse events on their viewport, and visualRect is in viewport
        // coordinates. The rectangle is read after scrollTo because scrolling moves it.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
    }
    // A card that does not appear gives an empty string, so the caller's comparison fails instead
    // of dereferencing null.
    QString landingCardSubtitle(const char* name) {
        auto* card = waitFor<LandingCard>(QString::fromLatin1(name));
        return card ? card->subtitleText() : QString();
    }
};

}  // namespace

// Checks the seeded account's texts on the landing and the app bar, then both ways back from the
// collections page. The bare waitFor calls are checks as well, since each records a failure if its
// page does not show within ten seconds.
TEST_F(WorkspaceScreenTest, TheDemoProfessionalSeesTheLanding) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(text(QStringLiteral("landingHeading")), QStringLiteral("Professional workspace"));
    EXPECT_EQ(text(QStringLiteral("landingSubheading")), QStringLiteral("Choose where you want to work."));
    EXPECT_EQ(landingCardSubtitle("collectionsCard"), QStringLiteral("2 collections \u00B7 Upload and deliver your work"));
    EXPECT_EQ(landingCardSubtitle("recipientPoolCard"), QStringLiteral("2 people \u00B7 Manage everyone you share with"));
    EXPECT_EQ(landingCardSubtitle("instagramCard"), QStringLiteral("Set captions, hashtags, mentions and credits"));
    EXPECT_EQ(landingCardSubtitle("watermarkCard"), QStringLiteral("Control logo, text, position and transparency"));
    EXPECT_EQ(waitFor<LandingCard>(QStringLiteral("collectionsCard"))->accessibleName(),
              QStringLiteral("Collections. 2 collections \u00B7 Upload and deliver your work"));
    // The seeded plan: 15 GB, seven stored files of 495 bytes (one in Trash)
    // and a video of 10.
    EXPECT_EQ(text(QStringLiteral("storageTitle")), QStringLiteral("Professional storage"));
    EXPECT_EQ(text(QStringLiteral("storagePlan")), QStringLiteral("15 GB"));
    EXPECT_EQ(text(QStringLiteral("storage-total")), QStringLiteral("15.00 GB"));
    // Seven files of 495 bytes are 3465, and the video makes it 3475. Units are decimal: 3475 /
    // 1000 rounds to 3.5 KB, whereas dividing by 1024 would give 3.4. The file in Trash counts as
    // used.
    EXPECT_EQ(text(QStringLiteral("storage-used")), QStringLiteral("3.5 KB"));
    // The 3475 used bytes vanish in the rounding: 15,000,000,000 less 3475 is 14.999996525 GB,
    // shown as 15.00 GB.
    EXPECT_EQ(text(QStringLiteral("storage-remaining")), QStringLiteral("15.00 GB"));

    // The app bar: the account, the Home action disabled on the landing.
    EXPECT_EQ(text(QStringLiteral("accountLabel")), QStringLiteral("Alex Morgan"));
    EXPECT_EQ(text(QStringLiteral("accountIdentifier")), QStringLiteral("alex@example.test"));
    EXPECT_EQ(waitFor(QStringLiteral("accountBlock"))->toolTip(), QStringLiteral("Alex Morgan\nalex@example.test"));
    auto* avatar = waitFor<AvatarButton>(QStringLiteral("avatarButton"));
    EXPECT_EQ(avatar->letter(), QStringLiteral("A"));
    EXPECT_EQ(avatar->toolTip(), QStringLiteral("Edit profile"));
    // The button is visible but disabled here, which differs from the recipient's view, where it
    // is hidden altogether.
    EXPECT_FALSE(waitFor<QPushButton>(QStringLiteral("homeButton"))->isEnabled());

    // "Collections" switches to the collections page; Home and the title return.
    click(QStringLiteral("collectionsCard"));
    waitFor(QStringLiteral("collectionsPage"));
    EXPECT_TRUE(waitFor<QPushButton>(QStringLiteral("homeButton"))->isEnabled());
    click(QStringLiteral("homeButton"));
    waitFor(QStringLiteral("professionalLanding"));
    click(QStringLiteral("collectionsCard"));
    waitFor(QStringLiteral("collectionsPage"));
    click(QStringLiteral("workspaceTitleButton"));
    waitFor(QStringLiteral("professionalLanding"));
}

// Checks both sides of the breakpoint, measured on the width the cards get rather than on the
// window. At 719 the first card takes the full 719 and the second lies below it. At 720 each takes
// (720 - 18) / 2 = 351 beside an 18 pixel gap, and at 900 each takes 441.
TEST_F(WorkspaceScreenTest, CardsShareARowFrom720Available) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional", 1000, 2400);
    ASSERT_NE(screen, nullptr);
    QWidget* cards = waitFor(QStringLiteral("landingCards"));
    ASSERT_NE(cards, nullptr);
    auto* first = waitFor<LandingCard>(QStringLiteral("collectionsCard"));
    auto* second = waitFor<LandingCard>(QStringLiteral("recipientPoolCard"));
    // The landing's own breakpoint lies below the window's smallest width.
    app->setMinimumSize(0, 0);
    // Everything in the window's width that is not the row of cards. Adding it to a wanted row
    // width gives the window width to ask for, provided that margins do not change with the size;
    // the wait after the resize confirms that the row got exactly that width.
    const int frame = app->width() - cards->width();
    for (const int available : {719, 720, 900}) {
        app->resize(available + frame, 2400);
        ASSERT_TRUE(waitUntil([&] { return cards->width() == available; })) << available;
        // The cards are laid out a step after the row has its width.
        waitUntil([&] {
            return available < 720 ? first->width() == available && second->y() > first->y()
                                   : first->width() == (available - 18) / 2 && second->y() == first->y() &&
                                         second->x() == first->x() + first->width() + 18;
        });
        if (available < 720) {
            EXPECT_EQ(first->width(), available);
            EXPECT_GT(second->y(), first->y());
        } else {
            EXPECT_EQ(first->width(), (available - 18) / 2) << available;
            EXPECT_EQ(second->y(), first->y());
            EXPECT_EQ(second->x(), first->x() + first->width() + 18);
        }
        EXPECT_GE(first->height(), 190);
    }
}

// Covers a failing load that is followed by a good one, and then a failing load on its own. In the
// first case the error must stay out of sight; in the second it is reported, but the workspace
// already shown stays in place.
TEST_F(WorkspaceScreenTest, OnlyTheNewestLoadIsApplied) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    // The first of two refreshes is slow and fails: neither its error nor its
    // end may touch the second's result.
    standin.control("faults", {{"path", "/functions/getDesktopWorkspace"}, {"delayMs", 700}, {"count", 1},
                               {"status", 500}, {"body", "oops"}});
    const size_t before = loads();
    click(QStringLiteral("refreshButton"));
    // The second click waits until the first request has reached the server. The fault applies to
    // one request only, so this makes sure that it falls on the first load and leaves the second
    // to succeed.
    ASSERT_TRUE(waitUntil([&] { return loads() == before + 1; }));
    click(QStringLiteral("refreshButton"));
    ASSERT_TRUE(waitUntil([&] { return !screen->state()._loading; }));
    const auto applied = screen->state()._workspace;
    // The faulty reply is delayed by 700 ms. Spinning for 900 ms gives it time to arrive, so a
    // late error or a late end of loading would show in the checks that follow.
    spinFor(std::chrono::milliseconds(900));
    EXPECT_EQ(screen->state()._workspace, applied);
    EXPECT_FALSE(screen->state()._errorText.has_value());
    EXPECT_TRUE(waitFor(QStringLiteral("professionalLanding")));

    // A later load that fails keeps the workspace and carries the cleaned error.
    standin.control("faults", {{"path", "/functions/getDesktopWorkspace"}, {"count", 1}, {"status", 500}, {"body", "oops"}});
    // runTask drives the load to its end, so the state can be checked straight away without
    // polling. The one-shot fault is set just before, so this load is the one that meets it.
    runTask(screen->_load(true));
    EXPECT_EQ(screen->state()._workspace, applied);
    // The reply's body, "oops", does not reach the user; a fixed sentence takes its place.
    EXPECT_EQ(screen->state()._errorText, QStringLiteral("The secure service could not complete this request."));
    EXPECT_TRUE(waitFor(QStringLiteral("professionalLanding")));
    click(QStringLiteral("collectionsCard"));
    click(QStringLiteral("homeButton"));
    EXPECT_FALSE(screen->state()._errorText.has_value()) << "Home clears the error";
}

// The fault is set before signIn because signing in starts the first load. signIn still returns
// the screen, since loading also ends on failure. The fault covers one request, so the refresh
// gets a normal answer and brings up the landing in place of the error.
TEST_F(WorkspaceScreenTest, AFirstLoadThatFailsShowsTheErrorUntilRefresh) {
    standin.control("faults", {{"path", "/functions/getDesktopWorkspace"}, {"count", 1}, {"status", 500}, {"body", "oops"}});
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(text(QStringLiteral("workspaceError")), QStringLiteral("The secure service could not complete this request."));
    click(QStringLiteral("refreshButton"));
    waitFor(QStringLiteral("professionalLanding"));
}

// Takes a reload through three cases in turn: the selected collection still exists, it is gone
// while an upload runs, and it is gone with no upload running. Only the last may clear the panel,
// because dropping the rows earlier would pull them from under the running upload.
TEST_F(WorkspaceScreenTest, SelectionFollowsTheReloadedCollections) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    auto& state = screen->state();
    const QString first = state._workspace->projects.front().id;
    ASSERT_EQ(state._selectedProject->id, first);

    // The same id: only the record is replaced, the panel's choices stay.
    _UploadRow row;
    row.file = QStringLiteral("/tmp/a.jpg");
    state._uploadRows.push_back(row);
    // Raw files is chosen because it differs from the area a reset selects, so both a wrongly kept
    // and a wrongly cleared panel can be told apart below.
    state._projectArea = _ProjectArea::rawFiles;
    runTask(screen->_load(false));
    EXPECT_EQ(state._uploadRows.size(), 1u);
    EXPECT_EQ(state._projectArea, _ProjectArea::rawFiles);

    // A collection that vanished stays selected while an upload runs ...
    UploaderProject gone;
    gone.id = QStringLiteral("p_gone");
    // The server does not know this id, so the next reload returns a list without the selected
    // collection, just as if it had been deleted elsewhere.
    state._selectedProject = gone;
    state._uploading = true;
    runTask(screen->_load(false));
    EXPECT_EQ(state._selectedProject->id, QStringLiteral("p_gone"));
    EXPECT_EQ(state._uploadRows.size(), 1u);
    // ... and falls back to the first collection, with the panel reset, after it.
    state._uploading = false;
    runTask(screen->_load(false));
    EXPECT_EQ(state._selectedProject->id, first);
    EXPECT_TRUE(state._uploadRows.empty());
    EXPECT_EQ(state._projectArea, _ProjectArea::signatureEdits);
    EXPECT_EQ(state._selectedCategory, UploadCategory::instagram);
}

namespace {

// A clock that tests move by hand.
struct ManualClock {
    // Read once when the clock is made. Real time passing during the test does not move now(),
    // which changes with offsetMs alone.
    QDateTime base = QDateTime::currentDateTimeUtc();
    qint64 offsetMs = 0;
    QDateTime now() const { return base.addMSecs(offsetMs); }
};

}  // namespace

// The parameter is the time from sign-in to the expiry, in minutes.
class WorkspaceExpiryTest : public WorkspaceScreenTest, public ::testing::WithParamInterface<int> {};

TEST_P(WorkspaceExpiryTest, TheSubscriptionRefreshesAtItsExpiry) {
    // The cast comes first so that the whole product is computed in 64 bits. Sixty days are 86,400
    // minutes, or 5,184,000,000 ms, which is beyond a 32-bit int; ten minutes are 600,000 ms.
    const qint64 aheadMs = qint64(GetParam()) * 60 * 1000;
    // Shared between the test and the function stored in timings, because the application keeps
    // calling that function after the test body has returned, until the fixture closes the window.
    auto clock = std::make_shared<ManualClock>();
    timings.workspace.clock = [clock] { return clock->now(); };
    // A step of 25 ms in real time lets the timer look at the manual clock often, so moving the
    // clock by days is noticed within moments.
    timings.workspace.expiryStep = std::chrono::milliseconds(25);
    // The expiry is counted from the manual clock's base, not from the real time, so that aheadMs
    // is exactly the offset at which the plan ends. It is set before signIn so that the first load
    // already carries it.
    standin.control("workspace/account",
                    {{"uid", "demo-professional"},
                     {"subscription",
                      {{"active", true}, {"storageLimitBytes", 15'000'000'000LL}, {"storageLabel", "15 GB"},
                       {"expiresAt", clock->base.toMSecsSinceEpoch() + aheadMs}}}});
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    ASSERT_NE(screen->state()._expiryTimer, nullptr);
    // The pointer is used only up to the expiry. Once that has passed the screen holds no timer,
    // as the last check shows, so it must not be read after the clock is moved there.
    const DeadlineTimer* timer = screen->state()._expiryTimer;

    // Halfway: the timer keeps stepping and nothing is fetched.
    clock->offsetMs = aheadMs / 2;
    spinFor(std::chrono::milliseconds(120));
    EXPECT_TRUE(waitUntil([&] { return timer->steps() > 1; }));
    EXPECT_EQ(sent("getCreatorEntitlement"), 0u);
    EXPECT_EQ(text(QStringLiteral("storagePlan")), QStringLiteral("15 GB"));

    // At the expiry: one rebuild that sees the plan expired, one fetch.
    clock->offsetMs = aheadMs;
    EXPECT_TRUE(waitUntil([&] { return sent("getCreatorEntitlement") == 1; }));
    EXPECT_EQ(text(QStringLiteral("storagePlan")), QStringLiteral("No storage plan"));
    // The server still reports the same expiry after the fetch. This pause would reveal a screen
    // that answers an expiry already past by fetching again and again.
    spinFor(std::chrono::milliseconds(150));
    EXPECT_EQ(sent("getCreatorEntitlement"), 1u);
    EXPECT_EQ(screen->state()._expiryTimer, nullptr) << "an expiry in the past sets no timer";
}

// 10 minutes, and 60 days (beyond one timer interval).
INSTANTIATE_TEST_SUITE_P(Ahead, WorkspaceExpiryTest, ::testing::Values(10, 60 * 24 * 60));

// With an expiry one second in the past, loading starts neither a timer nor a fetch, so a plan
// that has already lapsed cannot cause a stream of requests. The fetch happens on the change from
// Hidden to Resumed. This test sets no clock of its own, hence the real time in the expiry.
TEST_F(WorkspaceScreenTest, APastExpiryRefreshesOnReturnToTheForeground) {
    standin.control("workspace/account",
                    {{"uid", "demo-professional"},
                     {"subscription",
                      {{"active", true}, {"storageLimitBytes", 15'000'000'000LL}, {"storageLabel", "15 GB"},
                       {"expiresAt", QDateTime::currentMSecsSinceEpoch() - 1000}}}});
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->state()._expiryTimer, nullptr);
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(sent("getCreatorEntitlement"), 0u);
    AppLifecycle::instance().setState(LifecycleState::Hidden);
    AppLifecycle::instance().setState(LifecycleState::Resumed);
    EXPECT_TRUE(waitUntil([&] { return sent("getCreatorEntitlement") == 1; }));
}

TEST_F(WorkspaceScreenTest, AChangedSharingRevisionClosesPagesAndReloadsQuietly) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    Navigator* navigator = app->navigator();
    // A copy that the test edits and sends back through the guard's signal, which stands for a
    // refreshed account without waiting for the guard's own check.
    DesktopAccount account = screen->account();

    // The same revision, whatever else changed: nothing happens.
    auto open = navigator->push(new Route(Route::Kind::Dialog));
    const size_t before = loads();
    account.displayName = QStringLiteral("Alex M.");
    emit guard()->accountRefreshed(account);
    // Nothing is supposed to happen, so there is no event to wait for. The pause gives an unwanted
    // close or reload time to show itself. The new name appearing below proves that the signal was
    // received.
    spinFor(std::chrono::milliseconds(150));
    EXPECT_EQ(navigator->depth(), 1);
    EXPECT_EQ(loads(), before);
    EXPECT_EQ(text(QStringLiteral("accountLabel")), QStringLiteral("Alex M."));

    // A new revision: the dialog closes and the workspace reloads without
    // the spinner.
    bool spinnerShown = false;
    QObject::connect(screen, &UploaderWorkspaceScreen::rebuilt, screen,
                     [&] { spinnerShown = spinnerShown || screen->state()._loading; });
    // Adding a suffix makes the revision differ from the current one whatever its value is.
    account.sharingRevision = account.sharingRevision + QStringLiteral("-next");
    emit guard()->accountRefreshed(account);
    // The request count rises when the server receives the request, before the reply is applied.
    // The empty load token shows that the load has ended too.
    EXPECT_TRUE(waitUntil([&] { return loads() == before + 1 && !screen->state()._loadToken; }));
    EXPECT_EQ(navigator->depth(), 0);
    EXPECT_FALSE(spinnerShown);
}

// Opens the dialog twice, because its two ways out differ: Close must send no request, while
// Refresh must send exactly one. Since the count is taken before the first way out, it covers
// both. The reload runs without leaving the loading flag set.
TEST_F(WorkspaceScreenTest, StoragePlansRefreshOnlyWhenAsked) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    click(QStringLiteral("storageUpgradeButton"));
    EXPECT_EQ(text(QStringLiteral("storagePlansTitle")), QStringLiteral("Upgrade your storage plan"));
    EXPECT_TRUE(text(QStringLiteral("storagePlansText"))
                    .startsWith(QStringLiteral("Choose 15 GB total storage, 50 GB total storage, 100 GB total storage, "
                                               "500 GB total storage or 1 TB total storage.\n\nYour new plan")));
    const size_t before = loads();
    click(QStringLiteral("storagePlansCloseButton"));
    spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(loads(), before);
    click(QStringLiteral("storageUpgradeButton"));
    click(QStringLiteral("storagePlansRefreshButton"));
    EXPECT_TRUE(waitUntil([&] { return loads() == before + 1 && !screen->state()._loadToken; }));
    EXPECT_FALSE(screen->state()._loading);
}

TEST_F(WorkspaceScreenTest, ARecipientSeesTheirStorageAndPurchaseText) {
    // Switched off before signing in, so the first load already shows the account without a plan.
    standin.control("workspace/account", {{"uid", "demo-recipient"}, {"subscription", {{"active", false}}}});
    UploaderWorkspaceScreen* screen = signIn("demo-recipient");
    ASSERT_NE(screen, nullptr);
    waitFor(QStringLiteral("recipientView"));
    EXPECT_EQ(text(QStringLiteral("storageTitle")), QStringLiteral("Personal storage"));
    EXPECT_EQ(text(QStringLiteral("storageUpgradeButton")), QStringLiteral("Buy storage in mobile app"));
    auto* avatar = waitFor<AvatarButton>(QStringLiteral("avatarButton"));
    EXPECT_FALSE(avatar->isEnabled());
    EXPECT_EQ(avatar->toolTip(), QStringLiteral("Profile"));
    // Looked up directly because waitFor accepts only visible widgets: for this hidden button it
    // would wait out its ten seconds and record a failure.
    EXPECT_FALSE(app->findChild<QWidget*>(QStringLiteral("homeButton"))->isVisibleTo(app.get()));
    click(QStringLiteral("storageUpgradeButton"));
    EXPECT_TRUE(text(QStringLiteral("storagePlansText"))
                    .startsWith(QStringLiteral("Recipients do not receive free Personal Space storage.")));
}

// Cancelling must leave everything as it was, so both the local sign-in and the server's log are
// checked after a pause. Confirming has to end the session in three places: the identity client's
// user, the stored token record, and the server, which gets one request to end the session.
TEST_F(WorkspaceScreenTest, SignOutAsksFirst) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    click(QStringLiteral("workspaceSignOutButton"));
    EXPECT_EQ(text(QStringLiteral("signOutDialogTitle")), QStringLiteral("Sign out of this computer?"));
    EXPECT_EQ(text(QStringLiteral("signOutDialogText")),
              QStringLiteral("Alex Morgan will be signed out on this computer. Uploads and downloads will stop. Files "
                             "already downloaded to this computer will remain."));
    click(QStringLiteral("signOutCancelButton"));
    EXPECT_TRUE(waitUntil([&] { return app->navigator()->depth() == 0; }));
    spinFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(identity->currentUid().has_value());
    EXPECT_EQ(sent("endDesktopSession"), 0u);

    click(QStringLiteral("workspaceSignOutButton"));
    click(QStringLiteral("signOutConfirmButton"));
    waitFor(QStringLiteral("qrCode"));
    EXPECT_FALSE(identity->currentUid().has_value());
    EXPECT_FALSE(store->record.has_value());
    EXPECT_EQ(sent("endDesktopSession"), 1u);
}

// Opens a collection by its id, first one that does not exist and then a real one, and goes on to
// the chooser used when a reference matches several. The chooser's answer is a position in the
// list of names, not a name, so equal names would still be told apart.
TEST_F(WorkspaceScreenTest, OpeningACollectionReference) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    const size_t before = loads();
    try {
        // runTask passes on the exception thrown inside the task, so reaching the next line means
        // that the missing collection was wrongly accepted.
        runTask(screen->_openSharedCollection(QStringLiteral("p_deleted")));
        ADD_FAILURE() << "a missing collection must fail";
    } catch (const std::exception& error) {
        EXPECT_EQ(_cleanError(error), QStringLiteral("This collection is no longer available."));
    }
    EXPECT_EQ(loads(), before + 1) << "it reloads first";

    // Copied, because opening a reference may reload the workspace and replace the list that this
    // element lives in.
    const UploaderProject portraits = screen->state()._workspace->projects.front();
    // Started without waiting for its end, so the test can read the browser's texts and leave it
    // while the task may still be running.
    kavro::startDetached(screen->_openSharedCollection(portraits.id), QStringLiteral("open"));
    EXPECT_EQ(text(QStringLiteral("browserCrumbRoot")), QStringLiteral("Collections"));
    EXPECT_EQ(text(QStringLiteral("browserCrumbCollection")), portraits.name);
    click(QStringLiteral("browserHome"));

    // Several matches: the chooser lists them by name, as written; the
    // keyboard chooses as a click does.
    const QStringList names{QStringLiteral("<img src=x>"), QStringLiteral("A & B"), QStringLiteral("<b>Bold</b>")};
    auto chosen = app->navigator()->pushFor<int>(new ChooseCollectionDialog(names));
    EXPECT_EQ(text(QStringLiteral("chooseCollectionTitle")), QStringLiteral("Choose a collection"));
    auto* list = waitFor<QListView>(QStringLiteral("chooseCollectionList"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(optionsOf(list), names);
    EXPECT_TRUE(list->hasFocus());
    // The list opens with its first row current: two steps down lead from row 0 to row 2, and
    // Return answers with 2.
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(runTask(std::move(chosen)), std::optional<int>(2));

    // A reference that stands for many: only the rows in view are drawn,
    // and the last one is reached and chosen like the first.
    QStringList many;
    for (int i = 0; i < 20000; ++i) many << QStringLiteral("Shoot %1").arg(i);
    auto last = app->navigator()->pushFor<int>(new ChooseCollectionDialog(many));
    list = waitFor<QListView>(QStringLiteral("chooseCollectionList"));
    ASSERT_NE(list, nullptr);
    // The list's height is capped at 420 pixels plus its frame at top and bottom, so 20,000 rows
    // scroll inside it instead of stretching the dialog.
    EXPECT_LE(list->height(), 420 + 2 * list->frameWidth());
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_EQ(list->currentIndex().data().toString(), QStringLiteral("Shoot 19999"));
    chooseOption(list, QStringLiteral("Shoot 19999"));
    // Positions count from zero, so the last of 20,000 names is 19999, which is also the number in
    // its label.
    EXPECT_EQ(runTask(std::move(last)), std::optional<int>(19999));
}

// Goes from the pool through the block dialog to a linked collection, for the three ways a
// reference can turn out: one match, several matches and none. The folders and the preview have to
// be in place before signing in, because the first load reads the linked folders.
TEST_F(WorkspaceScreenTest, ThePoolOpensLinkedCollectionsByTheirReference) {
    // The reader's caches and downloads of this test stay apart.
    const kavro::test::OwnTempFolder tmp;
    // The linked-folder API and its storage hosts are this stand-in's.
    routeMediaToStandin();
    // Linked folders: the service's own ("kavro-haven") holds two collections;
    // "garden" and "garden-2" are one collection each.
    QTemporaryDir folders;
    const auto link = [&](const char* id, const QString& root, const QStringList& children) {
        const QString dir = folders.filePath(QString::fromLatin1(id));
        QDir().mkpath(dir);
        kavro::test::MegaFolderWriter writer(dir, root);
        // Without children the picture lies in the root, which makes the whole folder one
        // collection named after its root. With children, each subfolder holding a picture becomes
        // a collection of its own.
        if (children.isEmpty()) writer.addFile(writer.rootHandle(), QStringLiteral("a.jpg"), kavro::test::flatJpeg(40, 30));
        for (const QString& child : children)
            writer.addFile(writer.addFolder(writer.rootHandle(), child), QStringLiteral("a.jpg"), kavro::test::flatJpeg(40, 30));
        // The folder must be complete on disk before the server is told to serve it. The link that
        // the server returns is then attached to the recipient's account under the given id, the
        // same id that the pool's entries refer to.
        writer.finish();
        const std::string url = standin.control("mega/folder", {{"dir", dir.toStdString()}})["link"].get<std::string>();
        standin.control("mega/link", {{"uid", "demo-recipient"}, {"link", url}, {"id", id}});
    };
    link("kavro-haven", QStringLiteral("Kavro Haven"), {QStringLiteral("Spring Wedding"), QStringLiteral("Autumn Portraits")});
    link("garden", QStringLiteral("Garden Party"), {});
    link("garden-2", QStringLiteral("Fairground"), {});
    // What blocking the professional would take away, as the pool lists it.
    standin.control("connections/preview-extra",
                    {{"uid", "demo-recipient"},
                     {"connectionId", "uid:demo-professional"},
                     {"projects", {{{"id", "kavro-haven"}, {"name", "Kavro Haven"}, {"sourceType", "mega"}},
                                   {{"id", "garden"}, {"name", "Garden Party"}, {"sourceType", "mega"}},
                                   {{"id", "old-link"}, {"name", "Old link"}, {"sourceType", "mega"}}}}});

    // Riley's pool, the block dialog for Alex, and its list of collections to open.
    ASSERT_NE(signIn("demo-recipient"), nullptr);
    click(QStringLiteral("professionalPoolButton"));
    auto* pool = waitFor<ConnectionsScreen>(QStringLiteral("connectionsScreen"));
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(waitUntil([pool] { return !pool->isLoading(); }));
    ConnectionListView* list = pool->list();
    // The row's buttons are found by a rectangle the list reports, not by object name, so the
    // click goes to the viewport at the middle of the first row's Change button.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->buttonRect(0, ConnectionDelegate::Button::Change).center());
    click(QStringLiteral("downloadManuallyButton"));
    // The dialog's open buttons share a name prefix, so the visible label decides which one is
    // meant. The search is repeated until the button shows, since the dialog may still be filling
    // in or coming back into view. A failed assertion here leaves only this lambda.
    const auto press = [&](const QString& prefix, const QString& label) {
        QAbstractButton* found = nullptr;
        waitUntil([&] {
            for (auto* b : app->findChildren<QAbstractButton*>())
                if (b->objectName().startsWith(prefix) && b->text() == label && b->isVisibleTo(app.get())) found = b;
            return found != nullptr;
        });
        ASSERT_NE(found, nullptr) << label.toStdString();
        EXPECT_TRUE(kavro::test::clickWhenLaidOut(found)) << label.toStdString();
    };
    // Checks which collection was opened and then goes back. It waits until the browser no longer
    // exists, so the next press meets the block dialog and a later check cannot find the old
    // browser.
    const auto browsing = [&](const QString& name) {
        EXPECT_EQ(text(QStringLiteral("browserCrumbCollection")), name);
        click(QStringLiteral("browserCrumbRoot"));  // back to the block dialog
        EXPECT_TRUE(waitUntil([&] { return !app->findChild<QWidget*>(QStringLiteral("clientProjectBrowser")); }));
    };

    // "garden" is its own link only: opened at once, "garden-2" is no match.
    press(QStringLiteral("openSharedCollectionButton"), QStringLiteral("Garden Party"));
    waitFor(QStringLiteral("clientProjectBrowser"));
    // Checked after the browser has appeared, when a chooser would already have been shown.
    // Matching ids by prefix would have offered "garden-2" here as well.
    EXPECT_EQ(app->findChild<QWidget*>(QStringLiteral("chooseCollectionDialog")), nullptr);
    browsing(QStringLiteral("Garden Party"));

    // The service's own link stands for every linked collection: the user chooses.
    press(QStringLiteral("openSharedCollectionButton"), QStringLiteral("Kavro Haven"));
    auto* choices = waitFor<QListView>(QStringLiteral("chooseCollectionList"));
    ASSERT_NE(choices, nullptr);
    QStringList offered = optionsOf(choices);
    // Sorted so that the check depends on which collections are offered and not on their order.
    // The four are two from "kavro-haven" and one each from "garden" and "garden-2".
    offered.sort();
    EXPECT_EQ(offered, (QStringList{QStringLiteral("Autumn Portraits"), QStringLiteral("Fairground"),
                                    QStringLiteral("Garden Party"), QStringLiteral("Spring Wedding")}));
    chooseOption(choices, QStringLiteral("Autumn Portraits"));
    browsing(QStringLiteral("Autumn Portraits"));

    // A link that is gone: the dialog says so.
    press(QStringLiteral("openSharedCollectionButton"), QStringLiteral("Old link"));
    EXPECT_EQ(text(QStringLiteral("blockError")), QStringLiteral("This collection is no longer available."));
}

// Refresh pressed while a load is under way joins the one load that follows
// it: one click costs one listing of the linked folder. Five fast clicks cost
// one too: the load they replace reads no folder once they are in. Clicks
// while its listing is under way cost two (it may have been asked before the
// change the user refreshes for), also when that listing fails; the list
// comes back once, whole, without a warning.
TEST_F(WorkspaceScreenTest, RefreshesPressedDuringALoadJoinTheOneThatFollows) {
    // Four subfolders in one linked folder give four collections but need a single listing, so the
    // number of listings shows how often the folder was read and not how many collections it
    // holds.
    const kavro::test::OwnTempFolder tmp;
    routeMediaToStandin();
    QTemporaryDir folder;
    kavro::test::MegaFolderWriter writer(folder.path(), QStringLiteral("Galleries"));
    for (int i = 0; i < 4; ++i)
        writer.addListedFile(writer.addFolder(writer.rootHandle(), QStringLiteral("Gallery %1").arg(i), 1'700'000'000 - i),
                             QStringLiteral("g%1.nef").arg(i), 1000);
    writer.finish();
    const std::string url = standin.control("mega/folder", {{"dir", folder.path().toStdString()}})["link"].get<std::string>();
    standin.control("mega/link", {{"uid", "demo-recipient"}, {"link", url}, {"id", "galleries"}});

    UploaderWorkspaceScreen* screen = signIn("demo-recipient");
    ASSERT_NE(screen, nullptr);
    // Listings are requests to the linked-folder service and are counted apart from workspace
    // loads, because a load that is replaced early may reach the workspace function without ever
    // reading the folder.
    const auto listings = [&] { return standin.control(QStringLiteral("requests?prefix=/cs")).size(); };
    const auto linked = [&] {
        int n = 0;
        for (const UploaderProject& p : screen->state()._workspace->sharedProjects) n += p.isLinked();
        return n;
    };
    ASSERT_EQ(linked(), 4);
    auto* refresh = waitFor<QPushButton>(QStringLiteral("refreshButton"));
    ASSERT_NE(refresh, nullptr);
    const struct {
        int clicks;        // at once
        int whileListing;  // more once the first listing is asked for
        int status;        // of the first listing; 0: served
        size_t listings;
        size_t loads;
    } rows[] = {{1, 0, 0, 1, 1}, {5, 0, 0, 1, 2}, {1, 4, 0, 2, 2}, {1, 4, 500, 2, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.clicks << " + " << row.whileListing << " clicks, first listing "
                                        << row.status);
        const size_t before = listings();
        const size_t loadsBefore = loads();
        // Remembered so that the wait below can tell a newly applied workspace from the one
        // already on screen, which would satisfy the other conditions if the load had ended
        // without a result.
        const std::uint64_t shown = screen->state()._workspace.generation();
        // The first listing waits until every click is in.
        Json hold = {{"path", "/cs"}, {"hold", "listing"}, {"count", 1}};
        // The status is added only when it is not zero, so a held request without one is served
        // normally after its release.
        if (row.status) hold["status"] = row.status;
        standin.control("faults", hold);
        // QTest::mouseClick sends its events straight to the button, so the clicks follow one
        // another without waiting for a reply. That puts all of them into the load that the first
        // one began.
        for (int i = 0; i < row.clicks; ++i) QTest::mouseClick(refresh, Qt::LeftButton);
        EXPECT_TRUE(screen->state()._loading) << "the spinner shows at once";
        // The first listing is now held at the server, so the further clicks are certain to fall
        // while it is under way.
        ASSERT_TRUE(waitUntil([&] { return listings() == before + 1; }));
        for (int i = 0; i < row.whileListing; ++i) QTest::mouseClick(refresh, Qt::LeftButton);
        standin.control("faults/release", {{"hold", "listing"}});
        ASSERT_TRUE(waitUntil([&] {
            return !screen->state()._loadToken && !screen->state()._loading &&
                   screen->state()._workspace.generation() != shown;
        }));
        EXPECT_EQ(listings(), before + row.listings);
        EXPECT_EQ(loads(), loadsBefore + row.loads);
        // This also holds for the row whose first listing fails with 500: that listing belongs to
        // the replaced load, so its warning must not appear, and the four collections come from
        // the second.
        EXPECT_TRUE(screen->state()._workspace->linkedWarnings.isEmpty());
        EXPECT_FALSE(screen->state()._errorText.has_value());
        EXPECT_EQ(linked(), 4);
        EXPECT_TRUE(waitFor(QStringLiteral("recipientView")));
    }
}

// A load asked for while one is under way joins the one that follows it:
// the spinner shows at once, even over a quiet reload, and only the load
// that follows is shown, so the selected collection's files are listed
// once.
TEST_F(WorkspaceScreenTest, ALoadWithOneToFollowIsNotShown) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    screen->showProjects();
    // The first file listing has to be over before anything is counted, or it would be mistaken
    // for one caused by the reloads below.
    ASSERT_TRUE(waitUntil([&] { return screen->state()._selectedProject && !screen->state()._loadingStoredFiles; }));
    auto* refresh = waitFor<QPushButton>(QStringLiteral("refreshButton"));
    ASSERT_NE(refresh, nullptr);
    const auto listed = [&] { return sent("getR2ProjectManifest"); };
    struct Row {
        const char* what;
        bool quietFirst;  // the load under way shows no spinner (a reload after a change)
    };
    for (const Row& row : {Row{"Refresh during a Refresh", false}, Row{"Refresh during a quiet reload", true}}) {
        SCOPED_TRACE(row.what);
        const size_t loadsBefore = loads(), listedBefore = listed();
        standin.control("faults", {{"path", "/functions/getDesktopWorkspace"}, {"hold", "workspace"}, {"count", 1}});
        // Holds the quiet load when the row asks for one and stays empty otherwise. The load
        // starts running when it is called and is kept here without being waited for, so the click
        // below can arrive in the middle of it.
        std::optional<QCoro::Task<bool>> quiet;
        if (row.quietFirst) quiet.emplace(screen->_load(false));
        else QTest::mouseClick(refresh, Qt::LeftButton);
        // The request is held at the server from here until the release, so the next click is sure
        // to meet a load under way. For the quiet row, it is this click that must bring up the
        // spinner.
        ASSERT_TRUE(waitUntil([&] { return loads() == loadsBefore + 1; }));
        QTest::mouseClick(refresh, Qt::LeftButton);
        EXPECT_TRUE(screen->state()._loading) << "the spinner shows at once";
        standin.control("faults/release", {{"hold", "workspace"}});
        // Both loads must have been requested and the file listing must have ended. Without the
        // count, the wait could be met between the two loads, when nothing happens to be running.
        ASSERT_TRUE(waitUntil([&] {
            return !screen->state()._loadToken && !screen->state()._loading && !screen->state()._loadingStoredFiles &&
                   loads() == loadsBefore + 2;
        }));
        // Loads run one after another: the first one's listing would be in by now.
        EXPECT_EQ(listed(), listedBefore + 1) << "only the load that follows lists the files";
    }
}

// Opening an editor and going back changes nothing on the server, so neither editor may cost a
// load. The pause gives an unwanted one time to arrive. The recipient pool is the contrast:
// leaving it costs exactly one load, even though nothing was changed there.
TEST_F(WorkspaceScreenTest, EditorsClosedWithoutSavingDoNotReload) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    const size_t before = loads();
    click(QStringLiteral("instagramCard"));
    click(QStringLiteral("instagramBackButton"));
    click(QStringLiteral("watermarkCard"));
    click(QStringLiteral("watermarkBackButton"));
    spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(loads(), before);
    // The pool reloads quietly once its page has closed.
    click(QStringLiteral("recipientPoolCard"));
    click(QStringLiteral("backButton"));
    EXPECT_TRUE(waitUntil([&] { return loads() == before + 1; }));
}

// An edited profile is laid over the session's account as long as its photo version is higher. The
// test puts the override into the state directly and asks for the app bar to be redrawn, without
// opening the profile editor.
TEST_F(WorkspaceScreenTest, TheProfileResultShowsOnlyWithANewerPhoto) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    DesktopAccount edited = screen->account();
    edited.displayName = QStringLiteral("<b>Alex</b>");
    // The number is added to the session account's photo version. With 0 the versions are equal
    // and the session's name stays; with 1 the override is newer and its name shows, markup
    // included, as plain text.
    for (const auto& [version, shown] : {std::pair<qint64, bool>{0, false}, {1, true}}) {
        edited.photoVersion = screen->account().photoVersion + version;
        screen->state()._accountOverride = edited;
        screen->changed(UploaderWorkspaceScreen::AppBar);
        EXPECT_EQ(text(QStringLiteral("accountLabel")), shown ? QStringLiteral("<b>Alex</b>") : QStringLiteral("Alex Morgan"));
    }
    auto* avatar = waitFor<AvatarButton>(QStringLiteral("avatarButton"));
    // The letter comes from the name as written, so it is the opening bracket and not the A inside
    // the markup.
    EXPECT_EQ(avatar->letter(), QStringLiteral("<"));
    // A photo address that the approved-host check refuses shows the letter.
    edited.photoUrl = QStringLiteral("http://127.0.0.1:1/photo.jpg");
    // Raised again to keep the override ahead of the session's account, now by two, so that its
    // photo address is the one in use.
    edited.photoVersion += 1;
    screen->state()._accountOverride = edited;
    screen->changed(UploaderWorkspaceScreen::AppBar);
    spinFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(avatar->hasPhoto());
    // Another account from the session guard with an equal photo version takes over again.
    DesktopAccount fresh = screen->account();
    // With equal versions the override is no longer newer, so the session's name comes back even
    // though the override is still different.
    fresh.photoVersion = edited.photoVersion;
    emit guard()->accountRefreshed(fresh);
    EXPECT_EQ(text(QStringLiteral("accountLabel")), QStringLiteral("Alex Morgan"));
}

// A letter here is what a reader sees as one character, which may be several code points. Cutting
// after the first UTF-16 unit would lose accents and split surrogate pairs. An empty name gives an
// empty string.
TEST(AvatarLetterTest, FirstGraphemeInUpperCase) {
    EXPECT_EQ(firstGraphemeUpper(QString()), QString());
    EXPECT_EQ(firstGraphemeUpper(QStringLiteral("alex")), QStringLiteral("A"));
    // The accent is a separate combining mark after the e. Both belong to the first character, so
    // the mark is kept while the e becomes a capital.
    EXPECT_EQ(firstGraphemeUpper(QStringLiteral("e\u0301lan")), QStringLiteral("E\u0301"));
    // The flag is made of two regional indicator symbols, each a surrogate pair, so the first
    // character spans four UTF-16 units. It has no upper case and comes back unchanged.
    EXPECT_EQ(firstGraphemeUpper(QStringLiteral("\U0001F1F5\U0001F1F9 Porto")), QStringLiteral("\U0001F1F5\U0001F1F9"));
}
