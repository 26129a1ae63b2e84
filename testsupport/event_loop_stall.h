#pragma once
// For benchmarks: how long the event loop could not run while some work ran.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace kavro::test {

// The longest gap between ticks of a timer (every 5 ms unless `interval`
// says otherwise) while `work` runs, from its start to its end, in
// milliseconds. `eachTick` runs on every tick (what the UI thread does meanwhile).
template <typename Work>
double longestStall(Work work, int interval = 5, const std::function<void()>& eachTick = {}) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 worst = 0;
    QTimer tick;
    tick.setInterval(interval);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
        if (eachTick) eachTick();
    });
    tick.start();
    work();
    tick.stop();
    worst = std::max(worst, clock.nsecsElapsed() - last);
    return double(worst) / 1e6;
}

}  // namespace kavro::test
