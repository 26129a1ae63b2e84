// Linked downloads: the whole file from MEGA's download server, decrypted as
// it streams into a file of its own, its length and MAC checked at the end.
#include <QDir>
#include <QFile>
#include <QPointer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kavro_common/errors.h"
#include "kavro_media/media_http.h"
#include "kavro_media/media_route.h"
#include "kavro_media/mega_crypto.h"
#include "kavro_media/mega_nodes.h"
#include "kavro_media/mega_service.h"
#include "kavro_media/reply_activity.h"

namespace kavro {
namespace {

constexpr qint64 kReadChunk = 4 * 1024 * 1024;
constexpr qint64 kReadBuffer = 8 * 1024 * 1024;
constexpr qsizetype kMaxNameStem = 200;  // leaves room for the unique suffix within NAME_MAX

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

void checkStatus(QNetworkReply* reply) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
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
    const std::shared_ptr<MegaHttpClient> client = newClient();
    DownloadRegistration registration(&activeDownloads_, photo.id, client);
    std::unique_ptr<DownloadFile> file;
    try {
        const auto address = co_await downloadAddress(photo, client);
        if (!address || address->second < 0)
            throw MegaException("The media service could not prepare this file for download.");
        const std::int64_t size = address->second;
        mega::FileCipher cipher(photo.key);
        mega::FileMac mac(photo.key);
        if (downloadFolder().isEmpty()) throw FileSystemError("Could not create the download folder");
        file = std::make_unique<DownloadFile>(downloadFolder(), photo);

        std::int64_t received = 0;
        // An empty file has no byte to ask for: a range "0-0" would be invalid.
        if (size > 0) {
            const QUrl url = checkedMediaUri(address->first + QStringLiteral("/0-") + QString::number(size - 1),
                                             options_.config);
            ReplyPtr reply(client->network().get(routedMediaRequest(url, options_.config)));
            client->track(reply.get());
            reply->setReadBufferSize(kReadBuffer);
            QPointer<QNetworkReply> alive(reply.get());
            std::vector<char> buffer;
            bool statusChecked = false;
            for (;;) {
                co_await ReplyActivity(reply.get());
                if (!alive) {
                    (void)reply.release();  // deleted with its client
                    throw MediaNetworkError(QNetworkReply::OperationCanceledError);
                }
                if (!statusChecked && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
                    checkStatus(reply.get());
                    statusChecked = true;
                }
                while (statusChecked && reply->bytesAvailable() > 0) {
                    const qint64 want = std::min(reply->bytesAvailable(), kReadChunk);
                    buffer.resize(static_cast<std::size_t>(want));
                    const qint64 got = reply->read(buffer.data(), want);
                    if (got <= 0) break;
                    // Checked before anything of the chunk is written.
                    received += got;
                    if (received > size) throw MegaException("The file exceeded its declared size.");
                    cipher.apply(buffer.data(), buffer.data(), static_cast<std::size_t>(got));
                    mac.update(buffer.data(), static_cast<std::size_t>(got));
                    file->write(buffer.data(), got);
                    if (progress) progress(std::min(1.0, static_cast<double>(received) / static_cast<double>(size)));
                }
                if (reply->isFinished()) break;
            }
            const QNetworkReply::NetworkError error = reply->error();
            if (!statusChecked || (error != QNetworkReply::NoError && !isHttpStatusError(error)))
                throw MediaNetworkError(error == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError : error);
        }
        file->close();
        if (received != size) throw MegaException("The download was interrupted. Please retry.");
        // The key carries the file's MAC: anything altered on the way fails here.
        if (size > 0 && !mac.matches())
            throw MegaException("Downloaded file failed its integrity check. Please retry.");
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
