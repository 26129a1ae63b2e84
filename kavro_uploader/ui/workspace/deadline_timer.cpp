#include "kavro_uploader/ui/workspace/deadline_timer.h"

#include <algorithm>

namespace kavro::ui {

DeadlineTimer::DeadlineTimer(QDateTime deadline, std::function<QDateTime()> clock, std::chrono::milliseconds step,
                             QObject* parent)
    : QObject(parent), deadline_(std::move(deadline)), clock_(std::move(clock)),
      step_(std::max(step, std::chrono::milliseconds(1))) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (clock_().msecsTo(deadline_) > 0) {
            arm();
            return;
        }
        emit fired();
    });
    arm();
}

void DeadlineTimer::arm() {
    const qint64 left = clock_().msecsTo(deadline_);
    // A deadline within the current millisecond still waits one tick, so the
    // refresh never runs inside the call that scheduled it.
    const qint64 wait = std::clamp<qint64>(left, 0, step_.count());
    ++steps_;
    timer_.start(std::chrono::milliseconds(wait));
}

}  // namespace kavro::ui
