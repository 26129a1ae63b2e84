/*
 * Fixes how loosely typed JSON is read: where a missing or null field gets a fallback, where a
 * value of the wrong type throws, and where an unusable number counts as missing. LenientRecord
 * wraps one parsed object; its tolerant getters throw TypeError on a wrong type, while
 * requiredText throws FormatError when there is no usable text. truncatedIntegerOrNone works on a
 * bare value and reports failure as an empty optional.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "kavro_common/lenient_json.h"

using kavro::Json;
using kavro::LenientRecord;

namespace {

// expected is compared only when fails is false; the failing rows carry 0 as filler. name becomes
// part of the generated test's name, so it must be unique within the table.
struct IntegerCase {
    const char* name;
    const char* json;
    bool fails;
    std::int64_t expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the JSON text of a failing row
// instead of the raw bytes of the struct.
void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.json; }

class LenientInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(LenientInteger, ReadsNumbersLeniently) {
    const auto& c = GetParam();
    LenientRecord record(Json::parse(c.json));
    if (c.fails) {
        EXPECT_THROW(record.integer("n"), kavro::TypeError);
    } else {
        EXPECT_EQ(record.integer("n", 0), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LenientInteger,
                         ::testing::Values(IntegerCase{"Absent", R"({})", false, 0},
                                           IntegerCase{"Null", R"({"n": null})", false, 0},
                                           IntegerCase{"Integer", R"({"n": 42})", false, 42},
                                           IntegerCase{"RealTruncated", R"({"n": 42.9})", false, 42},
                                           IntegerCase{"NegativeTowardZero", R"({"n": -2.7})", false, -2},
                                           IntegerCase{"TextFails", R"({"n": "42"})", true, 0},
                                           IntegerCase{"BooleanFails", R"({"n": true})", true, 0},
                                           IntegerCase{"OutOfRangeFails", R"({"n": 1e300})", true, 0},
                                           IntegerCase{"BeyondSignedFails", R"({"n": 18446744073709551615})", true, 0}),
                         [](const ::testing::TestParamInfo<IntegerCase>& info) { return std::string(info.param.name); });

// Numbers from outside where an unusable one counts as missing: nothing that
// fits no 64-bit integer may reach a cast.
TEST(TruncatedIntegerOrNone, HostileNumbersAreMissing) {
    // The signed range ends at 2^63 - 1, about 9.223e18, so 9.3e18 is just outside it although
    // 1.5e18 converts. Casting a double beyond that range is undefined behaviour in C++, so the
    // range has to be checked before the cast. 18446744073709551615 is 2^64 - 1, which fits an
    // unsigned 64-bit integer but not a signed one.
    const struct {
        const char* json;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"42", 42},
        {"-2.7", -2},
        {"-0.5", 0},
        {"1.5e18", 1500000000000000000},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"18446744073709551615", std::nullopt},
        {"-18446744073709551616", std::nullopt},
        {"1e30", std::nullopt},
        {"-1e30", std::nullopt},
        {"9.3e18", std::nullopt},
        {"-1e300", std::nullopt},
        {"\"12\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(kavro::truncatedIntegerOrNone(Json::parse(c.json)), c.expected);
    }
}

TEST(LenientRecordTest, TextBooleanAndListRules) {
    LenientRecord record(Json::parse(
        R"({"name": "A", "gone": null, "flag": true, "items": [1, {"id": "x"}, "s", {"id": "y"}], "bad": 3})"));
    EXPECT_EQ(record.text("name"), "A");
    EXPECT_EQ(record.text("gone", "Collection"), "Collection");
    EXPECT_EQ(record.text("missing", "Recipient"), "Recipient");
    EXPECT_TRUE(record.boolean("flag"));
    EXPECT_FALSE(record.boolean("missing"));
    const auto items = record.records("items");
    ASSERT_EQ(items.size(), 2u);  // non-object items skipped
    EXPECT_EQ(items[1].text("id"), "y");
    EXPECT_TRUE(record.records("missing").empty());
    // Absence and null are tolerated above; a present value of another type, here the number 3,
    // throws.
    EXPECT_THROW(record.text("bad"), kavro::TypeError);
    EXPECT_THROW(record.records("name"), kavro::TypeError);
}

TEST(LenientRecordTest, RequiredProtocolFieldsFail) {
    LenientRecord record(Json::parse(R"({"sessionId": "s1", "empty": "", "nul": null})"));
    EXPECT_EQ(record.requiredText("sessionId"), "s1");
    EXPECT_THROW(record.requiredText("empty"), kavro::FormatError);
    EXPECT_THROW(record.requiredText("nul"), kavro::FormatError);
    EXPECT_THROW(record.requiredText("absent"), kavro::FormatError);
}

TEST(LenientRecordTest, NonObjectRecordFails) {
    EXPECT_THROW(LenientRecord(Json::array()), kavro::TypeError);
    // Json{} is null, and null is accepted as a record where an array is refused.
    EXPECT_NO_THROW(LenientRecord{Json{}});
}

}  // namespace
