#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kavro::sandbox {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kDefaultTimeoutMs = 45000;
inline constexpr std::uint32_t kMinTimeoutMs = 100;
inline constexpr std::uint32_t kMaxTimeoutMs = 120000;
inline constexpr std::size_t kMaxInputs = 4;
inline constexpr std::size_t kMaxOutputs = 4;
inline constexpr std::size_t kMaxOutputDirectories = 1;

// The parsed command line; the run takes its own copy and rewrites `arguments`.
struct Options {
    fs::path workspace;
    fs::path tool;
    std::vector<fs::path> inputs;
    std::vector<fs::path> outputs;
    std::vector<fs::path> outputDirectories;
    std::vector<std::string> arguments;
    std::uint32_t timeoutMs = kDefaultTimeoutMs;
    bool probe = false;
};

// Walks the command line (without the program name). Throws MediaError.
Options Parse(const std::vector<std::string>& args);

// Workspace test, counts and decoder-program test, in that order; replaces
// `workspace` and `tool` with their canonical paths.
void Validate(Options& options);

}  // namespace kavro::sandbox
