#pragma once
// What part uploads and object-store downloads share when an attempt fails:
// the wait before the next attempt and the text that names the last failure.
#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace kavro {

// Three attempts; after the first failure wait 1 s, after the second 2 s.
inline constexpr int kTransferAttempts = 3;
std::chrono::milliseconds transferRetryDelay(int failedAttempts);

// Waits for `delay`; tests put their own in its place to record the schedule.
using RetryWait = std::function<QCoro::Task<void>(std::chrono::milliseconds delay)>;
QCoro::Task<void> waitRealTime(std::chrono::milliseconds delay);

// The sentence of a failed attempt, which ends up on a screen after "Upload
// paused after repeated connection errors. " (no type's label): our own errors
// carry our own words; anything else could hold a signed address, so it is
// named by a fixed sentence.
std::string transferFailureText(const std::exception_ptr& error);

}  // namespace kavro
