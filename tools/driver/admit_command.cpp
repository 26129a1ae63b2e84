// admit FILE CATEGORY: runs the header admission on one local file and
// prints its result as one JSON line.
#include <nlohmann/json.hpp>

#include "kavro_media/photo_models.h"
#include "kavro_uploader/media_validation.h"
#include "tools/driver/driver.h"

namespace kavro::driver {
namespace {

std::optional<UploadCategory> parseCategory(const QString& text) {
    for (UploadCategory c : allUploadCategories) {
        const std::string_view name = categoryName(c);
        if (text.compare(QLatin1String(name.data(), qsizetype(name.size())), Qt::CaseInsensitive) == 0) return c;
    }
    return std::nullopt;
}

QCoro::Task<int> admit(Context&, QStringList args) {
    const std::optional<UploadCategory> category = args.size() == 2 ? parseCategory(args[1]) : std::nullopt;
    if (!category) {
        QStringList names;
        for (UploadCategory c : allUploadCategories) names << QString::fromUtf8(categoryName(c).data());
        out(QStringLiteral("usage: admit FILE CATEGORY (one of %1)").arg(names.join(QStringLiteral(", "))));
        co_return 2;
    }
    const MediaValidationResult result = co_await validateMediaHeader(args[0], *category);
    const nlohmann::ordered_json line = {{"accepted", result.accepted},
                                         {"message", result.message.toStdString()},
                                         {"isFilenameProblem", result.isFilenameProblem}};
    out(QString::fromStdString(line.dump()));
    co_return result.accepted ? 0 : 3;
}

const Registration registration{{QStringLiteral("admit"), QStringLiteral("FILE CATEGORY"), admit}};

}  // namespace
}  // namespace kavro::driver
