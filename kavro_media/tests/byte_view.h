#pragma once
// Test bytes as the readers take them.
#include <cstdint>
#include <span>
#include <vector>

using ByteVec = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> view(const ByteVec& b) { return {b.data(), b.size()}; }
