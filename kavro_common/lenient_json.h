#pragma once
// Lenient record reading: absent or null takes the default, integers and reals
// are both accepted for numbers (reals truncated), a value present with the
// wrong type fails the whole parse, and non-object list items are skipped.
// Protocol fields an operation depends on are read with the `required*` forms.
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavro_common/errors.h"

namespace kavro {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class LenientRecord {
public:
    // A record that is not an object fails with a type error; null reads as empty.
    explicit LenientRecord(const Json& value);

    bool has(const std::string& key) const;  // present and not null

    std::string text(const std::string& key, const std::string& fallback = {}) const;
    std::int64_t integer(const std::string& key, std::int64_t fallback = 0) const;
    double real(const std::string& key, double fallback = 0) const;
    bool boolean(const std::string& key, bool fallback = false) const;
    std::optional<std::string> optionalText(const std::string& key) const;
    std::optional<std::int64_t> optionalInteger(const std::string& key) const;
    std::vector<std::string> textList(const std::string& key) const;
    // Object items only; other items are skipped.
    std::vector<LenientRecord> records(const std::string& key) const;
    LenientRecord record(const std::string& key) const;  // absent or null → empty record
    const Json& raw(const std::string& key) const;       // null when absent

    // Protocol fields: absent, null or empty text fails with a format error.
    std::string requiredText(const std::string& key) const;
    std::int64_t requiredInteger(const std::string& key) const;

    const Json& json() const { return value_; }

private:
    const Json* find(const std::string& key) const;
    [[noreturn]] void wrongType(const std::string& key, const char* expected) const;

    Json value_;
};

// Truncates an integer or real JSON number; raises a type error otherwise,
// also for a number outside the 64-bit range.
std::int64_t truncatedInteger(const Json& value, const std::string& what);

// The same for a number where an unusable one counts as missing: none for
// anything but a number and for numbers outside the 64-bit range (1e30,
// -1e300), which no cast may take.
std::optional<std::int64_t> truncatedIntegerOrNone(const Json& value);

}  // namespace kavro
