#include "kavro_uploader/ui/upload/file_gathering.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "kavro_common/errors.h"

namespace kavro::ui {

namespace fs = std::filesystem;

namespace {

fs::path toPath(const QString& path) { return fs::path(QFile::encodeName(path).toStdString()); }
QString fromPath(const fs::path& path) { return QFile::decodeName(QByteArray::fromStdString(path.native())); }

[[noreturn]] void listingFailed(const QString& folder, const std::error_code& error) {
    throw FileSystemError("Could not list the folder: " + error.message(), folder.toStdString());
}

}  // namespace

bool _includeLocalFile(const QString& baseName) {
    const QString lower = baseName.toLower();
    return lower != QLatin1String(".ds_store") && lower != QLatin1String("thumbs.db") &&
           !lower.startsWith(QLatin1String("._"));
}

QStringList listRegularFilesBelow(const QString& folder) {
    QStringList files;
    std::error_code error;
    // Without follow_directory_symlink a link to a folder is an entry, not a
    // way down; entries are judged by their own type (symlink_status).
    fs::recursive_directory_iterator it(toPath(folder), fs::directory_options::none, error);
    if (error) listingFailed(folder, error);
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) listingFailed(folder, error);
        const fs::file_status status = it->symlink_status(error);
        if (error) listingFailed(folder, error);
        if (fs::is_regular_file(status)) files << fromPath(it->path());
    }
    if (error) listingFailed(folder, error);
    return files;
}

QStringList gatherLocalFiles(const QStringList& paths, const FolderLister& listFolder) {
    std::map<QString, QString> byAbsolutePath;
    auto take = [&byAbsolutePath](const QString& file) {
        if (!_includeLocalFile(QFileInfo(file).fileName())) return;
        const QString absolute = QDir::cleanPath(QFileInfo(file).absoluteFilePath());
        byAbsolutePath.emplace(absolute, absolute);
    };
    for (const QString& path : paths) {
        if (path.isEmpty()) continue;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(toPath(path), error);
        if (error) continue;  // missing or unreadable: ignored
        if (fs::is_regular_file(status)) {
            take(path);
        } else if (fs::is_directory(status)) {
            for (const QString& file : listFolder(path)) take(file);
        }
        // A link, or anything else, is ignored.
    }
    std::vector<QString> files;
    files.reserve(byAbsolutePath.size());
    for (const auto& [key, file] : byAbsolutePath) files.push_back(file);
    std::stable_sort(files.begin(), files.end(),
                     [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
    return QStringList(files.begin(), files.end());
}

}  // namespace kavro::ui
