#pragma once
// For benchmarks: how long the event loop could not run while some work ran.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace kavro::test {

// The longest gap between ticks of a 5 ms timer while `work` runs, from its
// start to its end, in milliseconds.
template <typename Work>
double longestStall(Work work) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 worst = 0;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
    });
    tick.start();
    work();
    tick.stop();
    worst = std::max(worst, clock.nsecsElapsed() - last);
    return double(worst) / 1e6;
}

}  // namespace kavro::test
