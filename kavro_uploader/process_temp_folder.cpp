#include "kavro_uploader/process_temp_folder.h"

#include <QFile>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavro_common/errors.h"
#include "kavro_common/unique_fd.h"

namespace kavro {
namespace {

constexpr int kAttempts = 8;
// mkdtemp's unique part.
constexpr int kSuffixLength = 6;
// Our folders hold a few levels (the image cache, decrypted downloads); a
// deeper tree is left rather than holding a descriptor per level.
constexpr int kMaxDepth = 32;

bool isMadeName(const QString& name, const QString& prefix) {
    if (name.size() != prefix.size() + kSuffixLength || !name.startsWith(prefix)) return false;
    for (qsizetype i = prefix.size(); i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))) return false;
    }
    return true;
}

// The folder `name` in the folder open at `at`, opened and locked when it
// is this user's own folder (never through a link) and no process holds
// it; -1 otherwise.
int lockOwnFolder(int at, const char* name) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Calls `visit` with the name of each entry (but "." and "..") of the folder
// open at `folder`, read through a descriptor of its own.
template <typename Visit>
void forEachName(int folder, Visit visit) {
    const int listing = ::dup(folder);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) visit(entry->d_name);
    }
    ::closedir(dir);
}

// Removes everything inside the folder open at `folder`: links themselves,
// never what they name; sub-folders entered only as what they were when
// listed.
void emptyFolder(int folder, int depth) {
    forEachName(folder, [folder, depth](const char* name) {
        struct stat st {};
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(folder, name, 0);
            return;
        }
        if (depth >= kMaxDepth) return;
        const UniqueFd sub(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (sub.get() < 0 || ::fstat(sub.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            return;
        emptyFolder(sub.get(), depth + 1);
        ::unlinkat(folder, name, AT_REMOVEDIR);
    });
}

// Removes the folder `name` in the folder open at `at`, which is open (and
// locked) at `folder`, if that name still leads to it.
void removeFolder(int at, const char* name, int folder) {
    emptyFolder(folder, 0);
    struct stat named {}, opened {};
    if (::fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(folder, &opened) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
        ::unlinkat(at, name, AT_REMOVEDIR);
}

}  // namespace

void ProcessTempFolder::removeStale(const QString& parent, const QString& prefix) {
    const UniqueFd at(::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) return;
    forEachName(at.get(), [&at, &prefix](const char* name) {
        if (!isMadeName(QFile::decodeName(name), prefix)) return;
        const UniqueFd folder(lockOwnFolder(at.get(), name));
        if (folder.get() >= 0) removeFolder(at.get(), name, folder.get());
    });
}

ProcessTempFolder::ProcessTempFolder(const QString& parent, const QString& prefix) {
    removeStale(parent, prefix);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        QByteArray templ = QFile::encodeName(parent + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
        if (!::mkdtemp(templ.data())) break;
        const QString path = QFile::decodeName(templ);
        // Another process starting at this moment may have taken the new
        // folder for a stale one and be removing it: then make another.
        lock_ = lockOwnFolder(AT_FDCWD, templ.constData());
        if (lock_ >= 0) {
            path_ = path;
            return;
        }
    }
    throw FileSystemError("Could not create the temporary media folder");
}

bool ProcessTempFolder::isInPlace() const {
    struct stat named {}, held {};
    return ::lstat(QFile::encodeName(path_).constData(), &named) == 0 && ::fstat(lock_, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

void removeOwnFolder(const QString& parent, const QString& name) {
    const UniqueFd at(::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (at.get() < 0 || ::fstat(at.get(), &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) return;
    const QByteArray encoded = QFile::encodeName(name);
    const UniqueFd folder(::openat(at.get(), encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::getuid()) return;
    removeFolder(at.get(), encoded.constData(), folder.get());
}

ProcessTempFolder::~ProcessTempFolder() {
    // Only while the name still leads to this folder: one a cleaner took
    // may have a new owner.
    removeFolder(AT_FDCWD, QFile::encodeName(path_).constData(), lock_);
    ::close(lock_);
}

}  // namespace kavro
