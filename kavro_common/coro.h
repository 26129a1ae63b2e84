#pragma once
// Coroutine helpers shared by every layer: a time-out that races a task, a
// sleep, a detached-task starter that never lets an exception reach the event
// loop, and the "newest run wins" marker.
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QCoroSignal>
#include <QCoroTask>
#include <QCoroTimer>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "kavro_common/errors.h"

namespace kavro {

// Fires `settled` once, whichever side of a race finishes first.
class RaceSignal : public QObject {
    Q_OBJECT
public:
    void settle() {
        if (settled_) return;
        settled_ = true;
        emit settled();
    }
    bool isSettled() const { return settled_; }
signals:
    void settled();

private:
    bool settled_ = false;
};

namespace detail {

template <typename T>
struct RaceState {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool finished = false;
    std::unique_ptr<RaceSignal> signal = std::make_unique<RaceSignal>();
};

template <typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<RaceState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value = true;
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    // A late result after the timer won is simply dropped with the state.
    if (!state->signal->isSettled()) {
        state->finished = true;
        state->signal->settle();
    }
}

}  // namespace detail

// Awaits `task` for at most `timeout`. When the timer wins, raises a time-out
// error with `message` (a sentence saying what did not finish in time) and the
// task's eventual result is discarded.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds timeout, std::string message) {
    auto state = std::make_shared<detail::RaceState<T>>();
    detail::runInto<T>(std::move(task), state);
    if (!state->signal->isSettled()) {
        QTimer timer;
        timer.setSingleShot(true);
        RaceSignal* signal = state->signal.get();
        QObject::connect(&timer, &QTimer::timeout, signal, [signal] { signal->settle(); });
        timer.start(timeout);
        co_await qCoro(signal, &RaceSignal::settled);
    }
    if (!state->finished) throw TimeoutError(message);
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
}

// Awaits `task` unless `sender` emits `signal` first. True when the task
// finished (its failure passes on); false when the signal came first, and the
// task's eventual end is then dropped.
template <typename Sender, typename Signal>
QCoro::Task<bool> unlessSignalled(QCoro::Task<void> task, Sender* sender, Signal signal) {
    auto state = std::make_shared<detail::RaceState<void>>();
    detail::runInto<void>(std::move(task), state);
    if (!state->signal->isSettled()) {
        RaceSignal* race = state->signal.get();
        QObject::connect(sender, signal, race, [race] { race->settle(); });
        co_await qCoro(race, &RaceSignal::settled);
    }
    if (!state->finished) co_return false;
    if (state->error) std::rethrow_exception(state->error);
    co_return true;
}

inline QCoro::Task<void> sleepFor(std::chrono::milliseconds duration) {
    co_await QCoro::sleepFor(duration);
}

// Waits for work on another thread to finish without blocking this thread's
// event loop, calling `onTick` before the wait and every `tick` meanwhile (to
// report progress or pass on a cancellation). Resumes from the event loop,
// never inside the signal that woke it.
QCoro::Task<void> waitWithTicks(QFuture<void> future, std::chrono::milliseconds tick, std::function<void()> onTick);

// Starts a task whose result nobody awaits. Failures are written as one
// diagnostic line prefixed by `label`; nothing escapes to the event loop.
void startDetached(QCoro::Task<void> task, QString label);

// The task, its result dropped: for where a task without one is wanted.
template <typename T>
QCoro::Task<void> withoutResult(QCoro::Task<T> task) {
    co_await std::move(task);
}

template <typename T>
void startDetached(QCoro::Task<T> task, QString label) {
    startDetached(withoutResult(std::move(task)), std::move(label));
}

// "Newest run wins": each run takes a fresh token; a run whose token is no
// longer current when it finishes drops its result and its error.
class RunMarker {
public:
    using Token = std::uint64_t;
    Token begin() { return ++current_; }
    bool isCurrent(Token token) const { return token == current_; }
    void invalidate() { ++current_; }

private:
    Token current_ = 0;
};

}  // namespace kavro
