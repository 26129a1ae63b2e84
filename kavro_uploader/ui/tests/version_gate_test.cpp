// The version gate with the real widgets (offscreen) against the stand-in:
// the start is never held, a required update replaces everything until a
// later check lets the application back, and an optional one is offered once.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>

#include "kavro_uploader/package_info.h"
#include "kavro_uploader/ui/gates/desktop_version_gate.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/signin/desktop_authentication_gate.h"
#include "kavro_uploader/ui/snack_bar.h"
#include "kavro_uploader/ui/url_launcher.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"
#include "testsupport/file_panel.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"
#include "testsupport/widget_input.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::runTask;
using kavro::test::spinFor;

namespace {

const Json kRequired = {{"enabled", true},
                        {"latestVersion", "1.4.0"},
                        {"latestBuild", 70},
                        {"minimumVersion", "1.3.0"},
                        {"minimumBuild", 60},
                        {"updateUrl", "https://kavrohaven.com/download/linux"}};
// Latest above and minimum below the installed build 57.
const Json kOptional = {{"enabled", true},
                        {"latestVersion", "1.4.0"},
                        {"latestBuild", 70},
                        {"minimumVersion", "1.0.0"},
                        {"minimumBuild", 40},
                        {"updateUrl", "https://kavrohaven.com/download/linux"}};

// Takes the policy by value, so the shared constants keep having no message and the default
// sentences can still be tested with them.
Json withMessage(Json policy, const std::string& message) {
    policy["message"] = message;
    return policy;
}

class VersionGateTest : public ::testing::Test {
protected:
    VersionGateTest() {
        config = KavroConfig::compiledIn();
        config.standinBuild = true;
        standin.pointAt(config);
        KavroConfig::setCurrent(config);
        setPackageInfo(PackageInfo{QStringLiteral("Kavro Haven"), config.bundleId, QStringLiteral("1.2.9"),
                                   QStringLiteral("57")});
        store = std::make_shared<MemoryTokenStore>();
        identity = std::make_unique<IdentityClient>(
            IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true}, store);
        // The link is recorded before the outcome is returned, so a test can see which page was
        // asked for even when launcherWorks makes the opening fail.
        setUrlLauncher([this](const QUrl& url) {
            opened.push_back(url);
            return launcherWorks;
        });
    }
    ~VersionGateTest() override {
        app.reset();
        spinFor(std::chrono::milliseconds(20));
        setUrlLauncher({});
        setPackageInfo(std::nullopt);
        KavroConfig::setCurrent(KavroConfig::compiledIn());
    }

    void publish(const Json& policy) { standin.control("version/policy", {{"platform", "linux"}, {"policy", policy}}); }
    void slowPolicy(int delayMs, int status = 0, const std::string& body = {}) {
        standin.control("faults", {{"method", "POST"},
                                   {"path", "/functions/getAppVersionPolicy"},
                                   {"delayMs", delayMs},
                                   {"status", status},
                                   {"body", body}});
    }
    // The next policy request waits until release(name): the policy arrives
    // exactly when the test says, however long the steps before it take.
    void holdPolicy(const std::string& name) {
        standin.control("faults", {{"method", "POST"}, {"path", "/functions/getAppVersionPolicy"}, {"hold", name}});
    }
    void release(const std::string& name) { standin.control("faults/release", {{"hold", name}}); }
    // Calling this again replaces the window: the new one is built first and the old one is
    // destroyed by the assignment. Helpers that look up widgets need a launch before them, as they
    // go through app.
    void launch() {
        app = std::make_unique<KavroUploaderApp>(identity.get());
        app->resize(1100, 800);
        app->show();
    }
    DesktopVersionGate* gate() { return app->versionGate(); }
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return kavro::test::waitUntil(condition, limit);
    }
    // Looks through the window's descendants and skips hidden ones of the same name, so a screen
    // that is kept but covered counts as not shown. Returns null at once if there is none, which
    // makes it fit for checking absence.
    template <typename T = QWidget>
    T* visible(const QString& name) {
        for (T* w : app->findChildren<T*>(name))
            if (w->isVisibleTo(app.get())) return w;
        return nullptr;
    }
    // Polls visible() for up to ten seconds. A timeout records a failure but doesn't end the test,
    // and the result is then null.
    template <typename T = QWidget>
    T* waitFor(const QString& name) {
        T* found = nullptr;
        if (!waitUntil([&] { return (found = visible<T>(name)) != nullptr; }))
            ADD_FAILURE() << "never shown: " << name.toStdString();
        return found;
    }
    // Waits for the label first, so a text can be compared directly after the step that brings up
    // its screen. A label that never shows gives an empty string besides the recorded failure.
    QString text(const QString& name) {
        auto* label = waitFor<QLabel>(name);
        return label ? label->text() : QString();
    }
    void click(const QString& name) {
        if (auto* button = waitFor<QPushButton>(name)) {
            EXPECT_TRUE(kavro::test::clickWhenLaidOut(button)) << name.toStdString();
        }
    }
    // An ASSERT leaves only the function it stands in, so after a timeout here the test is marked
    // as failed but its next lines still run.
    void waitForCheck() { ASSERT_TRUE(waitUntil([&] { return !gate()->isChecking(); })); }

    kavro::test::StandinProcess standin;
    KavroConfig config;
    std::shared_ptr<MemoryTokenStore> store;
    std::unique_ptr<IdentityClient> identity;
    std::unique_ptr<KavroUploaderApp> app;
    std::vector<QUrl> opened;
    bool launcherWorks = true;
};

}  // namespace

TEST_F(VersionGateTest, AnUnreachableBackendShowsTheConnectScreenAndNoDialog) {
    // Listening without a port makes the system pick a free one. Closing the server again leaves
    // an address where nothing answers, so the policy request fails without any outside network.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    config.functionsBaseUrl = QStringLiteral("http://127.0.0.1:%1/functions").arg(closed.serverPort());
    closed.close();
    // The changed address has to be made current before launch(), which starts the check.
    KavroConfig::setCurrent(config);
    launch();
    EXPECT_TRUE(gate()->isChecking());
    EXPECT_NE(visible(QStringLiteral("authGate")), nullptr) << "the start is not held by the check";
    waitForCheck();
    // Gives a dialog that would follow the failed check time to appear, so the depth of 0 below
    // means something.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_NE(waitFor(QStringLiteral("connectScreen")), nullptr);
    EXPECT_EQ(app->navigator()->depth(), 0);
    EXPECT_EQ(visible(QStringLiteral("updateScreen")), nullptr);
}

TEST_F(VersionGateTest, AnOptionalUpdateIsOfferedOnceAndLaterDismissesIt) {
    publish(kOptional);
    launch();
    waitFor(QStringLiteral("optionalUpdateDialog"));
    EXPECT_NE(visible(QStringLiteral("connectScreen")), nullptr);  // the application goes on below
    EXPECT_EQ(text(QStringLiteral("optionalUpdateTitle")), QStringLiteral("Kavro Haven update available"));
    // kOptional carries no message, so the sentence is built from its latestVersion.
    EXPECT_EQ(text(QStringLiteral("optionalUpdateMessage")), QStringLiteral("Version 1.4.0 is ready to download."));
    click(QStringLiteral("optionalUpdateLaterButton"));
    ASSERT_TRUE(waitUntil([&] { return app->navigator()->depth() == 0; }));
    // A second offer would need a moment to open; the spin gives it that before the depth is read
    // again.
    spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(app->navigator()->depth(), 0);
    EXPECT_TRUE(opened.empty());
    // One request for the whole run shows that dismissing the offer doesn't start another check.
    EXPECT_EQ(standin.control("requests?prefix=/functions/getAppVersionPolicy").size(), 1u);
}

TEST_F(VersionGateTest, UpdateInTheDialogOpensTheUpdatePageOrSaysItCouldNot) {
    // The second pass starts a fresh window whose launcher fails. The list of opened links is
    // cleared for each pass, so its size of one counts that pass alone.
    for (const bool works : {true, false}) {
        launcherWorks = works;
        opened.clear();
        // The spaces around the message are there on purpose: the dialog is expected to show it
        // trimmed, and in place of the sentence with the version.
        publish(withMessage(kOptional, " Faster previews. "));
        launch();
        EXPECT_EQ(text(QStringLiteral("optionalUpdateMessage")), QStringLiteral("Faster previews."));
        click(QStringLiteral("optionalUpdateButton"));
        // Both conditions are awaited together, since the dialog must be closed and the link asked
        // for before the snack bar can be judged.
        ASSERT_TRUE(waitUntil([&] { return app->navigator()->depth() == 0 && !opened.empty(); }));
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://kavrohaven.com/download/linux")));
        const bool snack = app->navigator()->snackBar()->isVisible();
        EXPECT_EQ(snack, !works);
        if (!works) {
            EXPECT_EQ(app->navigator()->snackBar()->text(), QStringLiteral("The update page could not be opened."));
        }
    }
}

TEST_F(VersionGateTest, ARequiredUpdateReplacesTheOpenWorkspaceUntilACheckLetsItBack) {
    standin.control("desktop/profile", {{"uid", "rio"}, {"profileType", "photographer"}});
    publish(kRequired);
    // The hold is set before launch(), as the first policy request goes out with the start.
    holdPolicy("start");  // the policy arrives after the user reached the workspace
    launch();
    waitFor(QStringLiteral("qrCode"));
    standin.control("desktop/approve", {{"uid", "rio"}, {"displayName", "Rio Vance"}});
    // A QPointer turns null when its widget is deleted, so it can later tell a workspace that was
    // hidden from one that was destroyed and built again.
    QPointer<QWidget> workspace = waitFor(QStringLiteral("workspaceScreen"));
    waitFor(QStringLiteral("professionalLanding"));
    ASSERT_TRUE(workspace);
    // The backend and the number of workspace loads are noted now, to compare once the application
    // is let back.
    const auto backend = app->authenticationGate()->currentBackend();
    const size_t loads = standin.control("requests?prefix=/functions/getDesktopWorkspace").size();
    // A page is opened above the workspace while the check still waits, so the depth of 0 after
    // the release shows that it was closed.
    auto* page = new Route(Route::Kind::Page);
    page->setObjectName(QStringLiteral("somePage"));
    auto pushed = app->navigator()->push(page);
    ASSERT_TRUE(gate()->isChecking());

    release("start");
    waitFor(QStringLiteral("updateScreen"));
    EXPECT_EQ(app->navigator()->depth(), 0) << "pages above the application are closed";
    EXPECT_FALSE(workspace->isVisibleTo(app.get()));
    EXPECT_EQ(text(QStringLiteral("updateTitle")), QStringLiteral("Update required"));
    EXPECT_EQ(text(QStringLiteral("updateMessage")), QStringLiteral("Install the latest Kavro Haven version to continue."));
    EXPECT_EQ(text(QStringLiteral("updateVersions")), QStringLiteral("Installed 1.2.9 \u00B7 Latest 1.4.0"));
    EXPECT_EQ(visible(QStringLiteral("checkAgainSpinner")), nullptr);

    // The opening is made to fail so that the required screen's own report can be seen; the link
    // is still recorded.
    launcherWorks = false;
    click(QStringLiteral("updateButton"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://kavrohaven.com/download/linux")));
    EXPECT_EQ(app->navigator()->snackBar()->text(), QStringLiteral("The update page could not be opened."));

    // Still required: the screen stays, "Check again" is busy meanwhile.
    publish(withMessage(kRequired, "This build can no longer upload."));
    // The message was changed and the request is held before the click: the hold keeps the busy
    // state long enough to look at, and the new text proves that the second answer was used.
    holdPolicy("again");
    click(QStringLiteral("checkAgainButton"));
    // The gate counts as checking as soon as the click returns, so waitForCheck() straight after a
    // click can't pass on the idle state before it.
    EXPECT_TRUE(gate()->isChecking());
    EXPECT_FALSE(waitFor<QPushButton>(QStringLiteral("checkAgainButton"))->isEnabled());
    EXPECT_NE(visible(QStringLiteral("checkAgainSpinner")), nullptr);
    release("again");
    waitForCheck();
    EXPECT_NE(visible(QStringLiteral("updateScreen")), nullptr);
    EXPECT_EQ(text(QStringLiteral("updateMessage")), QStringLiteral("This build can no longer upload."));
    EXPECT_TRUE(waitFor<QPushButton>(QStringLiteral("checkAgainButton"))->isEnabled());
    EXPECT_EQ(visible(QStringLiteral("checkAgainSpinner")), nullptr);

    // A relaxed policy: the same workspace comes back, and the offer follows.
    publish(kOptional);
    click(QStringLiteral("checkAgainButton"));
    waitForCheck();
    EXPECT_EQ(visible(QStringLiteral("updateScreen")), nullptr);
    // The pointer is still set, so this is the very widget from before the update screen, and the
    // unchanged backend and load count below confirm that nothing was rebuilt.
    ASSERT_TRUE(workspace);
    EXPECT_TRUE(workspace->isVisibleTo(app.get()));
    EXPECT_NE(visible(QStringLiteral("professionalLanding")), nullptr);
    EXPECT_EQ(app->authenticationGate()->currentBackend(), backend);
    EXPECT_EQ(standin.control("requests?prefix=/functions/getDesktopWorkspace").size(), loads) << "not loaded anew";
    waitFor(QStringLiteral("optionalUpdateDialog"));
}

TEST_F(VersionGateTest, WorkStillRunningBelowTheUpdateScreenOpensNothingOverIt) {
    standin.control("desktop/profile", {{"uid", "rio"}, {"profileType", "photographer"}});
    publish(kRequired);
    holdPolicy("start");  // the policy arrives while a collection is being saved
    launch();
    waitFor(QStringLiteral("qrCode"));
    standin.control("desktop/approve", {{"uid", "rio"}, {"displayName", "Rio Vance"}});
    auto* screen = waitFor<UploaderWorkspaceScreen>(QStringLiteral("workspaceScreen"));
    ASSERT_NE(screen, nullptr);
    // The first load must be over before the recipient is added, so that the reload below is the
    // one that brings Sam Patel into the screen's state.
    ASSERT_TRUE(waitUntil([screen] { return !screen->state()._loading; }));
    // A recipient without an account: sharing with them ends in the invitation dialog.
    runTask(screen->backend()->createClient(QStringLiteral("Sam Patel"), QStringLiteral("sam@example.test")));
    runTask(screen->_load(false));
    // Holding the assignment keeps the save in the middle of its work: the collection's details
    // are sent, but what follows the sharing can't happen yet.
    standin.control("faults", {{"method", "POST"}, {"path", "/functions/assignCreatorProjectClient"}, {"hold", "share"}});
    screen->showProjects();
    click(QStringLiteral("noCollectionNewButton"));
    auto* name = waitFor<QLineEdit>(QStringLiteral("projectNameField"));
    ASSERT_NE(name, nullptr);
    QTest::keyClicks(name, QStringLiteral("Harbour Lights"));
    auto* recipient = waitFor<QComboBox>(QStringLiteral("projectRecipientChoice"));
    const int sam = recipient->findText(QStringLiteral("Sam Patel"));
    recipient->setCurrentIndex(sam);
    // setCurrentIndex() doesn't emit activated, which Qt sends only for a choice by the user, so
    // it is emitted by hand for code that listens to it.
    emit recipient->activated(sam);
    click(QStringLiteral("projectDetailsSave"));
    ASSERT_TRUE(waitUntil([&] { return standin.control("requests?prefix=/functions/assignCreatorProjectClient").size() == 1; }));
    ASSERT_TRUE(gate()->isChecking());

    release("start");
    waitFor(QStringLiteral("updateScreen"));
    const auto loads = [&] { return standin.control("requests?prefix=/functions/getDesktopWorkspace").size(); };
    // Counted after the update screen is up and before the assignment is released, so a higher
    // number later comes from work that ran on below the screen.
    const size_t before = loads();
    release("share");
    // The assignment ends below the update screen: its invitation must not show.
    ASSERT_TRUE(waitUntil([&] { return loads() > before || visible(QStringLiteral("invitationDialog")); },
                          std::chrono::seconds(20)));
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(visible(QStringLiteral("invitationDialog")), nullptr);
    EXPECT_EQ(app->navigator()->depth(), 0);
    EXPECT_NE(visible(QStringLiteral("updateScreen")), nullptr);

    // Let back in: the application opens dialogs again.
    publish(kOptional);
    click(QStringLiteral("checkAgainButton"));
    waitForCheck();
    click(QStringLiteral("optionalUpdateLaterButton"));
    // The offer must be gone before the next click, or it would still lie over the workspace's
    // button.
    ASSERT_TRUE(waitUntil([&] { return app->navigator()->depth() == 0; }));
    click(QStringLiteral("newCollectionButton"));
    EXPECT_NE(waitFor(QStringLiteral("projectDetailsDialog")), nullptr);
}

// A dialog open when the update becomes required: what its closing sets
// going at once (a listener of its end) and what awaits it (a coroutine)
// both try to open a page, a dialog and a file panel over the update screen.
TEST_F(VersionGateTest, WhatAClosingDialogWakesOpensNothingOverTheUpdateScreen) {
    publish(kRequired);
    holdPolicy("start");
    launch();
    waitFor(QStringLiteral("qrCode"));
    Navigator* navigator = app->navigator();
    // The tasks are kept so that the end of the test can ask whether each one finished.
    std::vector<QCoro::Task<QVariant>> routes;
    std::vector<QCoro::Task<QStringList>> panels;
    int panelsShown = 0;
    const auto openMore = [&] {
        routes.push_back(navigator->push(new Route(Route::Kind::Page)));
        routes.push_back(navigator->push(new Route(Route::Kind::Dialog)));
        panels.push_back(chooseFiles(app.get(), QStringLiteral("Choose files")));
        // Looked at right after the call, because a panel that opened and was closed again would
        // be missed by the check at the end.
        if (kavro::test::filePanelShown()) ++panelsShown;
    };
    auto* listened = new Route(Route::Kind::Dialog);
    // The listener runs inside the closing itself, at the moment the route reports its end, which
    // is the earliest point at which something new could be opened.
    QObject::connect(listened, &Route::finished, app.get(), openMore);
    auto* awaited = new Route(Route::Kind::Dialog);
    bool resumed = false;
    // What the coroutine needs is passed as parameters, which are kept in its own frame while it
    // is suspended.
    const auto awaiting = [](QCoro::Task<QVariant> closing, std::function<void()> then, bool* resumed) -> QCoro::Task<void> {
        co_await std::move(closing);
        *resumed = true;
        then();
    };
    // The awaited dialog is pushed first and so lies below the listened one, which gives the depth
    // of 2. Closing both runs openMore twice, once from each.
    QCoro::Task<void> awaiter = awaiting(navigator->push(awaited), openMore, &resumed);
    routes.push_back(navigator->push(listened));
    ASSERT_EQ(navigator->depth(), 2);
    ASSERT_TRUE(gate()->isChecking());

    release("start");
    waitFor(QStringLiteral("updateScreen"));
    // The coroutine may resume only after the update screen is already visible, so its attempt has
    // to be awaited before anything is judged.
    ASSERT_TRUE(waitUntil([&] { return resumed; }));
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(navigator->depth(), 0) << "nothing opened over the update screen";
    EXPECT_EQ(panelsShown, 0) << "no file panel opened, not even for a moment";
    EXPECT_FALSE(kavro::test::filePanelShown());
    // A refused route or panel must still finish its task; otherwise code awaiting it would hang
    // for good.
    for (auto& route : routes) EXPECT_TRUE(route.isReady());
    for (auto& panel : panels) EXPECT_TRUE(panel.isReady());
    EXPECT_NE(visible(QStringLiteral("updateScreen")), nullptr);
}

TEST_F(VersionGateTest, AFailedCheckAgainLetsTheApplicationBack) {
    publish(kRequired);
    launch();
    waitFor(QStringLiteral("updateScreen"));
    EXPECT_EQ(visible(QStringLiteral("connectScreen")), nullptr);
    // Set only now, so the first check still gets the required policy and just the repeated one
    // fails.
    slowPolicy(0, 500, R"({"error":{"message":"INTERNAL","status":"INTERNAL"}})");
    click(QStringLiteral("checkAgainButton"));
    waitForCheck();
    // A check that fails doesn't keep the earlier verdict: without an answer the application is
    // let back, as at a start without a reachable service.
    EXPECT_NE(waitFor(QStringLiteral("connectScreen")), nullptr);
    EXPECT_EQ(visible(QStringLiteral("updateScreen")), nullptr);
    EXPECT_EQ(app->navigator()->depth(), 0);
}
