#include "kavro_uploader/app/app.h"

#include <QPointer>
#include <QThreadPool>

#include "kavro_common/coro.h"
#include "kavro_common/debug_print.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/media_process.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"

namespace kavro::app {
namespace {

QCoro::Task<void> run(QPointer<QMainWindow> window) {
    // Starting the identity service's client reads the kept sign-in from the
    // system keyring, which waits for as long as its unlock prompt is up:
    // never a blank window meanwhile.
    if (window) window->setCentralWidget(ui::KavroUploaderApp::makeStartingPage());
    BackendApp* backendApp = nullptr;
    try {
        backendApp = co_await initializeBackendService();
    } catch (...) {
        // Nothing of the interface is built without the identity service,
        // and nothing claims to be loading any more.
        debugPrint(QStringLiteral("Kavro Haven could not start: ") + _cleanError(std::current_exception()));
        if (window) delete window->takeCentralWidget();
        co_return;
    }
    if (!window) co_return;
    window->setCentralWidget(new ui::KavroUploaderApp(backendApp->auth()));
}

}  // namespace

QSize minimumWindowSize() { return ui::KavroUploaderApp::minimumWindowSize(); }

void startApp(QMainWindow* window) {
    window->setWindowTitle(ui::KavroUploaderApp::title());
    // What a killed run left in the temporary folder goes, off the start's path.
    QThreadPool::globalInstance()->start(removeStaleMediaTempFolders);
    startDetached(run(window), QStringLiteral("Kavro Haven start-up failed"));
}

}  // namespace kavro::app
