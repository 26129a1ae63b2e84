/*
 * Reads typed fields from a JSON object, with defaults for what is absent. The constructor keeps
 * its own copy and ensures it is an object; the accessors then look keys up through find, which
 * reports null and absent alike as a null pointer. A wrong type raises a TypeError, except that
 * the required forms raise a FormatError. Integer fields share truncatedInteger for range checks
 * and truncation.
 */
#include "kavro_common/lenient_json.h"

#include <cmath>
#include <limits>

namespace kavro {
namespace {
const Json& nullJson() {
    static const Json n;
    return n;
}
}  // namespace

std::int64_t truncatedInteger(const Json& value, const std::string& what) {
    // Unsigned first: the library counts unsigned numbers as integers too.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Checked before the cast: 9223372036854775808, one past the signed maximum, would
        // otherwise turn negative.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw TypeError("The field " + what + " is out of range.");
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Casting a real outside the 64-bit range is undefined, so the bounds sit just inside 2^63
        // (about 9.223e18). Infinities and NaN fail as well; -2.7 passes and becomes -2.
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
            throw TypeError("The field " + what + " is out of range.");
        return static_cast<std::int64_t>(std::trunc(d));
    }
    throw TypeError("The field " + what + " is not a number.");
}

std::optional<std::int64_t> truncatedIntegerOrNone(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    try {
        // The name can be empty because it only goes into the error message, which is dropped
        // here.
        return truncatedInteger(value, {});
    } catch (const TypeError&) {
        return std::nullopt;
    }
}

LenientRecord::LenientRecord(const Json& value) : value_(value.is_null() ? Json::object() : value) {
    if (!value_.is_object()) throw TypeError("The record is not an object.");
}

// The pointer refers into value_, so it must not outlive this record.
const Json* LenientRecord::find(const std::string& key) const {
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return nullptr;
    return &*it;
}

void LenientRecord::wrongType(const std::string& key, const char* expected) const {
    throw TypeError("The field " + key + " is not " + expected + ".");
}

bool LenientRecord::has(const std::string& key) const { return find(key) != nullptr; }

std::string LenientRecord::text(const std::string& key, const std::string& fallback) const {
    const Json* v = find(key);
    if (!v) return fallback;
    if (!v->is_string()) wrongType(key, "a text");
    return v->get<std::string>();
}

std::optional<std::string> LenientRecord::optionalText(const std::string& key) const {
    // Only absent or null gives none; a number under this key still throws, from text().
    if (!has(key)) return std::nullopt;
    return text(key);
}

std::int64_t LenientRecord::integer(const std::string& key, std::int64_t fallback) const {
    const Json* v = find(key);
    if (!v) return fallback;
    return truncatedInteger(*v, key);
}

std::optional<std::int64_t> LenientRecord::optionalInteger(const std::string& key) const {
    if (!has(key)) return std::nullopt;
    return integer(key);
}

double LenientRecord::real(const std::string& key, double fallback) const {
    const Json* v = find(key);
    if (!v) return fallback;
    if (!v->is_number()) wrongType(key, "a number");
    return v->get<double>();
}

bool LenientRecord::boolean(const std::string& key, bool fallback) const {
    const Json* v = find(key);
    if (!v) return fallback;
    if (!v->is_boolean()) wrongType(key, "a Boolean");
    return v->get<bool>();
}

std::vector<std::string> LenientRecord::textList(const std::string& key) const {
    const Json* v = find(key);
    std::vector<std::string> out;
    if (!v) return out;
    if (!v->is_array()) wrongType(key, "a list");
    for (const auto& item : *v) {
        // Items that are not strings are skipped, so the result can be shorter than the list and
        // positions may not match.
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

std::vector<LenientRecord> LenientRecord::records(const std::string& key) const {
    const Json* v = find(key);
    std::vector<LenientRecord> out;
    if (!v) return out;
    if (!v->is_array()) wrongType(key, "a list");
    for (const auto& item : *v) {
        // The check comes before construction because the constructor would accept a null item as
        // an empty record.
        if (item.is_object()) out.emplace_back(item);
    }
    return out;
}

LenientRecord LenientRecord::record(const std::string& key) const {
    const Json* v = find(key);
    if (!v) return LenientRecord(Json::object());
    if (!v->is_object()) wrongType(key, "an object");
    return LenientRecord(*v);
}

// Returns a reference, either into this record or to the shared static null, so keep the record
// alive while using it. No type is checked.
const Json& LenientRecord::raw(const std::string& key) const {
    const Json* v = find(key);
    return v ? *v : nullJson();
}

std::string LenientRecord::requiredText(const std::string& key) const {
    const Json* v = find(key);
    if (!v || !v->is_string() || v->get<std::string>().empty())
        throw FormatError("The service reply is missing " + key + ".");
    return v->get<std::string>();
}

std::int64_t LenientRecord::requiredInteger(const std::string& key) const {
    const Json* v = find(key);
    // A missing or non-number value is a FormatError, but a number out of range still raises
    // truncatedInteger's TypeError, so callers may meet both.
    if (!v || !v->is_number()) throw FormatError("The service reply is missing " + key + ".");
    return truncatedInteger(*v, key);
}

}  // namespace kavro
