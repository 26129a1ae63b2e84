#pragma once

#include <cstdint>
#include <filesystem>

namespace kavro::sandbox {

inline constexpr std::uint64_t kMaxInputBytes = 1992294400;  // 1,900 MiB
inline constexpr std::uint64_t kMaxResultBytes = 536870912;  // 512 MiB

// Bounded copy of one regular file into a new file (never following links,
// never replacing an existing file). Throws MediaError; a partial destination
// is left for the caller, who deletes the workspace.
void Copy(const std::filesystem::path& source, const std::filesystem::path& destination, std::uint64_t limit);

}  // namespace kavro::sandbox
