#pragma once
// Category names on the driver's command line: the value's own name
// ("rawPhotos") or its wire name ("raw_photos"), case ignored. "signature_fb"
// is shared by Facebook and Status and means Facebook.
#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QStringList>
#include <optional>

#include "kavro_common/config.h"
#include "kavro_media/photo_models.h"
#include "tools/driver/driver.h"

namespace kavro::driver {

inline std::optional<UploadCategory> parseMediaCategory(const QString& text) {
    auto is = [&text](std::string_view name) {
        return text.compare(QLatin1String(name.data(), qsizetype(name.size())), Qt::CaseInsensitive) == 0;
    };
    for (UploadCategory c : allUploadCategories) {
        if (is(categoryName(c)) || is(wireName(c))) return c;
    }
    return std::nullopt;
}

inline QString mediaCategoryNames() {
    QStringList names;
    for (UploadCategory c : allUploadCategories) {
        names << QStringLiteral("%1 (%2)").arg(QString::fromUtf8(categoryName(c).data()),
                                                QString::fromUtf8(wireName(c).data()));
    }
    return names.join(QStringLiteral(", "));
}

// The media operations find their helper and tools in the app folder: the
// configured one, else the one the build assembles beside tools/.
inline void useBuiltAppFolder(Context& context) {
    KavroConfig config = context.config;
    if (config.contentsDir.isEmpty()) {
        const QString built = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../Kavro Haven/Contents"));
        if (QDir(built).exists()) config.contentsDir = built;
    }
    KavroConfig::setCurrent(config);
}

}  // namespace kavro::driver
