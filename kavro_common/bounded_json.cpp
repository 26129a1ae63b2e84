/*
 * Scans raw text for nesting depth before handing it to the JSON library, so too deep a document
 * throws before any value is built.
 */
#include "kavro_common/bounded_json.h"

namespace kavro {

void checkJsonDepth(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            // With a limit of 2, "[[[" throws at the third bracket, while "[[],[]]" only ever
            // reaches 2 and passes.
            if (++depth > maxDepth) throw FormatError("The data is nested too deeply to read.");
            break;
        case ']':
        case '}':
            // Stray closing brackets stop at zero; a negative count would let later text nest
            // deeper than the limit.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
}

Json parseBoundedJson(std::string_view text) {
    checkJsonDepth(text);
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

OrderedJson parseBoundedOrderedJson(std::string_view text) {
    checkJsonDepth(text);
    return OrderedJson::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace kavro
