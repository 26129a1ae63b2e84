#include "host/host_entry.h"

#include <QApplication>

#include "host/activation.h"
#include "host/app_delegate.h"
#include "host/main_window.h"
#include "host/quit_signals.h"
#include "kavro_common/build_config.h"
#include "kavro_common/memory_release.h"

namespace kavro::host {

int runHost(int argc, char** argv) {
    configureAllocator();
    // The lock comes first: a second launch must not start a GUI at all.
    AppDelegate delegate(KAVRO_CFG_BUNDLE_ID);
    if (delegate.duplicateInstance) return delegate.applicationWillFinishLaunching(argc, argv);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kavro Haven"));
    QApplication::setQuitOnLastWindowClosed(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
    // From here on a logout or Ctrl+C in a terminal ends the app as closing
    // its window does; one that comes during start-up is answered once the
    // event loop runs.
    QuitSignals quitSignals;
    // Listening before the window is set up: a launch meanwhile is queued and
    // answered once the event loop runs, with the window in place.
    ActivationServer activation(QString::fromStdString(delegate.handoffSocketPath()));
    MainWindow window;
    QObject::connect(&activation, &ActivationServer::activationRequested, &window, &MainWindow::bringForward);
    window.setUp();
    window.show();
    return application.exec();
}

}  // namespace kavro::host
