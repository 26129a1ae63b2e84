// The screens before the workspace: a start that failed, the QR connect
// screen and the first-time profile question.
#include <QLabel>
#include <QMainWindow>

#include "kavro_common/coro.h"
#include "kavro_common/errors.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "tools/ui_tour/tour.h"

namespace kavro::tour {
namespace {

QCoro::Task<BackendApp*> refusedStart() {
    co_await sleepFor(std::chrono::milliseconds(30));
    throw StateError("The identity service address must use https.");
}

// The main window as the host sets it up, when the identity service's
// client cannot start.
const Registration startFailed(QStringLiteral("10-sign-in/05"), QStringLiteral("start-failed"), [](Tour& tour) {
    QMainWindow window;
    window.resize(tour.windowSize());
    window.show();
    QCoro::Task<void> starting = ui::KavroUploaderApp::startIn(&window, [] { return refusedStart(); });
    const bool shown = tour.waitUntil(
        [&window] {
            auto* reason = window.findChild<QLabel*>(QStringLiteral("appStartError"));
            return reason && reason->isVisible();
        },
        std::chrono::seconds(10));
    if (!shown) throw StepFailed("the failed start never showed");
    tour.shootWindow(&window, QStringLiteral("start-failed"));
});

const Registration connect(QStringLiteral("10-sign-in/10"), QStringLiteral("connect-screen"), [](Tour& tour) {
    tour.signedOut();
    tour.shoot(QStringLiteral("connect-screen"));
});

const Registration profile(QStringLiteral("10-sign-in/20"), QStringLiteral("profile-question"), [](Tour& tour) {
    // A new account without a profile type each run.
    static int newcomers = 0;
    tour.signInAs(QStringLiteral("tour-newcomer-%1").arg(++newcomers), QStringLiteral("professionalCard"));
    tour.shoot(QStringLiteral("profile-question"));
});

}  // namespace
}  // namespace kavro::tour
