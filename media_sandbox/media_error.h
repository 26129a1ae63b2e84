#pragma once

#include <stdexcept>
#include <string>

namespace kavro::sandbox {

// A refusal or failure of the helper; its text follows the fixed prefix on
// standard error and the helper exits with status 125.
class MediaError : public std::runtime_error {
public:
    explicit MediaError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace kavro::sandbox
