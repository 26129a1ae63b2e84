/*
 * Runs the real application widget against a separate demo server process and drives it as a user
 * would. The constructor points one configuration at that process and installs it globally, and
 * signIn builds the window, approves the QR code and hands back the workspace screen. Anything
 * that shapes the first load, such as server controls, timings or media routing, therefore has to
 * be set before signIn. Widgets are then polled for by object name, while the server's request log
 * shows what the application really asked for.
 */
#pragma once
// The application against a demo stand-in, signed in by QR approval, for
// tests of the workspace screen; widgets are found by object name.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <functional>

#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/signin/desktop_authentication_gate.h"
#include "kavro_uploader/ui/signin/desktop_session_guard.h"
#include "kavro_uploader/ui/workspace/clipped_text.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"
#include "testsupport/widget_input.h"

namespace kavro::test {

class WorkspaceFixture : public ::testing::Test {
protected:
    WorkspaceFixture() : standin(QStringList{QStringLiteral("--demo")}) {
        config = KavroConfig::compiledIn();
        config.standinBuild = true;
        standin.pointAt(config);
        KavroConfig::setCurrent(config);
        store = std::make_shared<MemoryTokenStore>();
        identity = std::make_unique<IdentityClient>(
            IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true}, store);
        // This value is reached through a free function rather than a member, so it is cleared
        // here to keep an earlier test's suspension out of this one.
        suspendedAccountUid().set(std::nullopt);
        // Accounts are approved by the test, never by the demo's phone.
        standin.control("desktop/settings", {{"demoApproveAfterMs", 1000000000}});
        // Polling every 50 ms makes the approval show up quickly.
        timings.pollInterval = std::chrono::milliseconds(50);
        timings.checkInterval = std::chrono::minutes(10);
    }
    // The window goes first, while the identity client and server it uses still exist; the short
    // spin lets work left in the event loop finish before those members are destroyed.
    ~WorkspaceFixture() override {
        app.reset();
        spinFor(std::chrono::milliseconds(20));
    }

    // Media requests (storage downloads, photos, linked folders) go to this
    // stand-in's HTTPS port and trust its CA.
    void routeMediaToStandin() {
        config.standinHttpsPort = standin.httpsPort();
        config.standinCaFile = standin.caFile();
        KavroConfig::setCurrent(config);
    }

    // Launches and approves the QR code for `uid`; returns the screen once
    // its first load has finished.
    ui::UploaderWorkspaceScreen* signIn(const std::string& uid, int width = 1200, int height = 900) {
        // The application receives a bare pointer to the identity client, so the client must
        // outlive it, and it receives the timings here, so tests change them beforehand.
        app = std::make_unique<ui::KavroUploaderApp>(identity.get(), timings);
        app->resize(width, height);
        app->show();
        waitFor(QStringLiteral("qrCode"));
        standin.control("desktop/approve", {{"uid", uid}});
        auto* screen = waitFor<ui::UploaderWorkspaceScreen>(QStringLiteral("workspaceScreen"));
        // The wait's result is not checked: if loading takes more than ten seconds, the screen is
        // returned still loading. A null result means that the screen did not appear.
        if (screen) waitUntil([screen] { return !screen->state()._loading; });
        return screen;
    }

    template <typename T = QWidget>
    T* waitFor(const QString& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < limit.count()) {
            // The search is repeated on each pass because screens create and replace widgets.
            // isVisibleTo asks whether the widget would show along with the window, so a hidden
            // page's widget of the same name is skipped.
            for (T* w : app->findChildren<T*>(name))
                if (w->isVisibleTo(app.get())) return w;
            spinFor(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "never shown: " << name.toStdString();
        return nullptr;
    }
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return kavro::test::waitUntil(condition, limit);
    }
    // A missing widget yields an empty string after waitFor has recorded the failure. Widgets that
    // are neither labels nor buttons are read through their "text" property, which gives an empty
    // string if they have none.
    QString text(const QString& name) {
        QWidget* w = waitFor(name);
        if (!w) return {};
        if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
        return w->property("text").toString();
    }
    void click(const QString& name) {
        if (auto* b = waitFor<QAbstractButton>(name)) {
            EXPECT_TRUE(kavro::test::clickWhenLaidOut(b)) << name.toStdString();
        }
    }
    // The count runs from the start of this test's own server, so tests either expect an absolute
    // number or compare with a count taken earlier.
    size_t sent(const std::string& function) {
        return standin.control(QString::fromStdString("requests?prefix=/functions/" + function)).size();
    }
    ui::DesktopSessionGuard* guard() { return app->findChild<ui::DesktopSessionGuard*>(QStringLiteral("sessionGuard")); }

    StandinProcess standin;
    KavroConfig config;
    std::shared_ptr<MemoryTokenStore> store;
    std::unique_ptr<IdentityClient> identity;
    ui::SessionTimings timings;
    std::unique_ptr<ui::KavroUploaderApp> app;
};

}  // namespace kavro::test
