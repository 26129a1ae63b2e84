#include "kavro_uploader/ui/kavro_uploader_app.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <utility>

#include "kavro_common/debug_print.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/keyboard/focus_ring.h"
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

QWidget* KavroUploaderApp::makeStartFailedPage(const QString& sentence) {
    // No root follows the starting page after all: a later one applies the look itself.
    lookAppliedForTheRoot = false;
    QWidget* page = makePage(QStringLiteral("appStartFailed"));
    QVBoxLayout* card = makeCenteredCard(page, 540, QStringLiteral("appStartFailedCard"));
    card->setSpacing(12);
    QLabel* title = makeLabel(QStringLiteral("Kavro Haven could not start"), QStringLiteral("appStartFailedTitle"),
                              QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    card->addWidget(title);
    QLabel* reason = makeLabel(sentence, QStringLiteral("appStartError"), QStringLiteral("error"));
    reason->setAlignment(Qt::AlignCenter);
    card->addWidget(reason);
    return page;
}

QCoro::Task<void> KavroUploaderApp::startIn(QPointer<QMainWindow> window, ServiceStart start) {
    // Starting the identity service's client reads the kept sign-in from the
    // system keyring, which waits for as long as its unlock prompt is up:
    // never a blank window meanwhile.
    if (window) window->setCentralWidget(makeStartingPage());
    BackendApp* backendApp = nullptr;
    try {
        auto starting = start();
        backendApp = co_await std::move(starting);
    } catch (...) {
        // Nothing of the interface is built without the identity service,
        // and nothing claims to be loading any more: the window says why.
        const QString sentence = _cleanError(std::current_exception());
        debugPrint(QStringLiteral("Kavro Haven could not start: ") + sentence);
        if (window) window->setCentralWidget(makeStartFailedPage(sentence));
        co_return;
    }
    if (!window || !backendApp) co_return;
    window->setCentralWidget(new KavroUploaderApp(backendApp->auth()));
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
