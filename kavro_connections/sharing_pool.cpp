/*
 * Filters the sharing pool, checks the input of an abuse report and picks avatar letters.
 * ConnectionSearchIndex keeps one lower-case key per connection at the same position as in the
 * list it was made from, and visible returns positions in that list, so the index must be rebuilt
 * when the list changes. visibleConnections makes an index for a single search and copies the
 * hits.
 */
#include "kavro_connections/sharing_pool.h"

#include <QTextBoundaryFinder>
#include <algorithm>

#include "kavro_common/errors.h"

namespace kavro {

ConnectionSearchIndex::ConnectionSearchIndex(const std::vector<SharingConnection>& connections) {
    keys_.reserve(connections.size());
    for (const SharingConnection& c : connections) keys_.push_back((c.displayName + QLatin1Char(' ') + c.email).toLower());
}

std::vector<int> ConnectionSearchIndex::visible(const std::vector<SharingConnection>& connections,
                                                const QString& search, bool blockedByMeOnly) const {
    const QString needle = search.trimmed().toLower();
    std::vector<int> out;
    // The smaller size keeps both subscripts in range if the two lists differ in length.
    const std::size_t count = std::min(connections.size(), keys_.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (blockedByMeOnly && !connections[i].blockedByMe) continue;
        if (!needle.isEmpty() && !keys_[i].contains(needle)) continue;
        out.push_back(static_cast<int>(i));
    }
    return out;
}

std::vector<SharingConnection> visibleConnections(const std::vector<SharingConnection>& connections,
                                                  const QString& search, bool blockedByMeOnly) {
    std::vector<SharingConnection> out;
    // The index is a temporary, but visible returns its positions by value, so the loop does not
    // depend on it.
    for (int i : ConnectionSearchIndex(connections).visible(connections, search, blockedByMeOnly))
        out.push_back(connections[static_cast<std::size_t>(i)]);
    return out;
}

QString reportTarget(const QString& connectionId) {
    QString target = connectionId;
    if (target.startsWith(QLatin1String("uid:"))) target = target.mid(4);
    // Checked after the prefix is cut, so "uid:client:c1" is refused like "client:c1".
    if (target.startsWith(QLatin1String("client:")) || target.startsWith(QLatin1String("email:")))
        throw StateError(kNotRegisteredReportText);
    return target;
}

const std::vector<ReportReason>& reportReasons() {
    static const std::vector<ReportReason> reasons{
        {"unauthorised_sharing", "Shared without permission"},
        {"harassment", "Harassment"},
        {"copyright", "Copyright concern"},
        {"illegal_content", "Illegal content"},
        {"other", "Other concern"},
    };
    return reasons;
}

bool isSendableDescription(const QString& description) {
    // The size counts UTF-16 units, so an emoji outside the basic plane counts as two.
    const qsizetype length = description.trimmed().size();
    return length >= kMinReportDescription && length <= kMaxReportDescription;
}

QString avatarLetter(const QString& displayName) {
    if (displayName.isEmpty()) return QStringLiteral("?");
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, displayName);
    const qsizetype end = finder.toNextBoundary();
    // Falls back to one unit if the finder reports no boundary.
    return displayName.left(end > 0 ? end : 1).toUpper();
}

}  // namespace kavro
