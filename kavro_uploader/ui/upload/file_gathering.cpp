#include "kavro_uploader/ui/upload/file_gathering.h"

#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kavro_common/errors.h"

namespace kavro::ui {

namespace fs = std::filesystem;

namespace {

fs::path toPath(const QString& path) { return fs::path(QFile::encodeName(path).toStdString()); }
QString fromPath(const fs::path& path) { return QFile::decodeName(QByteArray::fromStdString(path.native())); }

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

[[noreturn]] void listingFailed(const QString& folder, const std::error_code& error) {
    throw FileSystemError("Could not list the folder: " + error.message(), folder.toStdString());
}

// One gathered file with its sort key, computed once.
struct Gathered {
    QString key;  // the path in lower case
    QString path;
};

// What the worker hands back: the files, or the error that ended it.
struct GatherOutcome {
    QStringList files;
    std::exception_ptr error;
};

}  // namespace

bool _includeLocalFile(const QString& baseName) {
    const QString lower = baseName.toLower();
    return lower != QLatin1String(".ds_store") && lower != QLatin1String("thumbs.db") &&
           !lower.startsWith(QLatin1String("._"));
}

QStringList listRegularFilesBelow(const QString& folder, const std::atomic<bool>* stop) {
    QStringList files;
    std::error_code error;
    // Without follow_directory_symlink a link to a folder is an entry, not a
    // way down; entries are judged by their own type (symlink_status).
    fs::recursive_directory_iterator it(toPath(folder), fs::directory_options::none, error);
    if (error) listingFailed(folder, error);
    for (const fs::recursive_directory_iterator end; it != end && !stopped(stop); it.increment(error)) {
        if (error) listingFailed(folder, error);
        const fs::file_status status = it->symlink_status(error);
        if (error) listingFailed(folder, error);
        if (fs::is_regular_file(status)) files << fromPath(it->path());
    }
    if (error) listingFailed(folder, error);
    return files;
}

QStringList gatherLocalFiles(const QStringList& paths, const FolderLister& listFolder, const std::atomic<bool>* stop) {
    std::vector<Gathered> gathered;
    auto take = [&gathered](const QString& file) {
        const QFileInfo info(file);
        if (!_includeLocalFile(info.fileName())) return;
        QString absolute = QDir::cleanPath(info.absoluteFilePath());
        QString key = absolute.toLower();
        gathered.push_back(Gathered{std::move(key), std::move(absolute)});
    };
    for (const QString& path : paths) {
        if (stopped(stop)) return {};
        if (path.isEmpty()) continue;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(toPath(path), error);
        if (error) continue;  // missing or unreadable: ignored
        if (fs::is_regular_file(status)) {
            take(path);
        } else if (fs::is_directory(status)) {
            const QStringList listed = listFolder ? listFolder(path) : listRegularFilesBelow(path, stop);
            gathered.reserve(gathered.size() + std::size_t(listed.size()));
            for (const QString& file : listed) take(file);
        }
        // A link, or anything else, is ignored.
    }
    // By the lower-case path; equal keys by the path itself, so that a file
    // reached twice ends up next to itself and is kept once.
    std::sort(gathered.begin(), gathered.end(), [](const Gathered& a, const Gathered& b) {
        const int byKey = QString::compare(a.key, b.key, Qt::CaseSensitive);
        return byKey != 0 ? byKey < 0 : a.path < b.path;
    });
    QStringList files;
    files.reserve(qsizetype(gathered.size()));
    for (std::size_t i = 0; i < gathered.size(); ++i)
        if (i == 0 || gathered[i].path != gathered[i - 1].path) files << gathered[i].path;
    return files;
}

QCoro::Task<QStringList> gatherLocalFilesOffThread(QStringList paths, FolderLister listFolder,
                                                   std::shared_ptr<std::atomic<bool>> stop) {
    // Errors travel back as values: the worker's own exception would arrive
    // wrapped, without its text.
    auto work = [](QStringList paths, FolderLister listFolder, std::shared_ptr<std::atomic<bool>> stop) {
        GatherOutcome outcome;
        try {
            outcome.files = gatherLocalFiles(paths, listFolder, stop.get());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    };
    GatherOutcome outcome = co_await QtConcurrent::run(work, std::move(paths), std::move(listFolder), std::move(stop));
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(outcome.files);
}

}  // namespace kavro::ui
