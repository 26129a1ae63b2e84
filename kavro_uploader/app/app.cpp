#include "kavro_uploader/app/app.h"

#include <QWidget>

namespace kavro::app {

void startApp(QMainWindow* window) {
    window->setWindowTitle(QStringLiteral("Kavro Haven"));
    auto* root = new QWidget(window);
    root->setObjectName(QStringLiteral("appRoot"));
    window->setCentralWidget(root);
}

}  // namespace kavro::app
