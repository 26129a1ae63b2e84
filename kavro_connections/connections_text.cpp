/*
 * Turns a failure into its sentence and a byte count into a short decimal size.
 */
#include "kavro_connections/connections_text.h"

#include "kavro_common/errors.h"

namespace kavro {

QString _error(std::exception_ptr error) { return QString::fromStdString(errorSentence(error)); }

QString _bytes(std::int64_t bytes) {
    // The larger step is tested first, since a gigabyte count passes the megabyte test too.
    if (bytes >= 1'000'000'000) return QString::number(static_cast<double>(bytes) / 1e9, 'f', 2) + QStringLiteral(" GB");
    if (bytes >= 1'000'000) return QString::number(static_cast<double>(bytes) / 1e6, 'f', 1) + QStringLiteral(" MB");
    return QString::number(bytes) + QStringLiteral(" B");
}

}  // namespace kavro
