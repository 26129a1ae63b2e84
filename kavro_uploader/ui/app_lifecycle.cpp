/*
 * Turns Qt's application state into one process-wide LifecycleState. The first call to instance()
 * reads the current state and subscribes to changes, and later changes pass through setState,
 * which drops repeats and emits the signals.
 */
#include "kavro_uploader/ui/app_lifecycle.h"

#include <QGuiApplication>

namespace kavro::ui {

AppLifecycle& AppLifecycle::instance() {
    static AppLifecycle* lifecycle = new AppLifecycle;  // lives for the process
    return *lifecycle;
}

AppLifecycle::AppLifecycle() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Without a QGuiApplication the state stays Resumed and nothing is connected. As the instance
    // is built once, the application must exist before the first instance() call.
    if (!app) return;
    auto map = [](Qt::ApplicationState s) {
        switch (s) {
            case Qt::ApplicationActive: return LifecycleState::Resumed;
            case Qt::ApplicationInactive: return LifecycleState::Inactive;
            case Qt::ApplicationHidden: return LifecycleState::Hidden;
            case Qt::ApplicationSuspended: return LifecycleState::Paused;
        }
        return LifecycleState::Inactive;
    };
    state_ = map(QGuiApplication::applicationState());
    connect(app, &QGuiApplication::applicationStateChanged, this,
            [this, map](Qt::ApplicationState s) { setState(map(s)); });
}

void AppLifecycle::setState(LifecycleState state) {
    if (state == state_) return;
    // Stored before the signals, so a slot that calls state() reads the new value.
    state_ = state;
    emit stateChanged(state);
    if (state == LifecycleState::Resumed) emit resumed();
}

}  // namespace kavro::ui
