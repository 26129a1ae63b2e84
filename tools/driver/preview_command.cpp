// preview FILE CATEGORY DIR: makes the preview JPEG (and the conversion JPEG
// where one is made), moves them into DIR as preview.jpg and conversion.jpg
// and prints each name with its size in bytes.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "kavro_common/errors.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/media_process.h"
#include "tools/driver/driver.h"
#include "tools/driver/media_category.h"

namespace kavro::driver {
namespace {

// Moves `made` to DIR/name; the temporary file is gone either way.
void keep(const QString& made, const QString& dir, const QString& name) {
    TempFileGuard guard(made);
    const QString target = QDir(dir).filePath(name);
    if (QFileInfo::exists(target) || !QFile::copy(made, target)) {
        throw FileSystemError("Cannot write the result (does it exist already?)", target.toStdString());
    }
    out(QStringLiteral("%1 %2").arg(name).arg(QFileInfo(target).size()));
}

QCoro::Task<int> preview(Context& context, QStringList args) {
    const std::optional<UploadCategory> category = args.size() == 3 ? parseMediaCategory(args[1]) : std::nullopt;
    if (!category || !QFileInfo(args[2]).isDir()) {
        out(QStringLiteral("usage: preview FILE CATEGORY DIR (an existing folder; CATEGORY one of %1)")
                .arg(mediaCategoryNames()));
        co_return 2;
    }
    useBuiltAppFolder(context);
    const std::optional<PreparedMediaPreview> made = co_await CreatorBackend::createMediaPreview(args[0], *category);
    if (!made) {
        out(QStringLiteral("no preview"));
        co_return 3;
    }
    // Both temporary files go away even when keeping the first one fails.
    TempFileGuard conversion(made->conversionFile.value_or(QString()));
    keep(made->previewFile, args[2], QStringLiteral("preview.jpg"));
    if (made->conversionFile) keep(conversion.release(), args[2], QStringLiteral("conversion.jpg"));
    co_return 0;
}

const Registration registration{{QStringLiteral("preview"), QStringLiteral("FILE CATEGORY DIR"), preview}};

}  // namespace
}  // namespace kavro::driver
