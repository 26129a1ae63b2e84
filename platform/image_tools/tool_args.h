#pragma once
#include <charconv>
#include <optional>
#include <string>

namespace kavro::tools {

// A whole decimal number within [low, high], or none.
inline std::optional<int> parseNumber(const std::string& text, int low, int high) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
    return value;
}

}  // namespace kavro::tools
