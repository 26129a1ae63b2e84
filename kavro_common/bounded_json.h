#pragma once
// Every JSON document read from the network or from disk goes through here.
// The JSON library copies and compares values recursively, so a small reply of
// deeply nested arrays would exhaust the stack; nesting is checked on the raw
// text before anything is built.
#include <string_view>

#include "kavro_common/lenient_json.h"

namespace kavro {

inline constexpr int kMaxJsonDepth = 64;

// Nesting deeper than kMaxJsonDepth raises a format error. Text that is not
// JSON gives a discarded value, as the library's non-throwing parse does.
Json parseBoundedJson(std::string_view text);
OrderedJson parseBoundedOrderedJson(std::string_view text);

// Raises the format error when `text` nests deeper than `maxDepth`; strings
// and their escapes are skipped.
void checkJsonDepth(std::string_view text, int maxDepth = kMaxJsonDepth);

}  // namespace kavro
