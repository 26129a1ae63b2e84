// Collection contents, image addresses and downloads of CreatorBackend.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <array>
#include <cerrno>
#include <coroutine>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "kavro_common/coro.h"
#include "kavro_common/unique_fd.h"
#include "kavro_media/file_names.h"
#include "kavro_media/media_http.h"
#include "kavro_media/media_route.h"
#include "kavro_media/streaming_get.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/media_process.h"
#include "kavro_uploader/sha256_stream.h"
#include "kavro_uploader/workspace_models.h"

namespace kavro {
namespace {

constexpr const char* kNameRuleSuffix =
    " The existing collection/file has not been renamed. Download it individually with a compatible Save As name.";
constexpr const char* kLinkedGone = "This collection is no longer available.";
// At most this much of a body waits between the network and the writer.
constexpr std::size_t kBuffered = 8 << 20;
constexpr std::int64_t kWriteBehind = 8 << 20;

std::string nativePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

[[noreturn]] void throwErrno(const std::string& what, const QString& path) {
    throw FileSystemError(what + ": " + std::strerror(errno), path.toStdString());
}

// Names are checked, never changed to make them fit.
QString checkedName(const QString& name) {
    if (auto problem = filenameProblem(name, kSavePathNameMaximumBytes))
        throw FormatError(problem->toStdString() + kNameRuleSuffix);
    return name;
}

QString join(const QString& folder, const QString& child) {
    return child.isEmpty() ? folder : folder + QLatin1Char('/') + child;
}

QString absoluteClean(const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); }

QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

void makeFolders(const QString& folder) {
    if (!QDir().mkpath(folder)) throw FileSystemError("Cannot create folder", folder.toStdString());
}

// The "url" of a "getR2FileUrl" reply, parsed leniently: none when absent,
// empty, not a text or not an address.
std::optional<QUrl> replyUrl(const Json& reply) {
    const auto it = reply.find("url");
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    const QUrl url(QString::fromStdString(it->get<std::string>()), QUrl::StrictMode);
    if (it->get<std::string>().empty() || !url.isValid()) return std::nullopt;
    return url;
}

// Deletes a folder on every path (the name probe).
class FolderGuard {
public:
    explicit FolderGuard(QString path) : path_(std::move(path)) {}
    ~FolderGuard() { QDir(path_).removeRecursively(); }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;

private:
    QString path_;
};

using Fd = UniqueFd;

qint64 fileLength(const QString& path) {
    struct stat info {};
    if (::lstat(nativePath(path).c_str(), &info) != 0) {
        if (errno == ENOENT) return -1;
        throwErrno("Cannot inspect file", path);
    }
    return static_cast<qint64>(info.st_size);
}


// Writes the body into the partial in order on one worker, hashing the
// partial as it grows (the bytes it already held first), so that the commit
// need not read it again.
class PartialSink : public BodySink {
public:
    // Takes over `fd`.
    PartialSink(int fd, QString partial, std::int64_t kept, std::int64_t size)
        : fd_(fd), partial_(std::move(partial)), kept_(kept), written_(kept), size_(size) {}

    void consume(BodyPiece& piece) override {
        hashKeptBytes();
        if (!writeAll(fd_.get(), piece.data, piece.size)) throwErrno("Cannot write file", partial_);
        written_ += static_cast<std::int64_t>(piece.size);
        if (written_ > size_) throw StateError("The download exceeded its expected size.");
        sha_.update(piece.data, piece.size);
        // Write-back starts behind the transfer, so the commit's flush to disk
        // finds little left and no gigabytes of dirty pages build up.
        if (written_ - flushedUpTo_ >= kWriteBehind) {
            ::sync_file_range(fd_.get(), flushedUpTo_, written_ - flushedUpTo_, SYNC_FILE_RANGE_WRITE);
            flushedUpTo_ = written_;
        }
    }
    void finish() override {
        hashKeptBytes();
        digest_ = sha_.hex();
    }

    // On the caller's thread, once the transfer's threads have ended.
    const QString& digest() const { return digest_; }
    bool close() { return fd_.close(); }

private:
    void hashKeptBytes() {
        if (std::exchange(keptHashed_, true)) return;
        const std::unique_ptr<char[]> buffer(new char[kHashStep]);
        for (std::int64_t at = 0; at < kept_;) {
            const ssize_t n = ::pread(fd_.get(), buffer.get(),
                                      static_cast<std::size_t>(std::min<std::int64_t>(kHashStep, kept_ - at)), at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throwErrno("Cannot read file", partial_);
            sha_.update(buffer.get(), static_cast<std::size_t>(n));
            at += n;
        }
    }

    static constexpr std::int64_t kHashStep = 1 << 20;
    Fd fd_;
    const QString partial_;
    const std::int64_t kept_;
    std::int64_t written_;
    const std::int64_t size_;
    std::int64_t flushedUpTo_ = kept_;
    bool keptHashed_ = false;
    Sha256Stream sha_;
    QString digest_;
};

bool visibleAscii(const QByteArray& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool isStrongEtag(const QByteArray& etag) {
    return etag.size() >= 2 && etag.size() <= 256 && etag.startsWith('"') && etag.endsWith('"') && visibleAscii(etag) &&
           etag.count('"') == 2;
}

// An HTTP date as seconds since the epoch; none when it is not one.
std::optional<std::int64_t> httpDate(const std::optional<QByteArray>& text) {
    if (!text || text->isEmpty() || text->size() > 64 || !visibleAscii(*text)) return std::nullopt;
    const time_t when = curl_getdate(text->constData(), nullptr);
    if (when == -1) return std::nullopt;
    return static_cast<std::int64_t>(when);
}

// What vouches for a reply's content in If-Range: its ETag when that is
// strong; where it gives no ETag at all, its Last-Modified date when that is
// strong, i.e. the reply's Date lies at least a second later, so the content
// cannot have changed again within the second the date names. A weak tag or
// a weak date vouches for nothing: none.
std::optional<QString> validatorOf(const ResponseHead& head) {
    if (const std::optional<QByteArray> etag = head.header("etag"))
        return isStrongEtag(*etag) ? std::optional<QString>(QString::fromLatin1(*etag)) : std::nullopt;
    const std::optional<QByteArray> modified = head.header("last-modified");
    const std::optional<std::int64_t> modifiedAt = httpDate(modified);
    const std::optional<std::int64_t> sentAt = httpDate(head.header("date"));
    if (modifiedAt && sentAt && *sentAt >= *modifiedAt + 1) return QString::fromLatin1(*modified);
    return std::nullopt;
}

// Whether a ranged reply names its content by the validator sent: the same
// strong ETag, or the same date and, as the reply it came from, no ETag.
bool repeats(const ResponseHead& head, const QString& validator) {
    const std::optional<QByteArray> sent = validator.toLatin1();
    if (validator.startsWith(QLatin1Char('"'))) return head.header("etag") == sent;
    return !head.header("etag") && head.header("last-modified") == sent;
}

// One GET of a checked storage address into the partial file. `have` bytes
// are already there; the reply must continue exactly after them, with the
// content they came from, or restart. Returns the SHA-256 of the whole
// partial; none when the host has no such range, whose kept bytes are then
// gone.
QCoro::Task<std::optional<QString>> fetchInto(HttpClient* http, QUrl address, std::int64_t have, std::int64_t size,
                               DownloadDestination* destination, CreatorBackend::DownloadByteProgress progress) {
    const QString partial = destination->partial();
    const std::optional<QString> validator = destination->validator();
    QList<QPair<QByteArray, QByteArray>> headers;
    if (have > 0) {
        headers.append({"Range", "bytes=" + QByteArray::number(have) + "-"});
        // A host whose content changed since answers with the whole of it.
        if (validator) headers.append({"If-Range", validator->toLatin1()});
    }
    const QPointer<HttpClient> client(http);
    // Sign-out stops the client's transfers, which ends this one: at once,
    // however busy this thread is, not at the transfer's next look at the client.
    StreamingGet get(routedMediaRequest(address), headers,
                     [client] { return !client || client->areTransfersStopped(); });
    QObject closing;
    if (http) QObject::connect(http, &HttpClient::transfersStopped, &closing, [&get] { get.cancel(); });
    // Named before they are awaited: GCC 12 destroys temporaries of a
    // co_await expression twice.
    auto heading = get.head();
    const ResponseHead head = co_await std::move(heading);
    // The file the host holds ends before the bytes kept: they belong to no
    // content it has, and asking again for the same range never helps.
    if (head.status == 416 && have > 0) {
        destination->discardPartial();
        co_return std::nullopt;
    }
    // A refused reply's body is never read: its connection carries no
    // further request.
    if (head.status != 200 && head.status != 206)
        throw StateError("Download failed with status " + std::to_string(head.status) + ".");
    if (head.status == 206) {
        const QByteArray expected = "bytes " + QByteArray::number(have) + "-" + QByteArray::number(size - 1) + "/" +
                                    QByteArray::number(size);
        if (head.header("content-range").value_or(QByteArray()) != expected)
            throw StateError("The server returned an unexpected download range.");
        if (validator && !repeats(head, *validator)) {
            // The range of other content, or of content the host will not
            // name: the bytes kept cannot be continued, so the next attempt
            // starts over.
            destination->discardPartial();
            throw StateError("The file changed on the storage host during the download.");
        }
    }

    const bool append = have >= 1 && head.status == 206;
    // The kept bytes go before the validator of the content that replaces
    // them is recorded: the receipt never names other bytes than the partial's.
    if (!append) destination->startOver(validatorOf(head));
    Fd fd(::open(nativePath(partial).c_str(),
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644));
    if (fd.get() < 0) throwErrno("Cannot open file", partial);
    const std::int64_t start = append ? have : 0;
    const auto sink = std::make_shared<PartialSink>(fd.release(), partial, start, size);
    const std::function<void(std::int64_t)> report = [progress, start](std::int64_t bytes) {
        if (progress) progress(start + bytes);
    };
    auto streaming = get.body(sink, kBuffered, report);
    co_await std::move(streaming);
    if (!sink->close()) throwErrno("Cannot write file", partial);
    if (fileLength(partial) != size) throw StateError("The download was interrupted before the file was complete.");
    co_return sink->digest();
}

}  // namespace

// ---------------------------------------------------------------------------
// Contents and image addresses
// ---------------------------------------------------------------------------

QCoro::Task<DesktopProjectContents> CreatorBackend::projectContents(QString projectId) {
    const auto keepAlive = weak_from_this().lock();
    Json request = Json::object();
    request["projectId"] = projectId.toStdString();
    const Json reply = co_await _call(std::string("getR2ProjectManifest"), std::move(request));
    co_return DesktopProjectContents::fromManifest(reply);
}

QCoro::Task<std::vector<DesktopDownloadFile>> CreatorBackend::projectFiles(QString projectId) {
    const auto keepAlive = weak_from_this().lock();
    if (!isLinkedCollectionId(projectId)) co_return (co_await projectContents(projectId)).files;
    const auto photos = linkedPhotos.constFind(projectId);
    if (photos == linkedPhotos.cend())
        throw StateError("This collection is no longer available. Refresh Collections.");
    const auto categories = linkedCategories.constFind(projectId);
    std::vector<DesktopDownloadFile> files;
    files.reserve(photos->photos().size());
    for (const RawPhoto& photo : photos->photos()) {
        DesktopDownloadFile file;
        file.id = photo.id;
        file.name = photo.name;
        file.size = photo.size;
        file.category = categories == linkedCategories.cend() ? QStringLiteral("raw_photos")
                                                              : categories->value(photo.id, QStringLiteral("raw_photos"));
        file.contentType = photo.isVideo() ? QStringLiteral("video/mp4") : QStringLiteral("image/jpeg");
        files.push_back(std::move(file));
    }
    co_return files;
}

std::optional<QUrl> CreatorBackend::showableImageUrl(const QUrl& url, const std::optional<QString>& previewDirectory) {
    if (url.isLocalFile()) {
        if (!previewDirectory) return std::nullopt;
        const QString path = url.toLocalFile();
        struct stat info {};
        if (::lstat(nativePath(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
        const QString folder = QFileInfo(*previewDirectory).canonicalFilePath();
        if (folder.isEmpty() || QFileInfo(QFileInfo(path).path()).canonicalFilePath() != folder) return std::nullopt;
        return url;
    }
    try {
        return checkedMediaUri(url);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

namespace {

// The caller keeps `backend` alive.
QCoro::Task<std::optional<QUrl>> storedImageUrl(CreatorBackend* backend, QString projectId,
                                                std::optional<QString> fileId) {
    if (!fileId) co_return std::nullopt;
    Json request = Json::object();
    request["projectId"] = projectId.toStdString();
    request["fileId"] = fileId->toStdString();
    const Json reply = co_await backend->_call(std::string("getR2FileUrl"), std::move(request));
    const std::optional<QUrl> url = replyUrl(reply);
    if (!url) co_return std::nullopt;
    co_return CreatorBackend::showableImageUrl(*url, backend->previewDirectory);
}

}  // namespace

QCoro::Task<std::optional<QUrl>> CreatorBackend::projectFileThumbnailUrl(DesktopDownloadFile file, QString projectId) {
    const auto keepAlive = weak_from_this().lock();
    if (isLinkedCollectionId(projectId)) co_return co_await _linkedImage(projectId, file, false);
    co_return co_await storedImageUrl(this, projectId, file.thumbnailFileId());
}

QCoro::Task<std::optional<QUrl>> CreatorBackend::projectFilePreviewUrl(DesktopDownloadFile file, QString projectId) {
    const auto keepAlive = weak_from_this().lock();
    if (isLinkedCollectionId(projectId)) co_return co_await _linkedImage(projectId, file, true);
    co_return co_await storedImageUrl(this, projectId, file.previewImageFileId());
}

QCoro::Task<std::optional<QUrl>> CreatorBackend::_linkedImage(QString projectId, DesktopDownloadFile file, bool preview) {
    const auto keepAlive = weak_from_this().lock();
    const auto photos = linkedPhotos.constFind(projectId);
    const RawPhoto* found = photos == linkedPhotos.cend() ? nullptr : photos->find(file.id);
    if (!found || revoked) co_return std::nullopt;
    const RawPhoto photo = *found;  // the map may change while we wait
    _attachLinkedReader();
    const std::shared_ptr<LinkedFileSource> source = linkedFiles;
    // A named task, not a conditional expression of tasks: GCC 12 destroys
    // temporaries of such co_await expressions twice.
    auto load = preview ? source->loadPreview(photo) : source->loadThumbnail(photo);
    const std::optional<QByteArray> bytes = co_await std::move(load);
    if (!bytes || revoked) co_return std::nullopt;

    auto dropFolderIfRevoked = [this] {
        if (!revoked || !previewDirectory) return;
        QDir(*previewDirectory).removeRecursively();
    };
    if (!previewDirectory || !QFileInfo(*previewDirectory).isDir()) {
        // Decrypted photos: in this process's own folder, which goes at quit
        // (after a crash, at the next start) when no sign-out removed them.
        try {
            previewDirectory = newLinkedPreviewFolder();
        } catch (const FileSystemError&) {
            co_return std::nullopt;  // tried again next time
        }
    }
    if (revoked) {
        dropFolderIfRevoked();
        co_return std::nullopt;
    }
    const QString name = sha256Hex((projectId + QLatin1Char(':') + file.id + QLatin1Char(':') +
                                    (preview ? QStringLiteral("true") : QStringLiteral("false")))
                                       .toUtf8()) +
                         QStringLiteral(".jpg");
    const QString path = *previewDirectory + QLatin1Char('/') + name;
    // Written beside and renamed over: a reader never sees half a JPEG.
    QSaveFile out(path);
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly) || out.write(*bytes) != bytes->size() || !out.commit()) {
        if (!QFileInfo(*previewDirectory).isDir()) previewDirectory.reset();
        dropFolderIfRevoked();
        co_return std::nullopt;
    }
    if (revoked) {
        dropFolderIfRevoked();
        co_return std::nullopt;
    }
    co_return QUrl::fromLocalFile(path);
}

// ---------------------------------------------------------------------------
// Downloads
// ---------------------------------------------------------------------------

void CreatorBackend::_rejectSymlinks(const QString& path, const QString& folder) {
    const QString base = absoluteClean(folder);
    QString current = absoluteClean(path);
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (!current.startsWith(prefix) || current.size() == prefix.size())
        throw StateError("The download destination is outside the selected folder.");
    auto isLink = [](const QString& each) {
        struct stat info {};
        return ::lstat(nativePath(each).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    };
    while (current.size() > base.size()) {
        if (isLink(current)) throw StateError("Choose a download folder without symbolic links.");
        current = QFileInfo(current).path();
    }
    if (isLink(base)) throw StateError("Choose a download folder without symbolic links.");
}

QString CreatorBackend::_downloadName(const QString& name) { return checkedName(name); }

DownloadDestination CreatorBackend::_destinationFor(const QString& projectId, const DesktopDownloadFile& file,
                                                    const QString& target, bool overwrite) const {
    QString digest = file.sha256;
    const auto photos = linkedPhotos.constFind(projectId);
    if (photos != linkedPhotos.cend()) {
        if (const RawPhoto* photo = photos->find(file.id)) digest = sha256Hex(photo->key);
    }
    const QString identity = boundUid.value_or(QString()) + QLatin1Char(':') + projectId + QLatin1Char(':') + file.id +
                             QLatin1Char(':') + QString::number(file.size) + QLatin1Char(':') + digest;
    const bool linked = photos != linkedPhotos.cend() && photos->find(file.id);
    return DownloadDestination(target, identity, file.size, linked ? QString() : file.sha256, overwrite);
}

QCoro::Task<void> CreatorBackend::downloadProject(QString folder, DownloadLabelProgress progress, UploaderProject project) {
    const auto keepAlive = weak_from_this().lock();
    const std::vector<DesktopDownloadFile> files = co_await projectFiles(project.id);
    if (files.empty()) throw StateError("This project has no downloadable files.");
    std::int64_t total = 0;
    for (const auto& file : files) total += std::max<std::int64_t>(0, file.size);
    std::int64_t done = 0;
    auto report = [&progress, total](const QString& label, double sofar) {
        if (!progress) return;
        progress(label, total <= 0 ? 1.0 : std::clamp(sofar / static_cast<double>(total), 0.0, 1.0));
    };

    const QString collectionFolder = join(folder, _downloadName(project.name));
    _rejectSymlinks(collectionFolder, folder);
    makeFolders(collectionFolder);

    // The local file system decides which names are the same file (case,
    // Unicode forms): each name is created once in a throw-away folder.
    {
        QByteArray pattern = QFile::encodeName(collectionFolder + QStringLiteral("/.kavro-name-check-XXXXXX"));
        if (!::mkdtemp(pattern.data())) throwErrno("Cannot create folder", collectionFolder);
        const QString probe = QFile::decodeName(pattern);
        FolderGuard removeProbe(probe);
        for (const auto& file : files) {
            const QString test = join(join(probe, _downloadCategoryPath(file.category)), checkedName(file.name));
            makeFolders(QFileInfo(test).path());
            const int fd = ::open(nativePath(test).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST)
                    throw StateError("Two filenames refer to the same local file. Download them individually using Save As.");
                throwErrno("Cannot create file", test);
            }
            ::close(fd);
        }
    }

    auto folderOf = [&](const DesktopDownloadFile& file) {
        return project.privateCollection ? collectionFolder : join(collectionFolder, _downloadCategoryPath(file.category));
    };
    std::vector<QString> targets;
    QSet<QString> seen;
    for (const auto& file : files) {
        const QString target = join(folderOf(file), checkedName(file.name));
        const QString lowered = target.toLower();
        if (seen.contains(lowered))
            throw StateError("Two files have equivalent download names. Download them individually using Save As.");
        seen.insert(lowered);
        DownloadDestination destination = _destinationFor(project.id, file, target, false);
        co_await destination.prepare();
        targets.push_back(target);
    }

    const bool linked = isLinkedCollectionId(project.id);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const DesktopDownloadFile& file = files[i];
        const QString fileFolder = folderOf(file);
        _rejectSymlinks(fileFolder, folder);
        makeFolders(fileFolder);
        checkedName(file.name);
        _rejectSymlinks(targets[i], folder);
        const QString label = file.name;
        if (linked) {
            // Named tasks throughout: GCC 12 destroys by-value coroutine
            // parameters twice when a lambda temporary converts to a
            // std::function argument inside a co_await expression.
            auto task = _downloadLinkedFile(project.id, file, targets[i],
                                            [&report, label, done, size = file.size](double fraction) {
                                                report(label, static_cast<double>(done) +
                                                                  static_cast<double>(size) * fraction);
                                            });
            co_await std::move(task);
        } else {
            auto task = _downloadFileResumable(
                [&report, label, done](std::int64_t bytes) { report(label, static_cast<double>(done + bytes)); },
                project.id, file, targets[i]);
            co_await std::move(task);
        }
        done += file.size;
    }
    if (progress) progress(QStringLiteral("Download complete"), 1.0);
}

QCoro::Task<void> CreatorBackend::downloadProjectFile(QString target, DesktopDownloadFile file, DownloadProgress progress,
                                                      bool overwrite, QString projectId) {
    const auto keepAlive = weak_from_this().lock();
    if (isLinkedCollectionId(projectId)) {
        co_await _downloadLinkedFile(projectId, file, target, progress, overwrite);
    } else {
        const std::int64_t size = file.size;
        auto task = _downloadFileResumable(
            [progress, size](std::int64_t bytes) {
                if (!progress) return;
                progress(size <= 0 ? 1.0 : std::clamp(static_cast<double>(bytes) / static_cast<double>(size), 0.0, 1.0));
            },
            projectId, file, target, overwrite);
        co_await std::move(task);
    }
    if (progress) progress(1.0);
}

QCoro::Task<void> CreatorBackend::_downloadFileResumable(DownloadByteProgress progress, QString projectId,
                                                         DesktopDownloadFile file, QString target, bool overwrite) {
    const auto keepAlive = weak_from_this().lock();
    DownloadDestination destination = _destinationFor(projectId, file, target, overwrite);
    // Built member by member: GCC 12 mis-compiles brace-initialised JSON
    // inside coroutines.
    Json request = Json::object();
    request["projectId"] = projectId.toStdString();
    request["fileId"] = file.id.toStdString();
    request["exportFileName"] = QFileInfo(target).fileName().toStdString();
    Json reply = co_await _transferCall(std::string("getR2FileUrl"), request);
    if (co_await destination.prepare()) {
        if (progress) progress(file.size);
        co_return;
    }
    std::exception_ptr lastFailure;
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
        // The attempt is its own coroutine: GCC 12 destroys coroutine
        // parameters twice when a co_return sits inside a try block.
        bool failed = false;
        try {
            co_await _downloadAttempt(attempt, &destination, &reply, &request, &file, &progress);
        } catch (const DesktopSessionRevokedException&) {
            throw;  // signed out: nothing to retry
        } catch (...) {
            lastFailure = std::current_exception();
            failed = true;
        }
        if (!failed) co_return;
        // Signed out while the attempt ran: it ended because of that, and
        // nothing is waited for or tried again.
        bool stopped = _transfersStopped();
        if (!stopped && attempt + 1 < kTransferAttempts) {
            auto waiting = _waitToRetry(transferRetryDelay(attempt + 1));
            stopped = !co_await std::move(waiting);
        }
        if (stopped) {
            // A sign-out stops transfers before it revokes the client.
            if (revoked || signOutStarted) throw DesktopSessionRevokedException();
            throw TransportError("The download was cancelled.", QNetworkReply::OperationCanceledError);
        }
    }
    throw StateError("Download paused after repeated connection errors. " + transferFailureText(lastFailure));
}

QCoro::Task<bool> CreatorBackend::_waitToRetry(std::chrono::milliseconds delay) {
    const auto keepAlive = weak_from_this().lock();
    if (_transfersStopped()) co_return false;
    auto waiting = unlessSignalled(retryWait(delay), httpClient_.get(), &HttpClient::transfersStopped);
    const bool waited = co_await std::move(waiting);
    co_return waited && !_transfersStopped();
}

QCoro::Task<void> CreatorBackend::_downloadAttempt(int attempt, DownloadDestination* destination, Json* reply,
                                                   const Json* request, const DesktopDownloadFile* file,
                                                   const DownloadByteProgress* progress) {
    if (_transfersStopped()) throw TransportError("The download was cancelled.", QNetworkReply::OperationCanceledError);
    const QString partial = destination->partial();
    std::int64_t have = std::max<qint64>(0, fileLength(partial));
    // Bytes that neither the service's digest nor the validator of the reply
    // they came from can vouch for are not continued: a host could answer
    // their range with another file's bytes.
    const bool unvouched = have > 0 && destination->sha256().isEmpty() && !destination->validator();
    if (have > file->size || unvouched) {
        destination->discardPartial();
        have = 0;
    }
    if (have == file->size) {
        co_await destination->commit();
        if (*progress) (*progress)(file->size);
        co_return;
    }
    if (attempt > 0) *reply = co_await _transferCall(std::string("getR2FileUrl"), *request);
    const auto url = reply->find("url");
    if (url == reply->end() || !url->is_string()) throw StateError("The download address is missing.");
    const QUrl address = checkedMediaUri(QString::fromStdString(url->get<std::string>()));
    auto fetching = fetchInto(httpClient(), address, have, file->size, destination, *progress);
    std::optional<QString> digest = co_await std::move(fetching);
    if (!digest) {
        // The kept bytes are gone: the file comes again from its first byte.
        auto again = fetchInto(httpClient(), address, 0, file->size, destination, *progress);
        digest = co_await std::move(again);
        if (!digest) throw StateError("Download failed with status 416.");
    }
    auto committing = destination->commit(*digest);
    co_await std::move(committing);
}

QCoro::Task<void> CreatorBackend::_downloadLinkedFile(QString projectId, DesktopDownloadFile file, QString target,
                                                      DownloadProgress progress, bool overwrite) {
    const auto keepAlive = weak_from_this().lock();
    const auto photos = linkedPhotos.constFind(projectId);
    const RawPhoto* found = photos == linkedPhotos.cend() ? nullptr : photos->find(file.id);
    if (!found || revoked || signOutStarted) throw StateError(kLinkedGone);
    const RawPhoto photo = *found;
    DownloadDestination destination = _destinationFor(projectId, file, target, overwrite);
    if (co_await destination.prepare()) {
        if (progress) progress(1.0);
        co_return;
    }
    _attachLinkedReader();
    const std::shared_ptr<LinkedFileSource> source = linkedFiles;
    activeLinkedDownloads.insert(photo.id);
    ++_linkedDownloadRuns[photo.id];
    // Each download counts itself: another download of the same photo ending
    // first must not take this one out of sign-out's reach.
    struct Untrack {
        CreatorBackend* self;
        QString id;
        ~Untrack() {
            if (--self->_linkedDownloadRuns[id] > 0) return;
            self->_linkedDownloadRuns.remove(id);
            self->activeLinkedDownloads.remove(id);
        }
    } untrack{this, photo.id};
    // Stopping this client's transfers (a sign-out begins) cancels it at once;
    // a cancellation that fails here is tried again by the sign-out's own step.
    QObject stopping;
    QObject::connect(httpClient_.get(), &HttpClient::transfersStopped, &stopping, [source, id = photo.id] {
        try {
            source->cancelDownload(id);
        } catch (...) {
        }
    });
    // Named before it is awaited: GCC 12 destroys temporaries of a co_await
    // expression (the callback's copy) twice.
    auto downloading = source->downloadFile(photo, progress);
    const QString temporary = co_await std::move(downloading);
    // Every download decrypts into a file of its own, which no later download
    // reuses: it goes on every path once the transfer has ended.
    struct RemoveTemporary {
        QString path;
        QString target;
        ~RemoveTemporary() {
            if (QFileInfo(path).absoluteFilePath() != QFileInfo(target).absoluteFilePath()) QFile::remove(path);
        }
    } removeTemporary{temporary, target};
    if (revoked) throw StateError("Signed out.");
    auto copying = destination.fillPartialFrom(temporary);
    const QString digest = co_await std::move(copying);
    auto committing = destination.commit(digest);
    co_await std::move(committing);
}

}  // namespace kavro
