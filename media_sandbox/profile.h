#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavro::sandbox {

// A path as a profile string literal: quoted, with a backslash before each
// double quote and backslash. NUL, LF and CR fail with "Invalid workspace path".
std::string S(const std::string& path);

// The canonical program interpreter an ELF executable names, if any; the
// launcher must let it execute or the dynamic decoder cannot start.
std::optional<std::filesystem::path> ElfInterpreter(const std::filesystem::path& program);

struct ProfilePaths {
    std::filesystem::path tool;
    std::optional<std::filesystem::path> interpreter;
    std::filesystem::path toolsFolder;
    std::filesystem::path inputFolder;
    std::filesystem::path outputFolder;
};

// The decoder's deny-by-default profile in the Seatbelt profile language, with
// the system locations of this platform.
std::string ProfileText(const ProfilePaths& paths);

}  // namespace kavro::sandbox
