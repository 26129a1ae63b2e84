#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::launcher {

// Something in the profile the launcher does not understand or cannot enforce.
class PolicyError : public std::runtime_error {
public:
    explicit PolicyError(const std::string& text) : std::runtime_error(text) {}
};

struct PathRule {
    enum class Kind { Literal, Subpath };
    Kind kind;
    std::string path;

    bool operator==(const PathRule&) const = default;
};

// What a decoder profile allows; everything else is denied.
struct Policy {
    std::vector<std::string> execute;  // literal programs
    std::vector<PathRule> read;
    std::vector<PathRule> write;
};

// Accepts exactly the rule forms the media helper writes: "(version 1)",
// "(deny default)", then "(allow file-read-metadata)", "(allow process-exec
// (literal P)...)", "(allow file-read* F...)" and "(allow file-write* F...)"
// where F is "(literal P)" or "(subpath P)" with an absolute P. Throws
// PolicyError on anything else.
Policy ParsePolicy(std::string_view text);

}  // namespace kavro::launcher
