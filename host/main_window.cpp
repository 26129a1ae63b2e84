#include "host/main_window.h"

#include <QAction>
#include <QApplication>
#include <QScreen>

#include "host/window_size.h"
#include "kavro_uploader/app/app.h"
#include "kavro_uploader/app/platform_services.h"

namespace kavro::host {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("mainWindow"));
    // Ctrl+Q, as on any Linux desktop: wherever the keyboard is in the
    // window, a dialog of the app included. It quits as closing the window
    // does; queued, so that the key's own delivery ends first.
    auto* quit = new QAction(QStringLiteral("Quit"), this);
    quit->setObjectName(QStringLiteral("quitAction"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    addAction(quit);
}

void MainWindow::setUp() {
    QScreen* screen = this->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    const std::optional<QRect> area = screen ? std::optional<QRect>(screen->availableGeometry()) : std::nullopt;
    setMinimumSize(app::minimumWindowSize());
    const QSize size = contentSizeFor(area, minimumSize());
    if (area) setGeometry(QRect(centredOrigin(*area, size), size));
    else resize(size);

    // The services go in before App starts: its start-up reads them at once.
    app::registerPlatformServices();
    app::startApp(this);
}

void MainWindow::bringForward() {
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

}  // namespace kavro::host
