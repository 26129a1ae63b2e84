#pragma once
// Tests drive coroutines to completion with a local event loop. Production
// code never does this: it awaits.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QCoroTask>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace kavro::test {

template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    auto wrapper = [](QCoro::Task<T> t, bool* done, std::exception_ptr* error, decltype(value)* value,
                      QEventLoop* loop) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
            } else {
                value->emplace(co_await std::move(t));
            }
        } catch (...) {
            *error = std::current_exception();
        }
        *done = true;
        loop->quit();
    };
    auto running = wrapper(std::move(task), &done, &error, &value, &loop);
    if (!done) {
        QTimer::singleShot(limit, &loop, [&loop] { loop.quit(); });
        loop.exec();
    }
    if (!done) throw std::runtime_error("test task did not finish in time");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Runs the event loop for a while (timers, queued signals).
inline void spinFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, [&loop] { loop.quit(); });
    loop.exec();
}

// Runs the event loop in `step`s until `condition` holds or `limit` has
// passed; answers the condition's last answer.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10),
                      std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit.count()) {
        if (condition()) return true;
        spinFor(step);
    }
    return condition();
}

// The same without running this thread's event loop, for what other threads
// must bring about on their own (or where no event loop is left to run).
inline bool waitBlocking(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kavro::test
