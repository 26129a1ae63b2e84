#pragma once

#include "media_sandbox/options.h"

#include <cstdint>
#include <filesystem>
#include <sys/resource.h>
#include <sys/types.h>

namespace kavro::sandbox {

inline constexpr int kWatchIntervalMs = 25;
inline constexpr std::uint64_t kMaxFootprintBytes = 2147483648ull;  // 2 GiB
inline constexpr std::size_t kMaxOutputEntries = 32;
inline constexpr std::uint64_t kMaxOutputBytes = 536870912;  // 512 MiB

// Sets one resource limit (soft = hard); ends the calling process with 125 on failure.
void Limit(int resource, rlim_t value);

// Resident plus swapped bytes of a process, or -1 when unknown.
std::int64_t Footprint(pid_t pid);

// True while the private output folder holds at most 32 regular files and
// 512 MiB; any doubt counts as a violation.
bool OutputWithinLimits(const std::filesystem::path& outputFolder);

// Runs in the supervisor process: starts the decoder under the launcher and
// watches it. Returns the supervisor's exit status.
int Guard(int lifetime, const Options& options, const std::filesystem::path& profile,
          const std::filesystem::path& outputFolder);

// 128 + signal for a signalled process, else its exit code.
int StatusOf(int waitStatus);

}  // namespace kavro::sandbox
