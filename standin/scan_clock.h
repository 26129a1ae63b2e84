#pragma once
// The clock that moves the stand-in's scan states (waiting → checking →
// ready or failed) and the results tests set for named files. Tests hold the
// clock still and move it themselves, so scan states change only when they
// say so. Guarded by Standin::mutex like every module's state.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace standin::scans {

using Clock = std::chrono::steady_clock;

// Real time, or the held clock once a test took it over.
Clock::time_point now();

// A scan result set for every upload of a file name.
struct Result {
    std::string state;
    std::string reason;  // empty: no "reason" member
};
std::optional<Result> resultFor(const std::string& fileName);

// Whether a stored file is listed in its collection's manifest: a file of an
// upload batch only once its scan is "ready". The upload module answers.
bool isListed(const std::string& fileId);
void setListedRule(std::function<bool(const std::string& fileId)> rule);

}  // namespace standin::scans
