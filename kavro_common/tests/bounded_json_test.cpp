/*
 * Pins down two different outcomes of the bounded parsers: nesting beyond kMaxJsonDepth throws
 * FormatError, while text that is merely malformed comes back as a discarded value.
 */
#include <gtest/gtest.h>

#include <string>

#include "kavro_common/bounded_json.h"

using namespace kavro;

namespace {

std::string nested(int levels, char open, char close) {
    return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
}

TEST(BoundedJson, DepthLimitAppliesToArraysAndObjectsButNotToStrings) {
    EXPECT_NO_THROW(parseBoundedJson(nested(kMaxJsonDepth, '[', ']')));
    EXPECT_THROW(parseBoundedJson(nested(kMaxJsonDepth + 1, '[', ']')), FormatError);
    EXPECT_THROW(parseBoundedJson(R"({"result":)" + nested(100000, '[', ']') + "}"), FormatError);
    // Depth is judged before syntax: these braces never close, yet the result is FormatError and
    // not the discarded value that a short broken text such as "{nope" gives.
    EXPECT_THROW(parseBoundedOrderedJson(std::string(100000, '{')), FormatError) << "unterminated still refused";

    // Brackets inside strings, escaped quotes included, are text, not nesting.
    const std::string quoted = R"({"a": ")" + std::string(200, '[') + R"(\"[[[", "b": 1})";
    const Json value = parseBoundedJson(quoted);
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value["b"], 1);
}

TEST(BoundedJson, InvalidTextIsDiscardedNotThrown) {
    EXPECT_TRUE(parseBoundedJson("{nope").is_discarded());
    EXPECT_TRUE(parseBoundedJson("").is_discarded());
}

}  // namespace
