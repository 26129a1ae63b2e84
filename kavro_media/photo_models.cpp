#include "kavro_media/photo_models.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace kavro {

QString RawPhoto::extension() const {
    const auto dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return {};
    return name.mid(dot + 1).toUpper();
}

bool isVideoExtension(const QString& e) {
    static const QSet<QString> videos{
        QStringLiteral("MP4"), QStringLiteral("MOV"),  QStringLiteral("M4V"),
        QStringLiteral("AVI"), QStringLiteral("MKV"),  QStringLiteral("WEBM"),
        QStringLiteral("MTS"), QStringLiteral("M2TS"), QStringLiteral("3GP"),
    };
    return videos.contains(e);
}

bool RawPhoto::isVideo() const { return isVideoExtension(extension()); }

bool RawPhoto::isJpeg() const {
    const auto e = extension();
    return e == QLatin1String("JPG") || e == QLatin1String("JPEG");
}

QString RawPhoto::toString() const {
    return QStringLiteral("RawPhoto(id: %1, name: %2, size: %3)").arg(id, name).arg(size);
}

namespace {
void collectDownloadable(const PhotoCollection& c, QSet<QString>& seen, std::vector<RawPhoto>& out) {
    for (const auto& p : c.photos) {
        if (!seen.contains(p.id)) {
            seen.insert(p.id);
            out.push_back(p);
        }
    }
    for (const auto& child : c.children) collectDownloadable(child, seen, out);
    for (const auto& category : c.categories) collectDownloadable(category, seen, out);
}

bool isRawFolderName(const QString& name) {
    const auto n = name.trimmed().toLower();
    return n == QLatin1String("raw") || n == QLatin1String("raw files") || n == QLatin1String("raw photos") ||
           n == QLatin1String("raw videos") || n == QLatin1String("originals");
}
}  // namespace

std::vector<RawPhoto> PhotoCollection::downloadablePhotos() const {
    QSet<QString> seen;
    std::vector<RawPhoto> out;
    collectDownloadable(*this, seen, out);
    return out;
}

std::vector<PhotoCollection> collectionsInFolder(const PhotoCollection& collection, bool folderOfCollections) {
    if (folderOfCollections && !collection.children.empty()) {
        std::vector<PhotoCollection> out;
        const std::optional<QString> loose =
            collection.handle ? std::optional<QString>(*collection.handle + QStringLiteral("-loose")) : std::nullopt;
        for (const auto& child : collection.children) {
            if (loose && child.handle == loose) continue;
            out.push_back(child);
        }
        return out;
    }
    if (!collection.hasCategoryFolder && !collection.children.empty()) {
        const bool onlyRawFolders = std::all_of(collection.children.begin(), collection.children.end(),
                                                [](const PhotoCollection& c) { return isRawFolderName(c.name); });
        // A shoot whose sub-folders only hold its originals stays one collection.
        if (!onlyRawFolders) return collection.children;
    }
    return {collection};
}

namespace {
std::optional<QDateTime> parseIsoDate(const QString& raw) {
    QString text = raw.trimmed();
    if (text.isEmpty()) return std::nullopt;
    // Accept a blank between date and time as ISO-8601 readers commonly do.
    if (text.size() > 10 && text.at(10) == QLatin1Char(' ')) text[10] = QLatin1Char('T');
    QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!dt.isValid()) dt = QDateTime::fromString(text, Qt::ISODate);
    if (!dt.isValid()) {
        const QDate d = QDate::fromString(text, Qt::ISODate);
        if (d.isValid()) dt = d.startOfDay();
    }
    if (!dt.isValid()) return std::nullopt;
    return dt.toLocalTime();
}
}  // namespace

std::optional<QDateTime> collectionDate(const Json& value) {
    if (value.is_number()) {
        // Milliseconds, truncated; outside the range of calendar dates is none.
        const double ms = value.get<double>();
        if (!std::isfinite(ms) || !(ms > 0) || ms > 8.64e15) return std::nullopt;
        const qint64 whole = value.is_number_float() ? static_cast<qint64>(std::trunc(ms))
                             : value.is_number_unsigned() ? static_cast<qint64>(value.get<std::uint64_t>())
                                                          : static_cast<qint64>(value.get<std::int64_t>());
        return QDateTime::fromMSecsSinceEpoch(whole);
    }
    if (value.is_string()) return parseIsoDate(QString::fromStdString(value.get<std::string>()));
    return std::nullopt;
}

int compareCollectionDates(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b) {
    const qint64 am = a ? a->toMSecsSinceEpoch() : 0;
    const qint64 bm = b ? b->toMSecsSinceEpoch() : 0;
    return bm < am ? -1 : (bm > am ? 1 : 0);
}

}  // namespace kavro
