#include "kavro_uploader/download_destination.h"

#include <QByteArray>
#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kavro_common/bounded_json.h"
#include "kavro_common/errors.h"
#include "kavro_common/lenient_json.h"
#include "kavro_common/unique_fd.h"
#include "kavro_media/file_names.h"
#include "kavro_uploader/sha256_stream.h"

namespace kavro {
namespace {

constexpr const char* kStagingName = ".kavro-downloads";
constexpr std::size_t kChunk = 1 << 20;
constexpr off_t kWriteBackWindow = 8 << 20;
constexpr qint64 kReceiptLimit = 64 * 1024;
// The receipt's member for the validator a resume sends in If-Range. Not
// "validator": an earlier version kept dates there without asking whether
// they were strong, and such a partial is not continued.
constexpr const char* kIfRangeMember = "ifRange";
// The receipt's member for the digest of a partial that is being moved into
// place: a crash before the "complete" receipt leaves a target that the next
// run recognises by it.
constexpr const char* kSavingMember = "saving";

std::string nativePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

void diskChange() {
    if (DownloadDestination::beforeDiskChange) DownloadDestination::beforeDiskChange();
}

[[noreturn]] void throwErrno(const std::string& what, const QString& path, int error = errno) {
    throw FileSystemError(what + ": " + std::strerror(error), path.toStdString());
}

// Closes a descriptor on every path.
using Fd = UniqueFd;

using Sha256 = Sha256Stream;

QString sha256Hex(const QByteArray& bytes) {
    Sha256 sha;
    sha.update(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return sha.hex();
}

bool lstatPath(const QString& path, struct stat& info) {
    return ::lstat(nativePath(path).c_str(), &info) == 0;
}

bool pathExists(const QString& path) {
    struct stat info {};
    if (lstatPath(path, info)) return true;
    if (errno != ENOENT && errno != ENOTDIR) throwErrno("Cannot inspect path", path);
    return false;
}

// Length of a file, links not followed; -1 when it does not exist.
qint64 fileLength(const QString& path) {
    struct stat info {};
    if (!lstatPath(path, info)) {
        if (errno == ENOENT) return -1;
        throwErrno("Cannot inspect file", path);
    }
    return static_cast<qint64>(info.st_size);
}

void removeFile(const QString& path) {
    diskChange();
    if (::unlink(nativePath(path).c_str()) != 0 && errno != ENOENT) throwErrno("Cannot delete file", path);
}

// Rename that never replaces an existing file. Falls back to link + unlink on
// file systems without RENAME_NOREPLACE; link() fails with EEXIST just the same.
void renameNoReplace(const QString& from, const QString& to) {
    diskChange();
    const std::string a = nativePath(from);
    const std::string b = nativePath(to);
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) throwErrno("Cannot rename file", to);
    if (::link(a.c_str(), b.c_str()) != 0) throwErrno("Cannot rename file", to);
    if (::unlink(a.c_str()) != 0) {
        const int error = errno;
        ::unlink(b.c_str());
        throwErrno("Cannot rename file", from, error);
    }
}

// Rename that never replaces; false when the two paths lie on different file
// systems (the caller copies instead).
bool renameAcross(const QString& from, const QString& to) {
    diskChange();
    const std::string a = nativePath(from);
    const std::string b = nativePath(to);
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EXDEV) return false;
    renameNoReplace(from, to);  // file systems without RENAME_NOREPLACE
    return true;
}

// Result of a worker: a digest or the text of the failure. Workers never throw
// across the thread boundary.
struct WorkerResult {
    QString digest;
    std::string error;
    QString errorPath;
};

[[noreturn]] void rethrow(const WorkerResult& result) { throw FileSystemError(result.error, result.errorPath.toStdString()); }

WorkerResult failure(const std::string& what, const QString& path, int error = errno) {
    return {QString(), what + ": " + std::strerror(error), path};
}

WorkerResult hashWorker(const QString& file) {
    Fd fd(::open(nativePath(file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return failure("Cannot open file", file);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 sha;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure("Cannot read file", file);
        }
        if (n == 0) break;
        sha.update(buffer.get(), static_cast<std::size_t>(n));
    }
    return {sha.hex(), {}, {}};
}

// Hashes the finished partial (unless its digest is known) and flushes it to
// disk, so that once it is renamed into place a crash can never leave a
// target with missing blocks.
WorkerResult sealWorker(const QString& file, const std::optional<QString>& knownDigest) {
    WorkerResult result = knownDigest ? WorkerResult{*knownDigest, {}, {}} : hashWorker(file);
    if (!result.error.empty()) return result;
    Fd fd(::open(nativePath(file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return failure("Cannot write file", file);
    return result;
}

// Copies `source` into the new file `copy` (created exclusively) while hashing
// the bytes read; the copy is flushed to disk before it is closed.
WorkerResult copyWorker(const QString& source, const QString& copy) {
    Fd in(::open(nativePath(source).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return failure("Cannot open file", source);
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    diskChange();
    Fd out(::open(nativePath(copy).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return failure("Cannot create file", copy);
    Sha256 sha;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    // Write-back starts for each window as soon as it is written, so the
    // closing fsync finds little left to do and the copy never builds up
    // gigabytes of dirty pages.
    off_t written = 0;
    off_t flushedUpTo = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure("Cannot read file", source);
        }
        if (n == 0) break;
        sha.update(buffer.get(), static_cast<std::size_t>(n));
        if (!writeAll(out.get(), buffer.get(), static_cast<std::size_t>(n))) return failure("Cannot write file", copy);
        written += n;
        if (written - flushedUpTo >= kWriteBackWindow) {
            ::sync_file_range(out.get(), flushedUpTo, written - flushedUpTo, SYNC_FILE_RANGE_WRITE);
            flushedUpTo = written;
        }
    }
    if (::fsync(out.get()) != 0) return failure("Cannot write file", copy);
    if (!out.close()) return failure("Cannot write file", copy);
    return {sha.hex(), {}, {}};
}

QCoro::Task<WorkerResult> inWorker(QFuture<WorkerResult> future) { co_return co_await future; }

// Deletes the hidden commit copy unless it was renamed into place.
class CopyGuard {
public:
    explicit CopyGuard(QString path) : path_(std::move(path)) {}
    ~CopyGuard() {
        if (!path_.isEmpty()) ::unlink(nativePath(path_).c_str());
    }
    void release() { path_.clear(); }

private:
    QString path_;
};

// Every prefix of the absolute path, textually, from the path itself up to
// the root. "." and ".." are kept on purpose: the kernel resolves the
// component before them, so that component must be looked at as it stands.
QStringList ancestors(const QString& path) {
    QString absolute = QDir::isAbsolutePath(path) ? path : QDir::currentPath() + QLatin1Char('/') + path;
    QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList out;
    while (!parts.isEmpty()) {
        out.append(QLatin1Char('/') + parts.join(QLatin1Char('/')));
        parts.removeLast();
    }
    out.append(QStringLiteral("/"));
    return out;
}

}  // namespace

DownloadDestination::DownloadDestination(QString target, QString identity, std::int64_t size, QString sha256,
                                         bool overwrite)
    : target_(std::move(target)),
      identity_(std::move(identity)),
      size_(size),
      sha256_(std::move(sha256)),
      overwrite_(overwrite) {}

QString DownloadDestination::_staging() const {
    return QFileInfo(target_).path() + QLatin1Char('/') + QLatin1String(kStagingName);
}

QString DownloadDestination::_key() const {
    return sha256Hex((identity_ + QLatin1Char('\n') + QFileInfo(target_).absoluteFilePath()).toUtf8());
}

QString DownloadDestination::partial() const { return _staging() + QLatin1Char('/') + _key() + QStringLiteral(".part"); }
QString DownloadDestination::_receipt() const { return _staging() + QLatin1Char('/') + _key() + QStringLiteral(".json"); }
QString DownloadDestination::backup() const { return _staging() + QLatin1Char('/') + _key() + QStringLiteral(".backup"); }

void DownloadDestination::_checkLinks(const QString& path) {
    for (const QString& each : ancestors(path)) {
        struct stat info {};
        if (!lstatPath(each, info)) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            throwErrno("Cannot inspect path", each);
        }
        if (S_ISLNK(info.st_mode)) throw StateError("Choose a download destination without symbolic links.");
    }
}

QCoro::Task<QString> DownloadDestination::_hash(QString file) {
    const WorkerResult result = co_await inWorker(QtConcurrent::run(hashWorker, file));
    if (!result.error.empty()) rethrow(result);
    co_return result.digest;
}

void DownloadDestination::writeReceipt(Stage stage, const QString& digest) const {
    OrderedJson receipt;
    receipt["identity"] = identity_.toStdString();
    receipt["size"] = size_;
    receipt["complete"] = stage == Stage::complete;
    if (stage == Stage::complete) {
        receipt["sha256"] = digest.toStdString();
    } else {
        if (validator_) receipt[kIfRangeMember] = validator_->toStdString();
        if (stage == Stage::saving) receipt[kSavingMember] = digest.toStdString();
    }
    const std::string text = receipt.dump();
    // Written beside and renamed over, so a crash never leaves half a receipt.
    const QString path = _receipt();
    const QString temporary = path + QStringLiteral(".tmp");
    diskChange();
    Fd fd(::open(nativePath(temporary).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) throwErrno("Cannot write file", temporary);
    if (!writeAll(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0 || !fd.close()) {
        const int error = errno;
        ::unlink(nativePath(temporary).c_str());
        throwErrno("Cannot write file", temporary, error);
    }
    diskChange();
    if (::rename(nativePath(temporary).c_str(), nativePath(path).c_str()) != 0) throwErrno("Cannot write file", path);
}

namespace {

// A missing, unreadable or malformed receipt counts as none.
std::optional<Json> readReceipt(const QString& path) {
    Fd fd(::open(nativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<qint64>(text.size()) > kReceiptLimit) return std::nullopt;
    }
    Json value;
    try {
        value = parseBoundedJson(text);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

bool receiptMatches(const std::optional<Json>& receipt, const QString& identity, std::int64_t size) {
    if (!receipt) return false;
    const auto id = receipt->find("identity");
    const auto length = receipt->find("size");
    return id != receipt->end() && id->is_string() && id->get<std::string>() == identity.toStdString() &&
           length != receipt->end() && length->is_number_integer() && length->get<std::int64_t>() == size;
}

bool receiptComplete(const std::optional<Json>& receipt) {
    const auto complete = receipt->find("complete");
    return complete != receipt->end() && complete->is_boolean() && complete->get<bool>();
}

// The digest of the content the receipt says is (or was being put) in place.
std::optional<QString> receiptDigest(const Json& receipt, bool complete) {
    const auto digest = receipt.find(complete ? "sha256" : kSavingMember);
    if (digest == receipt.end() || !digest->is_string()) return std::nullopt;
    return QString::fromStdString(digest->get<std::string>());
}

}  // namespace

QCoro::Task<bool> DownloadDestination::prepare() {
    for (const QString& path : {target_, partial()}) {
        if (auto problem = savePathProblem(path)) throw FormatError(problem->toStdString());
    }
    _checkLinks(target_);
    _checkLinks(partial());
    _checkLinks(_receipt());
    _checkLinks(backup());
    const QString staging = _staging();
    if (!QFileInfo(staging).isDir()) {
        diskChange();
        if (!QDir().mkpath(staging)) throw FileSystemError("Cannot create folder", staging.toStdString());
    }
    const std::optional<Json> receipt = readReceipt(_receipt());
    const bool sameDownload = receiptMatches(receipt, identity_, size_);
    const bool complete = sameDownload && receiptComplete(receipt);

    // A replacement that a crash cut short after it moved the old file
    // aside and before the new one took its place: the old file goes back.
    if (!pathExists(target_) && pathExists(backup())) renameNoReplace(backup(), target_);

    if (pathExists(target_)) {
        existingHash_ = co_await _hash(target_);
        std::optional<QString> expected;
        if (!sha256_.isEmpty()) expected = sha256_;
        else if (sameDownload) expected = receiptDigest(*receipt, complete);
        if (fileLength(target_) == size_ && expected && *expected == *existingHash_) {
            if (sameDownload) finishInterruptedCommit(complete, *existingHash_);
            prepared_ = true;
            co_return true;
        }
        if (!overwrite_) {
            throw StateError("A different file already exists at " + target_.toStdString() +
                             ". Choose another folder or open this photo and confirm Replace.");
        }
    }

    const QString part = partial();
    const bool unfinished = sameDownload && !complete;
    if (!unfinished && pathExists(part)) removeFile(part);
    if (fileLength(part) > size_) removeFile(part);
    validator_.reset();
    if (unfinished && fileLength(part) > 0) {
        const auto kept = receipt->find(kIfRangeMember);
        if (kept != receipt->end() && kept->is_string()) validator_ = QString::fromStdString(kept->get<std::string>());
    }
    writeReceipt(Stage::unfinished);
    prepared_ = true;
    co_return false;
}

void DownloadDestination::finishInterruptedCommit(bool receiptComplete, const QString& digest) const {
    if (!receiptComplete) writeReceipt(Stage::complete, digest);
    // A partial a copy across file systems left, and the file this download
    // replaced with the user's consent.
    for (const QString& leftover : {partial(), backup()})
        if (pathExists(leftover)) removeFile(leftover);
}

void DownloadDestination::startOver(std::optional<QString> validator) {
    removeFile(partial());
    validator_ = std::move(validator);
    writeReceipt(Stage::unfinished);
}

QCoro::Task<QString> DownloadDestination::fillPartialFrom(QString source) {
    const QString part = partial();
    _checkLinks(part);
    removeFile(part);
    const WorkerResult copied = co_await inWorker(QtConcurrent::run(copyWorker, source, part));
    if (!copied.error.empty()) rethrow(copied);
    co_return copied.digest;
}

QCoro::Task<void> DownloadDestination::commit(std::optional<QString> partialDigest) {
    if (!prepared_) throw StateError("Download destination was not checked.");
    const QString part = partial();
    qint64 have = fileLength(part);
    if (have < 0 && size_ == 0) {
        // An empty download never writes a byte, so its partial may not exist.
        diskChange();
        Fd fd(::open(nativePath(part).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0) throwErrno("Cannot create file", part);
        have = 0;
    }
    if (have != size_) throw StateError("The download is incomplete.");

    const WorkerResult sealed = co_await inWorker(QtConcurrent::run(sealWorker, part, partialDigest));
    if (!sealed.error.empty()) rethrow(sealed);
    const QString partHash = sealed.digest;
    if (!sha256_.isEmpty() && sha256_ != partHash) {
        discardPartial();
        throw StateError("Downloaded file failed its integrity check. Please retry.");
    }

    _checkLinks(target_);
    _checkLinks(part);
    const QString backupPath = backup();
    bool backedUp = false;
    const bool replacing = pathExists(target_);
    if (replacing) {
        if (!overwrite_ || !existingHash_ || co_await _hash(target_) != *existingHash_)
            throw StateError("The destination changed during download. Your existing file was preserved.");
        if (pathExists(backupPath))
            throw StateError("A previous replacement backup exists. Choose another download folder.");
    }
    // Named before anything moves: a crash from here on leaves a target the
    // next run recognises as this download.
    writeReceipt(Stage::saving, partHash);
    if (replacing) {
        renameNoReplace(target_, backupPath);
        backedUp = true;
    }

    // The staging folder sits beside the target, so the verified partial
    // itself becomes the target by one atomic rename that never replaces
    // anything. Only when the staging folder is another file system (a mount
    // inside the download folder) are the bytes copied, under a hidden name in
    // the target's folder, checked against the partial's digest, and renamed
    // into place.
    // Fixed per download, so a copy left by a crash is found and removed.
    const QString copy = QFileInfo(target_).path() + QStringLiteral("/.kavro-saving-") + _key().left(24);
    bool movedPartial = false;
    bool created = false;
    try {
        _checkLinks(copy);
        removeFile(copy);
        if (renameAcross(part, target_)) {
            movedPartial = true;
        } else {
            CopyGuard copyGuard(copy);
            const WorkerResult copied = co_await inWorker(QtConcurrent::run(copyWorker, part, copy));
            if (!copied.error.empty()) rethrow(copied);
            if (copied.digest != partHash || co_await _hash(copy) != partHash)
                throw StateError("The saved file failed its integrity check.");
            renameNoReplace(copy, target_);
            copyGuard.release();
        }
        created = true;
        writeReceipt(Stage::complete, partHash);
        if (!movedPartial) removeFile(part);
        if (backedUp) removeFile(backupPath);
    } catch (...) {
        // The partial goes back where it was, so a retry still has its bytes.
        if (created && movedPartial) {
            if (::renameat2(AT_FDCWD, nativePath(target_).c_str(), AT_FDCWD, nativePath(part).c_str(),
                            RENAME_NOREPLACE) != 0)
                ::unlink(nativePath(target_).c_str());
        } else if (created) {
            ::unlink(nativePath(target_).c_str());
        }
        // Restoring never replaces: if something else appeared at the target
        // meanwhile, the backup stays in the staging folder.
        if (backedUp) {
            ::renameat2(AT_FDCWD, nativePath(backupPath).c_str(), AT_FDCWD, nativePath(target_).c_str(),
                        RENAME_NOREPLACE);
        }
        throw;
    }
}

}  // namespace kavro
