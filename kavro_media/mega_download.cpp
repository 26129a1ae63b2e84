// Linked downloads: the whole file from MEGA's download server, decrypted and
// MAC-checked by worker threads while it streams into a file of its own, its
// length and MAC checked at the end.
#include <QDir>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <utility>

#include "kavro_common/errors.h"
#include "kavro_common/unique_fd.h"
#include "kavro_media/media_http.h"
#include "kavro_media/media_route.h"
#include "kavro_media/mega_crypto.h"
#include "kavro_media/mega_nodes.h"
#include "kavro_media/mega_service.h"
#include "kavro_media/streaming_get.h"

namespace kavro {
namespace {

// At most this much of the body waits between the network and the workers.
constexpr std::size_t kBuffered = 16 << 20;
constexpr qsizetype kMaxNameStem = 200;  // leaves room for the unique suffix within NAME_MAX

// A download's client: closing it (a cancellation, a sign-out) also ends the
// transfer on the loop at once, however busy this thread is, rather than at
// the transfer's next look at its registration.
class DownloadClient : public MegaHttpClient {
public:
    explicit DownloadClient(std::shared_ptr<MegaHttpClient> client) : client_(std::move(client)) {}
    QNetworkAccessManager& network() override { return client_->network(); }
    void track(QNetworkReply* reply) override { client_->track(reply); }
    void close() override {
        client_->close();
        if (const std::function<void()> stop = std::exchange(stop_, nullptr)) stop();
    }
    // What a close stops besides the client's own requests; none to forget it.
    void stopAlso(std::function<void()> stop) { stop_ = std::move(stop); }

private:
    std::shared_ptr<MegaHttpClient> client_;
    std::function<void()> stop_;
};

// One download's entry in the registry: its own, so that two downloads of
// one photo never take each other's entry away. Closing the client on the
// way out ends whatever it still has in flight.
class DownloadRegistration {
public:
    DownloadRegistration(QMultiHash<QString, std::shared_ptr<MegaHttpClient>>* registry, QString id,
                         std::shared_ptr<MegaHttpClient> client)
        : registry_(registry), id_(std::move(id)), client_(std::move(client)) {
        registry_->insert(id_, client_);
    }
    ~DownloadRegistration() {
        registry_->remove(id_, client_);
        client_->close();
    }
    DownloadRegistration(const DownloadRegistration&) = delete;
    DownloadRegistration& operator=(const DownloadRegistration&) = delete;

    // False once cancelDownload took the entry away.
    bool registered() const { return registry_->contains(id_, client_); }

private:
    QMultiHash<QString, std::shared_ptr<MegaHttpClient>>* registry_;
    QString id_;
    std::shared_ptr<MegaHttpClient> client_;
};

// The decrypted file, created exclusively under a unique name; deleted
// unless the download succeeded.
class DownloadFile {
public:
    DownloadFile(const QString& folder, const RawPhoto& photo) {
        const QByteArray root = QFile::encodeName(QFileInfo(folder).path());
        if (!QDir().mkpath(QFile::decodeName(root)))
            throw FileSystemError("Could not create the download folder", folder.toStdString());
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
            throw FileSystemError("Could not create the download folder", folder.toStdString());
        // The whole name is sanitised: the id comes from the network as well.
        const QString stem = megaSafeName(photo.id + QLatin1Char('_') + photo.name).left(kMaxNameStem);
        QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + stem + QStringLiteral(".XXXXXX"));
        fd_ = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd_ < 0) throw FileSystemError("Could not create the download file", path.toStdString());
        path_ = QFile::decodeName(path);
    }
    ~DownloadFile() {
        closeFd();
        if (!keep_) ::unlink(QFile::encodeName(path_).constData());
    }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    void write(const char* data, qint64 size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, static_cast<std::size_t>(size));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw FileSystemError("Could not write the download file", path_.toStdString());
            data += n;
            size -= n;
        }
    }
    void close() {
        if (closeFd() != 0) throw FileSystemError("Could not write the download file", path_.toStdString());
    }
    void keep() { keep_ = true; }
    const QString& path() const { return path_; }
    // A descriptor of its own for the workers, which may still be finishing
    // a write while this object goes away.
    int duplicate() const {
        const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw FileSystemError("Could not write the download file", path_.toStdString());
        return fd;
    }

private:
    int closeFd() {
        if (fd_ < 0) return 0;
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

    int fd_ = -1;
    QString path_;
    bool keep_ = false;
};

// Each piece of the body is one MAC chunk: workers decrypt it at its own
// offset, compute its chunk MAC and write it in place, in any order.
class DecryptingSink : public BodySink {
public:
    DecryptingSink(const QByteArray& key, std::int64_t size, int fd, QString path)
        : key_(key), size_(size), fd_(fd), path_(std::move(path)), macs_(key, size) {}

    int workers() const override { return std::clamp(QThread::idealThreadCount() - 1, 1, 4); }
    std::int64_t pieceEnd(std::int64_t offset) const override {
        return mega::FileMac::chunkStart(mega::FileMac::chunkIndex(offset) + 1);
    }
    void consume(BodyPiece& piece) override {
        // Checked before anything of the piece is written.
        if (piece.offset + static_cast<std::int64_t>(piece.size) > size_)
            throw MegaException("The file exceeded its declared size.");
        mega::FileCipher(key_, piece.offset).apply(piece.data, piece.data, piece.size);
        macs_.add(piece.offset, piece.data, piece.size);
        const char* data = piece.data;
        std::size_t left = piece.size;
        off_t at = static_cast<off_t>(piece.offset);
        while (left > 0) {
            const ssize_t n = ::pwrite(fd_.get(), data, left, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw FileSystemError("Could not write the download file", path_.toStdString());
            data += n;
            left -= static_cast<std::size_t>(n);
            at += n;
        }
    }
    // Read once the transfer's threads have ended.
    bool macMatches() const { return macs_.matches(); }

private:
    const QByteArray key_;
    const std::int64_t size_;
    UniqueFd fd_;
    const QString path_;
    mega::ChunkMacs macs_;
};

void checkStatus(int status) {
    if (status == 509) throw MegaException("The transfer limit has been reached. Try again later.");
    if (status != 200) throw MegaException("The media file could not be downloaded.");
}

}  // namespace

QString MegaPublicFolderService::downloadFolder() const {
    return options_.deliveryRoot.isEmpty() ? QString() : options_.deliveryRoot + QStringLiteral("/raw_delivery");
}

QCoro::Task<QString> MegaPublicFolderService::downloadFile(RawPhoto photo, std::function<void(double)> progress) {
    const auto self = shared_from_this();
    if (!mega::isSupportedFile(photo)) throw MegaException("This file type is not supported.");
    const auto client = std::make_shared<DownloadClient>(newClient());
    DownloadRegistration registration(&activeDownloads_, photo.id, client);
    std::unique_ptr<DownloadFile> file;
    try {
        const auto address = co_await downloadAddress(photo, client);
        if (!address || address->second < 0)
            throw MegaException("The media service could not prepare this file for download.");
        const std::int64_t size = address->second;
        const mega::FileCipher keyCheck(photo.key);  // an unusable key fails before any file is made
        if (downloadFolder().isEmpty()) throw FileSystemError("Could not create the download folder");
        file = std::make_unique<DownloadFile>(downloadFolder(), photo);

        std::int64_t received = 0;
        bool macMatches = true;
        // An empty file has no byte to ask for: a range "0-0" would be invalid.
        if (size > 0) {
            const QUrl url = checkedMediaUri(address->first + QStringLiteral("/0-") + QString::number(size - 1),
                                             options_.config);
            const auto sink = std::make_shared<DecryptingSink>(photo.key, size, file->duplicate(), file->path());
            const DownloadRegistration* running = &registration;
            StreamingGet get(routedMediaRequest(url, options_.config), {},
                             [running] { return !running->registered(); });
            client->stopAlso([&get] { get.cancel(); });
            struct Unhook {
                DownloadClient* client;
                ~Unhook() { client->stopAlso(nullptr); }
            } unhook{client.get()};
            // Named before they are awaited: GCC 12 destroys temporaries of a
            // co_await expression twice.
            auto heading = get.head();
            const ResponseHead head = co_await std::move(heading);
            checkStatus(head.status);
            const std::function<void(std::int64_t)> report = [progress, size](std::int64_t bytes) {
                if (progress) progress(std::clamp(static_cast<double>(bytes) / static_cast<double>(size), 0.0, 1.0));
            };
            auto streaming = get.body(sink, kBuffered, report);
            received = co_await std::move(streaming);
            macMatches = sink->macMatches();
        }
        file->close();
        if (received != size) throw MegaException("The download was interrupted. Please retry.");
        // The key carries the file's MAC: anything altered on the way fails here.
        if (!macMatches) throw MegaException("Downloaded file failed its integrity check. Please retry.");
        // A cancellation that came as the last bytes did still counts.
        if (!registration.registered()) throw MegaException("Download cancelled.");
        file->keep();
        const QString path = file->path();
        co_return path;
    } catch (...) {
        file.reset();  // the partial file goes, whatever ended the download
        if (!registration.registered()) throw MegaException("Download cancelled.");
        throw;
    }
}

}  // namespace kavro
