// Starts an Xvfb of the run's own before the application, so that its
// windows are real X windows and the keys xdotool presses are the events
// the X server sends; the tests skip where Xvfb or xdotool is missing.
#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>

#include "kavro_uploader/ui/tests/xserver/xserver_session.h"
#include "testsupport/crash_trace.h"
#include "testsupport/xvfb_server.h"

namespace kavro::test {

namespace {
bool running = false;
}

bool xServerRunning() { return running; }

bool xdotool(const QStringList& arguments) { return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0; }

}  // namespace kavro::test

int main(int argc, char** argv) {
    kavro::test::traceCrashes();
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<kavro::test::XvfbServer> server;
    const bool tools = !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() &&
                       !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty();
    // Listing the tests needs no server.
    if (tools && !::testing::GTEST_FLAG(list_tests)) {
        try {
            server = std::make_unique<kavro::test::XvfbServer>(1400, 1000);
        } catch (const std::exception& e) {
            std::cerr << "Xvfb is installed but did not start: " << e.what() << '\n';
            return 1;
        }
        qputenv("DISPLAY", server->display().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
        // Qt's own file panel and no desktop's settings, wherever the test runs.
        for (const char* name : {"QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "WAYLAND_DISPLAY"})
            qunsetenv(name);
        kavro::test::running = true;
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
