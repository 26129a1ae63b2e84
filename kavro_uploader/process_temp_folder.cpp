#include "kavro_uploader/process_temp_folder.h"

#include <QDir>
#include <QFile>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavro_common/errors.h"

namespace kavro {
namespace {

constexpr int kAttempts = 8;

// The folder at `path` opened and locked when it is this user's own folder
// and no process holds it; -1 otherwise.
int lockOwnFolder(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Folders under the prefix that no running process holds: left by one that
// ended without removing its own.
void removeStale(const QString& parent, const QString& prefix) {
    const QStringList names = QDir(parent).entryList({prefix + QStringLiteral("*")},
                                                     QDir::Dirs | QDir::NoSymLinks | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString path = parent + QLatin1Char('/') + name;
        const int fd = lockOwnFolder(path);
        if (fd < 0) continue;
        QDir(path).removeRecursively();
        ::close(fd);
    }
}

}  // namespace

ProcessTempFolder::ProcessTempFolder(const QString& parent, const QString& prefix) {
    removeStale(parent, prefix);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        QByteArray templ = QFile::encodeName(parent + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
        if (!::mkdtemp(templ.data())) break;
        const QString path = QFile::decodeName(templ);
        // Another process starting at this moment may have taken the new
        // folder for a stale one and be removing it: then make another.
        lock_ = lockOwnFolder(path);
        if (lock_ >= 0) {
            path_ = path;
            return;
        }
    }
    throw FileSystemError("Could not create the temporary media folder");
}

ProcessTempFolder::~ProcessTempFolder() {
    QDir(path_).removeRecursively();
    ::close(lock_);
}

}  // namespace kavro
