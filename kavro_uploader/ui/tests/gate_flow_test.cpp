// The road from launch to a signed-in, guarded account, end to end against
// the stand-in with the real widgets (offscreen), found by object name.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <set>
#include <string>

#include "kavro_common/coro.h"
#include "kavro_common/debug_print.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/app_lifecycle.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/signin/desktop_authentication_gate.h"
#include "kavro_uploader/ui/signin/desktop_session_guard.h"
#include "kavro_uploader/ui/signin/qr_code_view.h"
#include "kavro_uploader/ui/snack_bar.h"
#include "kavro_uploader/ui/url_launcher.h"
#include "kavro_uploader/ui/workspace/clipped_text.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"
#include "testsupport/widget_input.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::runTask;
using kavro::test::spinFor;

namespace {

class GateFlowTest : public ::testing::Test {
protected:
    GateFlowTest() {
        config = KavroConfig::compiledIn();
        config.standinBuild = true;
        standin.pointAt(config);
        KavroConfig::setCurrent(config);
        store = std::make_shared<MemoryTokenStore>();
        // Needs the store made on the line before, since the client is handed a share of it.
        identity = makeIdentity();
        // This value is reached through a free function, not through the fixture, so a uid left by
        // an earlier test would still be there when the next one launches.
        suspendedAccountUid().set(std::nullopt);
        // Short intervals let polls and periodic checks come within a test's patience. Tests that
        // must have no periodic check in between raise checkInterval to ten minutes before they
        // launch.
        timings.pollInterval = std::chrono::milliseconds(60);
        timings.checkInterval = std::chrono::milliseconds(400);
        // Far beyond any check on a loaded machine: a check that must run out
        // of time is held past a limit its test sets for it.
        timings.checkTimeout = std::chrono::minutes(2);
    }
    ~GateFlowTest() override {
        app.reset();
        spinFor(std::chrono::milliseconds(20));
        // A launcher set by a test captures that test's locals by reference, so it must not stay
        // installed after the test.
        setUrlLauncher({});
    }

    std::unique_ptr<IdentityClient> makeIdentity() {
        // A second client made here shares the store, and so finds the sign-in the first one left.
        // The restart test rests on this.
        return std::make_unique<IdentityClient>(
            IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true}, store);
    }
    void launch() {
        // The window gets a plain pointer, so identity must outlive it: a test that replaces the
        // client resets app first.
        app = std::make_unique<KavroUploaderApp>(identity.get(), timings);
        app->resize(1100, 800);
        app->show();
    }

    // The widget named `name` once it is visible, failing after `limit` (a
    // bound for a machine however loaded, not a time anything takes).
    template <typename T = QWidget>
    T* waitFor(const QString& name, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < limit.count()) {
            // Looks at each child of that name, not just the first, since a hidden widget may
            // share its name with the one on show.
            for (T* w : app->findChildren<T*>(name))
                if (w->isVisibleTo(app.get())) return w;
            // Replies and widget changes arrive through the event loop, so waiting without running
            // it would never see the widget appear.
            spinFor(std::chrono::milliseconds(10));
        }
        // This failure does not end the test, and the caller gets null: check the result before
        // using it.
        ADD_FAILURE() << "never shown: " << name.toStdString();
        return nullptr;
    }
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return kavro::test::waitUntil(condition, limit);
    }
    QString labelText(const QString& name) {
        // Waits for the label to be visible, not for a certain text. Where a label already on show
        // is due to change, use waitUntil with the text in the condition, or the old text is read.
        // A label that never shows gives an empty string besides the failure.
        QLabel* label = waitFor<QLabel>(name);
        return label ? label->text() : QString();
    }
    void click(const QString& name) {
        if (QPushButton* b = waitFor<QPushButton>(name)) {
            EXPECT_TRUE(kavro::test::clickWhenLaidOut(b)) << name.toStdString();
        }
    }
    size_t sent(const std::string& function) {
        return standin.control(QString::fromStdString("requests?prefix=/functions/" + function)).size();
    }
    // Launches and approves the QR code for `uid` with a stored profile.
    void signInToWorkspace(const std::string& uid) {
        // With the profile stored before the approval, the sign-in skips the profile choice and
        // goes on to the workspace. Tests that approve a uid without this step land on the choice
        // instead.
        standin.control("desktop/profile", {{"uid", uid}, {"profileType", "photographer"}});
        launch();
        // The code on show comes from a session the backend has already started, so the approval
        // that follows has something to approve.
        waitFor(QStringLiteral("qrCode"));
        standin.control("desktop/approve", {{"uid", uid}, {"displayName", "Rio Vance"}});
        waitFor(QStringLiteral("workspaceScreen"));
    }

    kavro::test::StandinProcess standin;
    KavroConfig config;
    std::shared_ptr<MemoryTokenStore> store;
    std::unique_ptr<IdentityClient> identity;
    SessionTimings timings;
    std::unique_ptr<KavroUploaderApp> app;
};

}  // namespace

TEST_F(GateFlowTest, ShellTitleAndLocale) {
    launch();
    EXPECT_EQ(app->windowTitle(), QStringLiteral("Kavro Haven"));
    ASSERT_EQ(KavroUploaderApp::supportedLocales().size(), 1);
    EXPECT_EQ(KavroUploaderApp::supportedLocales().front(), QLocale(QLocale::English, QLocale::UnitedStates));
    // A default-constructed QLocale is the process-wide default, so this checks the locale that
    // formatting falls back on, not the list of supported ones.
    EXPECT_EQ(QLocale().name(), QStringLiteral("en_US"));
}

TEST_F(GateFlowTest, LaunchShowsTheQrCodeAndApprovalLeadsToTheProfileChoice) {
    launch();
    EXPECT_EQ(labelText(QStringLiteral("connectHeading")), QStringLiteral("SCAN TO CONNECT"));
    EXPECT_EQ(labelText(QStringLiteral("connectStatus")), QStringLiteral("Waiting for approval\u2026"));
    auto* qr = waitFor<QrCodeView>(QStringLiteral("qrCode"));
    ASSERT_NE(qr, nullptr);
    const Json sessions = standin.control("desktop/sessions")["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    const QString code = QString::fromStdString(sessions[0]["code"]);
    EXPECT_EQ(qr->text(), QStringLiteral("kavrohaven://desktop-connect?code=") + code);
    // Compares the drawn matrix with a fresh encoding of the view's own text, so the picture
    // cannot differ from the link checked above.
    EXPECT_EQ(qr->matrix(), encodeQr(qr->text()));
    EXPECT_EQ(labelText(QStringLiteral("manualCode")), code);
    EXPECT_TRUE(QString::fromStdString(sessions[0]["deviceName"]).endsWith(QStringLiteral(" \u00B7 Kavro Desktop")));
    // Two polls show that a pending answer leads to another poll. They also make sure the header
    // loop below has poll requests to look at.
    ASSERT_TRUE(waitUntil([&] { return sent("pollDesktopSignIn") >= 2; }));
    for (const char* f : {"startDesktopSignIn", "pollDesktopSignIn"})
        for (const auto& r : standin.control(QString("requests?prefix=/functions/") + f))
            EXPECT_EQ(r["headers"].count("Authorization"), 0u) << f;

    // The phone approves; the sign-in and the first check are held so that
    // each stage can be seen.
    standin.control("faults", {{"path", "/identitytoolkit/v1/accounts:signInWithCustomToken"}, {"hold", "signin"}});
    // Both holds are in place before the approval, because the next poll, 60 ms away at most by
    // the timings, could otherwise carry the sign-in past the stages to be seen.
    standin.control("faults", {{"path", "/functions/getDesktopSession"}, {"hold", "check"}});
    standin.control("desktop/approve", {{"code", code.toStdString()}, {"uid", "new-pro"}});
    // The heading is already visible with its old text, so labelText would return at once with
    // "SCAN TO CONNECT". The condition waits for the new text instead.
    EXPECT_TRUE(waitUntil([&] {
        auto* h = app->findChild<QLabel*>(QStringLiteral("connectHeading"));
        return h && h->isVisibleTo(app.get()) && h->text() == QStringLiteral("CONNECTING SECURELY");
    }));
    // Lets the sign-in finish while the check is still held, which keeps the progress caption on
    // screen until it has been read.
    standin.control("faults/release", {{"hold", "signin"}});
    EXPECT_EQ(labelText(QStringLiteral("sessionProgressCaption")), QStringLiteral("Checking your secure connection\u2026"));
    standin.control("faults/release", {{"hold", "check"}});
    EXPECT_EQ(labelText(QStringLiteral("profileQuestion")), QStringLiteral("How will you use Kavro Haven?"));
    click(QStringLiteral("professionalCard"));
    waitFor(QStringLiteral("workspaceScreen"));
    const Json registered = standin.control("requests?prefix=/functions/registerAccountProfile");
    ASSERT_EQ(registered.size(), 1u);
    // The log keeps a request's body as a string, so it is parsed a second time to reach the
    // profile type that the card stands for.
    EXPECT_EQ(Json::parse(registered[0]["body"].get<std::string>())["data"]["profileType"], "photographer");
}

TEST_F(GateFlowTest, ExpiredCodesOfferANewOne) {
    // The code is shown for 400 ms, or not at all on a machine slow enough.
    standin.control("desktop/settings", {{"sessionTtlMs", 400}});
    launch();
    EXPECT_EQ(labelText(QStringLiteral("connectError")), QStringLiteral("This QR code expired. Generate a new one."));
    EXPECT_FALSE(app->findChild<QWidget*>(QStringLiteral("qrCode"))->isVisibleTo(app.get()));

    // A code that is already past its expiry is expired without a poll. A
    // poll of the first code may still be on its way: only the new one's count.
    standin.control("desktop/settings", {{"sessionTtlMs", -1000}});
    const auto sessionIds = [&] {
        std::set<std::string> ids;
        const Json sessions = standin.control("desktop/sessions")["sessions"];
        for (const Json& session : sessions) ids.insert(session["sessionId"].get<std::string>());
        return ids;
    };
    // Taken before the press, so that the new session can be told from the old one by the
    // difference between the two sets.
    const std::set<std::string> first = sessionIds();
    click(QStringLiteral("generateNewQrButton"));
    // The press takes the old line away at once; it comes back for the new code.
    EXPECT_TRUE(waitUntil([&] {
        auto* error = app->findChild<QLabel*>(QStringLiteral("connectError"));
        // The old and new error lines have the same text, so the text alone proves nothing: the
        // second session must exist as well.
        return standin.control("desktop/sessions")["sessions"].size() == 2 && error->isVisibleTo(app.get()) &&
               error->text() == QStringLiteral("This QR code expired. Generate a new one.");
    }));
    EXPECT_FALSE(app->findChild<QWidget*>(QStringLiteral("qrCode"))->isVisibleTo(app.get()));
    std::string expired;
    for (const std::string& id : sessionIds())
        if (!first.contains(id)) expired = id;
    ASSERT_FALSE(expired.empty());
    const auto polled = [&](const std::string& id) {
        for (const Json& poll : standin.control("requests?prefix=/functions/pollDesktopSignIn"))
            if (Json::parse(poll["body"].get<std::string>())["data"]["sessionId"] == id) return true;
        return false;
    };
    // Waits for something that must not happen, so a pass takes the full 300 ms, the length of
    // five poll intervals of 60 ms.
    EXPECT_FALSE(waitUntil([&] { return polled(expired); }, std::chrono::milliseconds(300)))
        << "a poll of the code that was expired at once";

    // Five minutes, so that this third code stays on show while it is compared.
    standin.control("desktop/settings", {{"sessionTtlMs", 300000}});
    click(QStringLiteral("generateNewQrButton"));
    auto* qr = waitFor<QrCodeView>(QStringLiteral("qrCode"));
    ASSERT_NE(qr, nullptr);
    const Json sessions = standin.control("desktop/sessions")["sessions"];
    ASSERT_EQ(sessions.size(), 3u);
    for (const auto& s : sessions) {
        // The two earlier sessions have expired; the new one is picked by its status, not by its
        // place in the list.
        if (s["status"] != "pending") continue;
        EXPECT_EQ(qr->text(), QStringLiteral("kavrohaven://desktop-connect?code=") +
                                  QString::fromStdString(s["code"].get<std::string>()));
    }
}

TEST_F(GateFlowTest, CancelledOnThePhone) {
    launch();
    waitFor(QStringLiteral("qrCode"));
    standin.control("desktop/cancel", Json::object());
    EXPECT_EQ(labelText(QStringLiteral("connectError")),
              QStringLiteral("Connection cancelled on your phone. Generate a new QR code to try again."));
}

// The phone approved, but the keyring would not keep the sign-in (its unlock
// prompt was cancelled): the approval is used up, so the screen says why at
// once and offers a new code instead of polling a code that is gone.
TEST_F(GateFlowTest, AKeyringThatWillNotKeepTheSignInOffersANewCode) {
    store->mode = MemoryTokenStore::Mode::Refusing;
    launch();
    waitFor(QStringLiteral("qrCode"));
    QStringList shown;
    // Collects each different error text it sees until the code is gone, so a "retrying" message
    // noticed on the way would make a second entry and fail the comparison below.
    const auto watch = [&] {
        auto* error = app->findChild<QLabel*>(QStringLiteral("connectError"));
        if (error->isVisibleTo(app.get()) && !shown.contains(error->text())) shown << error->text();
        return !shown.isEmpty() && !app->findChild<QWidget*>(QStringLiteral("qrCode"))->isVisibleTo(app.get());
    };
    standin.control("desktop/approve", {{"uid", "locked-pro"}});
    ASSERT_TRUE(waitUntil(watch));
    EXPECT_EQ(shown, QStringList{QStringLiteral(
                         "This sign-in could not be kept in the system keyring. Generate a new QR code to try again.")});
    EXPECT_NE(waitFor(QStringLiteral("generateNewQrButton")), nullptr);
    // The failed sign-in must leave nothing half done: no account in the client and no record in
    // the store.
    EXPECT_FALSE(identity->currentUid());
    EXPECT_FALSE(store->record.has_value());

    // The keyring answers again: a new code signs in.
    store->mode = MemoryTokenStore::Mode::Working;
    click(QStringLiteral("generateNewQrButton"));
    waitFor(QStringLiteral("qrCode"));
    standin.control("desktop/approve", {{"uid", "locked-pro"}});
    // This uid has no stored profile, so a sign-in that works arrives at the profile choice, not
    // at the workspace.
    waitFor(QStringLiteral("professionalCard"));
    EXPECT_TRUE(store->record.has_value());
}

TEST_F(GateFlowTest, ARevokedSessionSignsOutWithoutEndingItAgain) {
    signInToWorkspace("pro-r");
    auto* account = waitFor<ClippedText>(QStringLiteral("accountLabel"));
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->text(), QStringLiteral("Rio Vance"));
    auto* dialog = new Route(Route::Kind::Dialog);
    auto pending = app->navigator()->push(dialog);
    standin.control("desktop/revoke", {{"uid", "pro-r"}});
    waitFor(QStringLiteral("qrCode"));
    EXPECT_EQ(app->navigator()->depth(), 0) << "open dialogs are closed";
    // The backend has already ended the session by revoking it, so the client only clears its own
    // side.
    EXPECT_EQ(sent("endDesktopSession"), 0u);
    EXPECT_FALSE(identity->currentUid());
    EXPECT_FALSE(store->record.has_value());
}

TEST_F(GateFlowTest, ASuspendedAccountShowsTheSuspendedScreen) {
    signInToWorkspace("pro-s");
    QUrl opened;
    setUrlLauncher([&](const QUrl& url) {
        opened = url;
        // Reports that no mail program opened, which is what brings up the snack bar with the
        // address checked below.
        return false;
    });
    standin.control("desktop/suspend", {{"uid", "pro-s"}});
    EXPECT_EQ(labelText(QStringLiteral("suspendedMessage")),
              QStringLiteral("Your Kavro Haven account has been suspended. Please contact support for help."));
    EXPECT_EQ(suspendedAccountUid().value(), QStringLiteral("pro-s"));
    click(QStringLiteral("contactSupportButton"));
    EXPECT_EQ(opened.scheme(), QStringLiteral("mailto"));
    EXPECT_EQ(app->navigator()->snackBar()->text(),
              QStringLiteral("Email ") + config.supportEmail + QStringLiteral(" for help."));

    click(QStringLiteral("suspendedActionButton"));
    waitFor(QStringLiteral("qrCode"));
    // Leaving the screen must clear the shared uid too, or the mark would outlast the sign-out.
    EXPECT_EQ(suspendedAccountUid().value(), std::nullopt);
    EXPECT_EQ(sent("endDesktopSession"), 0u);
}

TEST_F(GateFlowTest, ASuspensionCoversAFullPage) {
    // Keeps periodic checks out of the way, so the uid set below by hand is what brings the
    // suspended screen up.
    timings.checkInterval = std::chrono::minutes(10);
    signInToWorkspace("pro-p");
    // A page hides the whole gate chain below it; a suspension reported by
    // any backend call must still close it and show the suspended screen.
    auto* page = new Route(Route::Kind::Page);
    page->setObjectName(QStringLiteral("fullPage"));
    auto pending = app->navigator()->push(page);
    // Makes sure the page really hides the guard first; otherwise the test would not show that a
    // hidden guard still reacts.
    ASSERT_FALSE(app->findChild<QWidget*>(QStringLiteral("sessionGuard"))->isVisibleTo(app.get()));
    suspendedAccountUid().set(QStringLiteral("pro-p"));
    EXPECT_EQ(labelText(QStringLiteral("suspendedMessage")),
              QStringLiteral("Your Kavro Haven account has been suspended. Please contact support for help."));
    EXPECT_EQ(app->navigator()->depth(), 0);
    suspendedAccountUid().set(std::nullopt);
}

TEST_F(GateFlowTest, ACheckRunningWhenSignOutBeganIsNotApplied) {
    timings.checkInterval = std::chrono::minutes(10);
    signInToWorkspace("pro-o");
    // The check answers "suspended" while the sign-out still waits for the
    // backend to end the session.
    standin.control("desktop/suspend", {{"uid", "pro-o"}});
    // The count of 1 holds just the next check, the one started by the return to the foreground.
    standin.control("faults", {{"path", "/functions/getDesktopSession"}, {"hold", "check"}, {"count", 1}});
    standin.control("faults", {{"path", "/functions/endDesktopSession"}, {"hold", "end"}});
    AppLifecycle::instance().setState(LifecycleState::Hidden);
    AppLifecycle::instance().setState(LifecycleState::Resumed);
    // The first request was the check made during sign-in; the second is the one now held.
    ASSERT_TRUE(waitUntil([&] { return sent("getDesktopSession") >= 2; }));
    auto backend = app->authenticationGate()->currentBackend();
    // Started detached because the sign-out cannot finish until "end" is released further down,
    // and the test has to go on meanwhile.
    kavro::startDetached(backend->signOut(), QStringLiteral("sign-out"));
    ASSERT_TRUE(waitUntil([&] { return sent("endDesktopSession") == 1; }));
    bool suspendedShown = false;
    // The flag stays set once the message has been seen, so a suspended screen that shows briefly
    // and goes away still counts. Both waits below call this.
    const auto watch = [&] {
        auto* message = app->findChild<QWidget*>(QStringLiteral("suspendedMessage"));
        suspendedShown = suspendedShown || (message && message->isVisibleTo(app.get()));
    };
    // The check is released first, while "end" is still held, so its answer arrives in the middle
    // of the sign-out.
    standin.control("faults/release", {{"hold", "check"}});
    // The check's answer comes back meanwhile.
    waitUntil([&] { return watch(), false; }, std::chrono::milliseconds(300));
    standin.control("faults/release", {{"hold", "end"}});
    EXPECT_TRUE(waitUntil([&] {
        watch();
        auto* qr = app->findChild<QWidget*>(QStringLiteral("qrCode"));
        return qr && qr->isVisibleTo(app.get());
    }));
    EXPECT_FALSE(suspendedShown);
    EXPECT_EQ(sent("endDesktopSession"), 1u);
    suspendedAccountUid().set(std::nullopt);
}

TEST_F(GateFlowTest, ASuspensionOfAnotherAccountChangesNothing) {
    signInToWorkspace("pro-t");
    suspendedAccountUid().set(QStringLiteral("someone-else"));
    // There is no change to wait for, so the event loop simply gets time in which a wrong reaction
    // could show.
    spinFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(app->findChild<QWidget*>(QStringLiteral("workspaceScreen"))->isVisibleTo(app.get()));
    suspendedAccountUid().set(std::nullopt);
}

TEST_F(GateFlowTest, ASlowCheckShowsTheErrorPageUntilACheckSucceeds) {
    // One check, started by the return to the foreground: no periodic check
    // may come along and replace the error page before it is looked at.
    timings.checkInterval = std::chrono::minutes(10);
    signInToWorkspace("pro-h");
    auto* dialog = new Route(Route::Kind::Dialog);
    auto pending = app->navigator()->push(dialog);
    // That check runs out of a short limit: its reply is held until the
    // error page shows. The check after it has the long limit again.
    auto* guard = app->findChild<DesktopSessionGuard*>(QStringLiteral("sessionGuard"));
    ASSERT_NE(guard, nullptr);
    // Set before the check starts, and far shorter than the hold, so the check is certain to run
    // out of time.
    guard->setCheckTimeout(std::chrono::milliseconds(50));
    standin.control("faults", {{"path", "/functions/getDesktopSession"}, {"hold", "check"}, {"count", 1}});
    AppLifecycle::instance().setState(LifecycleState::Hidden);
    AppLifecycle::instance().setState(LifecycleState::Resumed);
    EXPECT_EQ(labelText(QStringLiteral("sessionErrorMessage")),
              QStringLiteral("We couldn\u2019t verify this computer\u2019s connection. Check your internet and try again."));
    // Put back before "try again" is pressed, so that the next check has two minutes and not 50
    // ms.
    guard->setCheckTimeout(timings.checkTimeout);
    standin.control("faults/release", {{"hold", "check"}});
    EXPECT_EQ(app->navigator()->depth(), 0);
    EXPECT_NE(waitFor(QStringLiteral("signOutButton")), nullptr);
    EXPECT_TRUE(identity->currentUid().has_value()) << "a failed check never signs out";
    click(QStringLiteral("tryAgainButton"));
    waitFor(QStringLiteral("workspaceScreen"));
}

TEST_F(GateFlowTest, ProfileGateSignOutReturnsToANewQrCode) {
    launch();
    waitFor(QStringLiteral("qrCode"));
    standin.control("desktop/approve", {{"uid", "first-timer"}});
    waitFor(QStringLiteral("professionalCard"));
    auto backendBefore = app->authenticationGate()->currentBackend();
    click(QStringLiteral("profileSignOutButton"));
    waitFor(QStringLiteral("qrCode"));
    // Here the user signs out of a live session, so the backend is told once, unlike after a
    // revocation or a suspension.
    EXPECT_EQ(sent("endDesktopSession"), 1u);
    EXPECT_TRUE(backendBefore->revoked);
    EXPECT_NE(app->authenticationGate()->currentBackend(), backendBefore);
    EXPECT_FALSE(store->record.has_value());
    EXPECT_EQ(standin.control("desktop/sessions")["sessions"].size(), 2u) << "a fresh QR code";
}

TEST_F(GateFlowTest, ARestartWhileSignedInGoesStraightToTheGuard) {
    signInToWorkspace("pro-k");
    ASSERT_TRUE(store->record.has_value());
    // The window must go before the client it points to is replaced. The new client then restores
    // from the same store before launch, as a fresh start of the program would.
    app.reset();
    identity = makeIdentity();
    runTask(identity->restore());
    // The first sign-in already made such a request, so the count is compared with its value
    // before the relaunch, not with zero.
    const size_t starts = sent("startDesktopSignIn");
    launch();
    waitFor(QStringLiteral("workspaceScreen"));
    EXPECT_EQ(sent("startDesktopSignIn"), starts);
}

namespace {
QStringList& printed() {
    // Static, so the sink needs no captures; it also means lines last from test to test, hence the
    // clear() before use.
    static QStringList lines;
    return lines;
}
}  // namespace

TEST_F(GateFlowTest, AFailedPollRetriesAndNeverPrintsSecrets) {
    printed().clear();
    kavro::setDebugPrintSink([](const QString& line) { printed().append(line); });
    launch();
    waitFor(QStringLiteral("qrCode"));
    // One poll fails; the one after it is held while the error line is read,
    // so that it cannot clear the line first.
    standin.control("faults", {{"path", "/functions/pollDesktopSignIn"}, {"status", 500}, {"body", "oops"},
                               {"hold", "failing"}});
    standin.control("faults", {{"path", "/functions/pollDesktopSignIn"}, {"hold", "next"}});
    standin.control("faults/release", {{"hold", "failing"}});
    EXPECT_EQ(labelText(QStringLiteral("connectError")),
              QStringLiteral("The secure service could not complete this request. Retrying the secure connection "
                             "automatically\u2026"));
    EXPECT_TRUE(app->findChild<QWidget*>(QStringLiteral("qrCode"))->isVisibleTo(app.get())) << "the code stays";
    // The next pending poll clears the message.
    standin.control("faults/release", {{"hold", "next"}});
    EXPECT_TRUE(waitUntil([&] {
        return !app->findChild<QWidget*>(QStringLiteral("connectError"))->isVisibleTo(app.get());
    }));

    standin.control("desktop/approve", {{"uid", "quiet-pro"}});
    waitFor(QStringLiteral("professionalCard"));
    kavro::setDebugPrintSink(nullptr);
    const Json polls = standin.control("requests?prefix=/functions/pollDesktopSignIn");
    ASSERT_FALSE(polls.empty());
    const std::string verifier = Json::parse(polls[0]["body"].get<std::string>())["data"]["verifier"];
    // Fetched after the sink is removed, so the lines searched are those printed during the
    // sign-in itself.
    const QString token = runTask(identity->getIdToken());
    // Proves that the sink did receive lines: with an empty list the search for secrets below
    // would pass without checking anything.
    EXPECT_TRUE(std::any_of(printed().begin(), printed().end(),
                            [](const QString& l) { return l.startsWith(QStringLiteral("Desktop sign-in failed: ")); }));
    for (const QString& line : printed()) {
        EXPECT_FALSE(line.contains(QString::fromStdString(verifier))) << line.toStdString();
        EXPECT_FALSE(line.contains(token)) << line.toStdString();
    }
}

TEST_F(GateFlowTest, ReturningToTheForegroundChecksTheSession) {
    timings.checkInterval = std::chrono::minutes(10);
    signInToWorkspace("pro-f");
    standin.control("desktop/revoke", {{"uid", "pro-f"}});
    // With checks ten minutes apart, the revocation goes unnoticed during this wait. That shows
    // the later sign-out comes from the return to the foreground.
    spinFor(std::chrono::milliseconds(150));
    EXPECT_TRUE(identity->currentUid().has_value()) << "no check ran yet";
    AppLifecycle::instance().setState(LifecycleState::Hidden);
    AppLifecycle::instance().setState(LifecycleState::Resumed);
    waitFor(QStringLiteral("qrCode"));
    EXPECT_FALSE(identity->currentUid());
}
