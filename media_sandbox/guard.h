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
// Far above what the decoders start (ffmpeg about 25, dcraw_emu one per
// processor): a decoder past it is treated like one past its memory.
inline constexpr std::int64_t kMaxDecoderThreads = 256;

// Sets one resource limit (soft = hard); ends the calling process with 125 on failure.
void Limit(int resource, rlim_t value);

// What the watch reads of a process; -1 where unknown.
struct Usage {
    std::int64_t footprint = -1;  // resident plus swapped bytes
    std::int64_t threads = -1;
};
Usage ReadUsage(pid_t pid);

// Space allocated beyond a file's size that is taken for the file system's
// own bookkeeping (ext4 adds a 4 KiB extent block to a large file once it is
// written back), not for data.
inline constexpr std::uint64_t kBookkeepingBytes = 65536;

// What one output file counts for: its size, or the blocks it holds when they
// go beyond its size by more than bookkeeping (space kept past the size can
// hold data).
std::uint64_t OutputBytesOf(std::uint64_t size, std::uint64_t allocatedBytes);

// True while the private output folder holds at most 32 regular files and
// 512 MiB, each file counted as OutputBytesOf says; any doubt counts as a
// violation.
bool OutputWithinLimits(const std::filesystem::path& outputFolder);

// Runs in the supervisor process: starts the decoder under the launcher and
// watches it. Returns the supervisor's exit status.
int Guard(int lifetime, const Options& options, const std::filesystem::path& profile,
          const std::filesystem::path& outputFolder);

// 128 + signal for a signalled process, else its exit code.
int StatusOf(int waitStatus);

}  // namespace kavro::sandbox
