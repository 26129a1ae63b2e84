/*
 * Runs tasks that nobody awaits, turning their failures into diagnostic lines, and waits for a
 * future without blocking the event loop. In that wait, the future's end and a timer both fire one
 * wake object, which queues a single resume; the loop then checks the future again.
 */
#include "kavro_common/coro.h"

#include <QFutureWatcher>

#include <coroutine>
#include <utility>

#include "kavro_common/debug_print.h"

namespace kavro {
namespace {

QCoro::Task<void> guarded(QCoro::Task<void> task, QString label) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        debugPrint(label + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    } catch (...) {
        debugPrint(label + QStringLiteral(": unknown error"));
    }
}

// Resumes the waiting coroutine from the event loop, never inside the
// emission of the signal that woke it.
class Wake : public QObject {
public:
    void fire() {
        // Signals arriving before the queued resume runs are folded into it.
        if (!waiting_ || posted_) return;
        posted_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                posted_ = false;
                // The handle is cleared first because the resumed coroutine may wait again and
                // store a new one, or finish and destroy this object.
                if (auto handle = std::exchange(waiting_, nullptr)) handle.resume();
            },
            Qt::QueuedConnection);
    }
    auto next() {
        struct Awaiter {
            Wake* wake;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> handle) noexcept { wake->waiting_ = handle; }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

private:
    std::coroutine_handle<> waiting_;
    bool posted_ = false;
};

}  // namespace

QCoro::Task<void> waitWithTicks(QFuture<void> future, std::chrono::milliseconds tick, std::function<void()> onTick) {
    Wake wake;
    QFutureWatcher<void> watcher;
    QObject::connect(&watcher, &QFutureWatcher<void>::finished, &wake, &Wake::fire);
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, &wake, &Wake::fire);
    ticks.start(tick);
    // Set after connecting, so the finished signal cannot be missed.
    watcher.setFuture(future);
    while (!watcher.isFinished()) {
        onTick();
        // If onTick ran events, the finish may have fired with nobody waiting and been dropped.
        if (watcher.isFinished()) break;
        co_await wake.next();
    }
}

void startDetached(QCoro::Task<void> task, QString label) {
    // The coroutine runs on; its frame is freed when it finishes.
    guarded(std::move(task), std::move(label));
}

}  // namespace kavro
