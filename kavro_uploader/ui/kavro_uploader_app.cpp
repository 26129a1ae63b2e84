#include "kavro_uploader/ui/kavro_uploader_app.h"

#include <QApplication>
#include <QVBoxLayout>
#include <utility>

#include "kavro_uploader/ui/focus_ring.h"
#include "kavro_uploader/ui/gates/desktop_version_gate.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/signin/desktop_authentication_gate.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

namespace {

void applyApplicationLook() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QGuiApplication::setApplicationDisplayName(KavroUploaderApp::title());
        theme::applyTheme(*app);
    }
}

// The starting page put the look in place for the root that replaces it: a
// second style change would only polish everything again on the way to the
// first screen.
bool lookAppliedForTheRoot = false;

}  // namespace

QWidget* KavroUploaderApp::makeStartingPage() {
    applyApplicationLook();
    lookAppliedForTheRoot = true;
    return makeProgressPage(QStringLiteral("appStarting"));
}

KavroUploaderApp::KavroUploaderApp(IdentityClient* identity, SessionTimings timings, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("appRoot"));
    setAttribute(Qt::WA_StyledBackground, true);
    if (!std::exchange(lookAppliedForTheRoot, false)) applyApplicationLook();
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
