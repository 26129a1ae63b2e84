#include "kavro_common/errors.h"

#include <cctype>
#include <string_view>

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
    return withoutStateLabel(error.what());
}

std::string errorSentence(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorSentence(e);
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace kavro
