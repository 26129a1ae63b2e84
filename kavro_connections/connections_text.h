#pragma once
// How the connections package turns failures and sizes into text.
#include <QString>
#include <cstdint>
#include <exception>

namespace kavro {

// The failure's sentence (errorSentence): never a type's label. A value of
// another kind gives its text form with one leading state-error label ("Bad
// state" or "StateError", with its colon and the white space after it)
// removed; a label that follows another word stays. Only one label goes.
QString _error(std::exception_ptr error);

// Decimal sizes without a kilobyte step: "999999 B", "1.0 MB", "1.50 GB".
QString _bytes(std::int64_t bytes);

}  // namespace kavro
