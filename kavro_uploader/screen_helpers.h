#pragma once
// Small stateless helpers every screen uses: the error cleaner that turns any
// failure into the one sentence a screen shows, the decimal byte formatter,
// the collection date label and the first-element accessor.
#include <QString>
#include <exception>
#include <iterator>
#include <optional>
#include <type_traits>

namespace kavro {

// The user-facing sentence for any thrown value; it never starts with a
// type's label.
QString _cleanError(std::exception_ptr error);
QString _cleanError(const std::exception& error);

// Decimal units: "999 B", "1.5 KB", "12.3 MB", "1.25 GB".
QString _formatBytes(qint64 bytes);

// "5 Mar 2024" for an ISO-8601 date or date-time (a zoned value is taken in
// UTC, an unzoned one as written); any other text unchanged.
QString _projectDateLabel(const QString& date);

// The first element of any sequence, or none when it is empty.
template <typename Sequence>
auto firstOrNull(const Sequence& sequence) -> std::optional<std::decay_t<decltype(*std::begin(sequence))>> {
    auto it = std::begin(sequence);
    if (it == std::end(sequence)) return std::nullopt;
    return *it;
}

}  // namespace kavro
