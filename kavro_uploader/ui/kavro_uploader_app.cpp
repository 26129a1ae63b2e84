#include "kavro_uploader/ui/kavro_uploader_app.h"

#include <QApplication>
#include <QVBoxLayout>

#include "kavro_uploader/ui/focus_ring.h"
#include "kavro_uploader/ui/gates/desktop_version_gate.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/signin/desktop_authentication_gate.h"
#include "kavro_uploader/ui/theme.h"

namespace kavro::ui {

KavroUploaderApp::KavroUploaderApp(IdentityClient* identity, SessionTimings timings, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("appRoot"));
    setAttribute(Qt::WA_StyledBackground, true);
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QGuiApplication::setApplicationDisplayName(title());
        theme::applyTheme(*app);
    }
    setLocale(supportedLocales().front());
    new KeyboardFocusRing(this);
    setWindowTitle(title());
    setMinimumSize(minimumWindowSize());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    navigator_ = new Navigator(this);
    layout->addWidget(navigator_);
    // The home: the version gate, outermost, wraps the authentication gate.
    gate_ = new DesktopAuthenticationGate(identity, timings);
    versionGate_ = new DesktopVersionGate(gate_);
    navigator_->setFirst(versionGate_);
}

}  // namespace kavro::ui
