// The host: owns the process and the main window, then hands the window to App.
#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

#include "kavro_uploader/app/app.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kavro Haven"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Kavro Haven"));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window.resize(std::min(1280, area.width()), std::min(820, area.height()));
        window.move(area.center() - window.rect().center());
    }
    kavro::app::startApp(&window);
    window.show();
    return application.exec();
}
