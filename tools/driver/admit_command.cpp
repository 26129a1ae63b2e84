// admit FILE CATEGORY: runs the header admission on one local file and
// prints its result as one JSON line.
#include <nlohmann/json.hpp>

#include "kavro_media/photo_models.h"
#include "kavro_uploader/media_validation.h"
#include "tools/driver/driver.h"
#include "tools/driver/media_category.h"

namespace kavro::driver {
namespace {

QCoro::Task<int> admit(Context&, QStringList args) {
    const std::optional<UploadCategory> category = args.size() == 2 ? parseMediaCategory(args[1]) : std::nullopt;
    if (!category) {
        out(QStringLiteral("usage: admit FILE CATEGORY (one of %1)").arg(mediaCategoryNames()));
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
