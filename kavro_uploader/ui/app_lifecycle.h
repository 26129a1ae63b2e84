#pragma once
// The application's foreground/background lifecycle, as one process-wide
// observable. Screens that must react to the return to the foreground
// connect to `resumed`.
#include <QObject>

namespace kavro::ui {

enum class LifecycleState { Resumed, Inactive, Hidden, Paused };

class AppLifecycle : public QObject {
    Q_OBJECT
public:
    static AppLifecycle& instance();

    LifecycleState state() const { return state_; }
    // Reports a new state; `resumed` fires when the state becomes Resumed
    // from any other state. The platform calls this, and so may tests.
    void setState(LifecycleState state);

signals:
    void stateChanged(kavro::ui::LifecycleState state);
    void resumed();

private:
    AppLifecycle();
    LifecycleState state_ = LifecycleState::Resumed;
};

}  // namespace kavro::ui
