#include "kavro_common/errors.h"

#include <cctype>
#include <filesystem>
#include <ios>
#include <new>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace kavro {
namespace {

std::string withoutLeadingBlanks(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

std::string withoutStateLabel(const std::string& text) {
    for (const std::string_view label : {std::string_view("Bad state:"), std::string_view("StateError:")})
        if (text.compare(0, label.size(), label) == 0) return withoutLeadingBlanks(text.substr(label.size()));
    return text;
}

// The errors whose text form is a type's label followed by the message.
bool carriesTypeLabel(const std::exception& error) {
    return dynamic_cast<const StateError*>(&error) || dynamic_cast<const FormatError*>(&error) ||
           dynamic_cast<const FileSystemError*>(&error) || dynamic_cast<const TimeoutError*>(&error) ||
           dynamic_cast<const ArgumentError*>(&error);
}

constexpr const char* kUnexpected = "Kavro Haven ran into an unexpected problem. Try again.";

// The system's own words for an error code, as a sentence of ours.
std::string withReason(const char* sentence, const std::error_code& code) {
    std::string reason = code.message();
    if (reason.empty()) return std::string(sentence) + ".";
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return std::string(sentence) + ": " + reason + ".";
}

// The standard library's and the JSON library's errors read as their type or
// an internal function name ("std::bad_alloc", "[json.exception.type_error.302]
// ...", "filesystem error: ..."): each gets a sentence in words. None when the
// error is not one of theirs.
std::optional<std::string> libraryErrorSentence(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error) || dynamic_cast<const std::length_error*>(&error))
        return "There was not enough memory to finish this. Close other applications and try again.";
    if (dynamic_cast<const nlohmann::json::parse_error*>(&error))
        return "Some data could not be read: it is not valid JSON.";
    if (dynamic_cast<const nlohmann::json::exception*>(&error))
        return "Some data could not be read: it does not have the expected form.";
    if (const auto* files = dynamic_cast<const std::filesystem::filesystem_error*>(&error))
        return withReason("A file or folder could not be used", files->code());
    if (dynamic_cast<const std::ios_base::failure*>(&error)) return "A file could not be read or written.";
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return withReason("The system could not finish this", system->code());
    // Everything else the standard library throws (all that is no runtime
    // error, and these runtime errors) names a type or a function of its own:
    // a fault of ours, not something a user can act on.
    if (!dynamic_cast<const std::runtime_error*>(&error) || dynamic_cast<const std::range_error*>(&error) ||
        dynamic_cast<const std::overflow_error*>(&error) || dynamic_cast<const std::underflow_error*>(&error) ||
        dynamic_cast<const std::regex_error*>(&error))
        return kUnexpected;
    return std::nullopt;
}

}  // namespace

std::string errorText(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

std::string errorSentence(const std::exception& error) {
    if (carriesTypeLabel(error)) return withoutLeadingBlanks(static_cast<const KavroError&>(error).message());
    if (!dynamic_cast<const KavroError*>(&error)) {
        if (std::optional<std::string> sentence = libraryErrorSentence(error)) return *sentence;
    }
    return withoutStateLabel(error.what());
}

std::string errorSentence(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorSentence(e);
    } catch (...) {
        return kUnexpected;
    }
}

}  // namespace kavro
