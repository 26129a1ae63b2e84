/*
 * Stores upload checkpoints as one JSON object of objects in a per-user data folder. Locating the
 * file settles that folder first, adopting a legacy one if needed, creating it and checking its
 * owner. Writing goes through a temporary file and a backup, and reading falls back to that backup
 * when the main file is absent. Content that cannot be opened or parsed reads as an empty map,
 * whereas failures to prepare the folder or to write are thrown as FileSystemError.
 */
#include "kavro_uploader/upload_checkpoints.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavro_common/bounded_json.h"
#include "kavro_common/errors.h"

namespace kavro {
namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// Uses lstat, so a dangling link counts as present, and any lstat failure counts as absent.
bool exists(const QString& path) {
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0;
}

bool isDirectory(const QString& path) {
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

[[noreturn]] void fail(const char* what, const QString& path, int error) {
    throw FileSystemError(std::string(what) + " (" + std::strerror(error) + ")", path.toStdString());
}

// Creates `path` and its missing parents, each new one 0700.
void makeFolders(const QString& path) {
    if (isDirectory(path)) return;
    const QString parent = QFileInfo(path).path();
    if (parent != path) makeFolders(parent);
    // EEXIST covers a folder created meanwhile by another process, and a parent that is a link to
    // a directory, which isDirectory reports as false.
    if (::mkdir(native(path).constData(), 0700) != 0 && errno != EEXIST)
        fail("Cannot create the folder", path, errno);
}

// The folder may sit below the shared temporary directory when HOME is
// missing: refuse one that another user made or that is a link.
void checkOwnFolder(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0) fail("Cannot open the folder", path, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw FileSystemError("The application data folder is not a private folder of this user",
                              path.toStdString());
}

void syncFolder(const QString& folder) {
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("Cannot open the folder", folder, errno);
    const int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (rc != 0) fail("Cannot sync the folder", folder, error);
}

void writeSynced(const QString& path, const std::string& content) {
    // O_NOFOLLOW makes the open fail if the last path component is a link. The 0600 mode applies
    // only when the file is created.
    const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail("Cannot write the upload checkpoints", path, errno);
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        // A write may take only part of the data, so the loop advances by what was accepted; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            fail("Cannot write the upload checkpoints", path, error);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // The content must reach the disk before write() renames this file into place, or a crash
    // could leave the new name on incomplete data.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail("Cannot write the upload checkpoints", path, error);
    }
    if (::close(fd) != 0) fail("Cannot write the upload checkpoints", path, errno);
}

void removeIfPresent(const QString& path) {
    if (::unlink(native(path).constData()) != 0 && errno != ENOENT)
        fail("Cannot remove the old upload checkpoints", path, errno);
}

void renameFile(const QString& from, const QString& to) {
    if (::rename(native(from).constData(), native(to).constData()) != 0)
        fail("Cannot replace the upload checkpoints", to, errno);
}

}  // namespace

AppDataEnvironment AppDataEnvironment::fromProcess() {
    AppDataEnvironment env;
    if (qEnvironmentVariableIsSet("HOME")) env.home = qEnvironmentVariable("HOME");
    if (qEnvironmentVariableIsSet("XDG_DATA_HOME")) env.xdgDataHome = qEnvironmentVariable("XDG_DATA_HOME");
    env.tempDir = QDir::tempPath();
    return env;
}

QString AppDataEnvironment::dataHome() const {
    // Relative XDG values are invalid by the XDG rules and are ignored.
    if (xdgDataHome && QDir::isAbsolutePath(*xdgDataHome)) return QDir::cleanPath(*xdgDataHome);
    // An empty HOME is treated like a missing one. With HOME=/home/u and no usable XDG value the
    // result is /home/u/.local/share.
    const QString base = home && !home->isEmpty() ? *home : tempDir;
    return QDir::cleanPath(base + QStringLiteral("/.local/share"));
}

QString appDataFolder(const AppDataEnvironment& environment) {
    const QString base = environment.dataHome();
    QString folder = base + QLatin1Char('/') + QLatin1String(kAppDataFolderName);
    const QString legacy = base + QLatin1Char('/') + QLatin1String(kLegacyAppDataFolderName);
    // The legacy folder is moved only while nothing has the new name. If the rename fails, the
    // legacy folder itself stays in use, so its checkpoints remain reachable.
    if (!exists(folder) && isDirectory(legacy)) {
        if (::rename(native(legacy).constData(), native(folder).constData()) != 0) folder = legacy;
    }
    makeFolders(folder);
    checkOwnFolder(folder);
    return folder;
}

std::string uploadCheckpointKey(std::string_view uid, std::string_view projectId, std::string_view wireName,
                                const QString& absolutePath, std::int64_t size, std::int64_t modifiedMs) {
    // Size and modification time are part of the key, so an edited file no longer matches its old
    // checkpoint: u|p|w|/a.jpg|10|20 and u|p|w|/a.jpg|11|20 hash differently.
    std::string joined;
    joined.append(uid).append("|").append(projectId).append("|").append(wireName).append("|");
    joined.append(absolutePath.toStdString()).append("|");
    joined.append(std::to_string(size)).append("|").append(std::to_string(modifiedMs));
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(joined), QCryptographicHash::Sha256);
    return digest.toHex().toStdString();
}

UploadCheckpointFile UploadCheckpointFile::locate(const AppDataEnvironment& environment) {
    return UploadCheckpointFile(appDataFolder(environment) + QLatin1Char('/') + QLatin1String(kCheckpointFileName));
}

OrderedJson UploadCheckpointFile::read() const {
    QString chosen = path_;
    // The main file is missing while its backup exists when write() stopped between its two
    // renames. A main file that is present but damaged does not lead to the backup.
    if (!exists(path_) && exists(bakPath())) chosen = bakPath();
    QFile file(chosen);
    if (!file.open(QIODevice::ReadOnly)) return OrderedJson::object();
    const QByteArray bytes = file.readAll();
    OrderedJson parsed;
    try {
        parsed = parseBoundedOrderedJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } catch (const FormatError&) {
        return OrderedJson::object();  // unreadable, like any other damaged file
    }
    if (!parsed.is_object()) return OrderedJson::object();
    // One entry that is not an object discards the whole map, so callers can rely on every value
    // being an object.
    for (const auto& [key, value] : parsed.items()) {
        if (!value.is_object()) return OrderedJson::object();
    }
    return parsed;
}

void UploadCheckpointFile::write(const OrderedJson& checkpoints) const {
    // The complete map goes to the temporary file first, so a failure here leaves the main file
    // and the backup untouched.
    writeSynced(tmpPath(), checkpoints.dump());
    // Only a present main file may push the backup aside: after a crash
    // between the two renames the backup is the last good map.
    if (exists(path_)) {
        removeIfPresent(bakPath());
        renameFile(path_, bakPath());
    }
    renameFile(tmpPath(), path_);
    // Syncing the folder makes the renames durable before the backup goes. A backup left behind by
    // a crash after this is harmless: read() prefers the main file, and the next write removes it.
    syncFolder(QFileInfo(path_).path());
    removeIfPresent(bakPath());
}

}  // namespace kavro
