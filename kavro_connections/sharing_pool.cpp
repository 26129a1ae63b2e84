#include "kavro_connections/sharing_pool.h"

#include <QTextBoundaryFinder>

#include "kavro_common/errors.h"

namespace kavro {

std::vector<SharingConnection> visibleConnections(const std::vector<SharingConnection>& connections,
                                                  const QString& search, bool blockedByMeOnly) {
    const QString needle = search.trimmed().toLower();
    std::vector<SharingConnection> out;
    for (const SharingConnection& c : connections) {
        if (blockedByMeOnly && !c.blockedByMe) continue;
        if (!needle.isEmpty() && !(c.displayName + QLatin1Char(' ') + c.email).toLower().contains(needle)) continue;
        out.push_back(c);
    }
    return out;
}

QString reportTarget(const QString& connectionId) {
    QString target = connectionId;
    if (target.startsWith(QLatin1String("uid:"))) target = target.mid(4);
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
    const qsizetype length = description.trimmed().size();
    return length >= kMinReportDescription && length <= kMaxReportDescription;
}

QString avatarLetter(const QString& displayName) {
    if (displayName.isEmpty()) return QStringLiteral("?");
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, displayName);
    const qsizetype end = finder.toNextBoundary();
    return displayName.left(end > 0 ? end : 1).toUpper();
}

}  // namespace kavro
