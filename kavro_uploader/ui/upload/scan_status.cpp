/*
 * Turns one server scan entry, a JSON value, into the text the panel shows and the ids it matches
 * and dismisses by. scanText is the shared reader: the failure test, the status line and the
 * matching id all go through it, so a missing or null field reads as no value, not as an error.
 * Only scanTextId reads the entry itself, because it must refuse an id that is not a string.
 */
#include "kavro_uploader/ui/upload/scan_status.h"

namespace kavro::ui {

std::optional<QString> scanText(const _ScanEntry& entry, const char* key) {
    if (!entry.is_object()) return std::nullopt;
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    // A number or flag becomes its JSON text: an id of 42 reads as "42", true as "true".
    return QString::fromStdString(it->dump());
}

std::optional<QString> scanTextId(const _ScanEntry& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto it = entry.find("id");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QString scanMatchId(const _ScanEntry& entry) { return scanText(entry, "id").value_or(QString()); }

bool _isFailedScan(const _ScanEntry& entry) {
    const std::optional<QString> state = scanText(entry, "state");
    // An absent state compares unequal to both texts, so an entry without one does not count as
    // failed.
    return state == QLatin1String("flagged") || state == QLatin1String("needs_attention");
}

QString _scanStatus(const _ScanEntry& entry) {
    const std::optional<QString> state = scanText(entry, "state");
    // The fallback for "flagged", "needs_attention", an unknown state and a missing one.
    QString stateText = QStringLiteral("Needs attention");
    if (state == QLatin1String("waiting"))
        stateText = QStringLiteral("Waiting for GPU processing");
    else if (state == QLatin1String("checking"))
        stateText = QStringLiteral("In GPU processing");
    else if (state == QLatin1String("ready"))
        stateText = QStringLiteral("Ready for client");
    const std::optional<QString> reason = scanText(entry, "reason");
    // For example, "flagged" with such a reason and category "raw_videos" gives "Needs attention ·
    // Video processing failed. …"; the server's own wording is dropped. Without a category it says
    // "File", with another one "Image".
    if (state == QLatin1String("flagged") && reason && reason->startsWith(QLatin1String("The file failed validation"))) {
        const std::optional<QString> category = scanText(entry, "category");
        const QString kind = !category                               ? QStringLiteral("File")
                             : *category == QLatin1String("raw_videos") ? QStringLiteral("Video")
                                                                       : QStringLiteral("Image");
        return stateText + QStringLiteral(" · ") + kind +
               QStringLiteral(" processing failed. This file may be invalid or damaged.");
    }
    if (reason && !reason->isEmpty()) return stateText + QStringLiteral(" · ") + *reason;
    return stateText;
}

}  // namespace kavro::ui
