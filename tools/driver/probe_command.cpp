// probe FILE CATEGORY: runs the protected decode probe on one local file and
// prints the block reason, or "ok" when the file may go on.
#include "kavro_common/errors.h"
#include "kavro_uploader/backend.h"
#include "tools/driver/driver.h"
#include "tools/driver/media_category.h"

namespace kavro::driver {
namespace {

QCoro::Task<int> probe(Context& context, QStringList args) {
    const std::optional<UploadCategory> category = args.size() == 2 ? parseMediaCategory(args[1]) : std::nullopt;
    if (!category) {
        out(QStringLiteral("usage: probe FILE CATEGORY (one of %1)").arg(mediaCategoryNames()));
        co_return 2;
    }
    useBuiltAppFolder(context);
    const std::optional<QString> blocked = co_await CreatorBackend::verifyMediaCanBeDecoded(args[0], *category);
    out(blocked.value_or(QStringLiteral("ok")));
    co_return blocked ? 3 : 0;
}

const Registration registration{{QStringLiteral("probe"), QStringLiteral("FILE CATEGORY"), probe}};

}  // namespace
}  // namespace kavro::driver
