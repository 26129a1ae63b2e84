#pragma once
// What a benchmark reads about its own process: CPU time and memory.
#include <sys/resource.h>

#include <fstream>
#include <string>

namespace kavro::bench {

// User plus system CPU seconds of `who` (RUSAGE_SELF or RUSAGE_CHILDREN).
inline double cpuSeconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in KiB (VmHWM, VmRSS); -1 when it is missing.
inline long statusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

// Starts a new peak-RSS measurement (VmHWM back to the current RSS).
inline void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace kavro::bench
