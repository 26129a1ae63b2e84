#include "kavro_uploader/app/app.h"

#include <QThreadPool>

#include "kavro_common/coro.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/media_process.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"

namespace kavro::app {

QSize minimumWindowSize() { return ui::KavroUploaderApp::minimumWindowSize(); }

void startApp(QMainWindow* window) {
    window->setWindowTitle(ui::KavroUploaderApp::title());
    // What a killed run left in the temporary folder goes, off the start's path.
    QThreadPool::globalInstance()->start(removeStaleMediaTempFolders);
    startDetached(ui::KavroUploaderApp::startIn(window, [] { return initializeBackendService(); }),
                  QStringLiteral("Kavro Haven start-up failed"));
}

}  // namespace kavro::app
