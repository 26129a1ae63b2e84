#include "kavro_uploader/streaming_put.h"

#include <QFile>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <cerrno>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavro_auth/http_client.h"
#include "kavro_common/errors.h"

namespace kavro {
namespace {

constexpr qint64 kChunkBytes = 256 * 1024;
constexpr qint64 kMaxInFlight = 2 * 1024 * 1024;  // written but not yet on the wire
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
constexpr int kCancelCheckMs = 250;

QNetworkReply::NetworkError networkError(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError: return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::NetworkError: return QNetworkReply::TemporaryNetworkFailureError;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

[[noreturn]] void transportFailure(QNetworkReply::NetworkError code) {
    throw TransportError(transportErrorMessage(code), code);
}

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The reply as it arrives: status line and headers, then a body we drop.
struct ReplyReader {
    QByteArray head;
    std::optional<int> status;
    std::optional<qint64> contentLength;
    qint64 bodyBytes = 0;

    // Returns false when the reply is malformed.
    bool feed(const QByteArray& data) {
        if (status) {
            bodyBytes += data.size();
            return true;
        }
        head += data;
        for (;;) {
            const qsizetype end = head.indexOf("\r\n\r\n");
            if (end < 0) return head.size() <= kMaxHeaderBytes;
            const QList<QByteArray> lines = head.left(end).split('\n');
            const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
            if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/1.")) return false;
            bool ok = false;
            const int code = statusLine[1].toInt(&ok);
            if (!ok || code < 100 || code > 999) return false;
            contentLength.reset();
            for (const QByteArray& line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0) continue;
                if (line.left(colon).trimmed().compare("content-length", Qt::CaseInsensitive) == 0) {
                    const qint64 length = line.mid(colon + 1).trimmed().toLongLong(&ok);
                    if (!ok || length < 0) return false;
                    contentLength = length;
                }
            }
            QByteArray rest = head.mid(end + 4);
            if (code < 200) {  // an interim reply: the final one follows
                head = std::move(rest);
                continue;
            }
            status = code;
            bodyBytes = rest.size();
            head.clear();
            return true;
        }
    }
    bool complete() const { return status && contentLength && bodyBytes >= *contentLength; }
};

}  // namespace

QCoro::Task<int> streamingPut(HttpClient* client, QNetworkRequest request, QString path, qint64 start, qint64 end,
                              std::function<void(qint64 sent)> onSent) {
    const auto cancelled = [client] { return !client || client->isClosed(); };
    if (cancelled()) transportFailure(QNetworkReply::OperationCanceledError);

    FileDescriptor file;
    file.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw FileSystemError("The file could not be opened.", path.toStdString());
    if (st.st_size < end) throw FileSystemError("The file changed while it was being uploaded.", path.toStdString());
    ::posix_fadvise(file.fd, start, end - start, POSIX_FADV_SEQUENTIAL);

    const QUrl url = request.url();
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) transportFailure(QNetworkReply::ProtocolUnknownError);
    const QString peerName = request.peerVerifyName().isEmpty() ? url.host() : request.peerVerifyName();
    QByteArray hostHeader = request.rawHeader("Host");
    if (hostHeader.isEmpty()) {
        hostHeader = url.host(QUrl::FullyEncoded).toLatin1();
        if (url.port(443) != 443) hostHeader += ':' + QByteArray::number(url.port());
    }
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty() || target[0] != '/') target.prepend('/');
    QByteArray head = "PUT " + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
    const QByteArray contentType = request.header(QNetworkRequest::ContentTypeHeader).toString().toLatin1();
    if (!contentType.isEmpty()) head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(end - start) + "\r\nConnection: close\r\n\r\n";

    // Deleted later: the coroutine may finish inside one of their signals.
    std::unique_ptr<QSslSocket, void (*)(QSslSocket*)> socket(new QSslSocket, [](QSslSocket* s) {
        s->disconnect();
        s->abort();
        s->deleteLater();
    });
    std::unique_ptr<SocketWaker, void (*)(SocketWaker*)> waker(new SocketWaker,
                                                               [](SocketWaker* w) { w->deleteLater(); });
    std::optional<QAbstractSocket::SocketError> failure;
    SocketWaker* w = waker.get();
    QObject::connect(socket.get(), &QSslSocket::encrypted, w, &SocketWaker::fire);
    QObject::connect(socket.get(), &QSslSocket::encryptedBytesWritten, w, &SocketWaker::fire);
    QObject::connect(socket.get(), &QIODevice::bytesWritten, w, &SocketWaker::fire);
    QObject::connect(socket.get(), &QIODevice::readyRead, w, &SocketWaker::fire);
    QObject::connect(socket.get(), &QAbstractSocket::disconnected, w, &SocketWaker::fire);
    QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, w,
                     [&failure, w](QAbstractSocket::SocketError error) {
                         if (!failure) failure = error;
                         w->fire();
                     });
    QTimer tick;  // notices a closed client even when the peer is silent
    QObject::connect(&tick, &QTimer::timeout, w, &SocketWaker::fire);
    tick.start(kCancelCheckMs);

    QSslConfiguration tls = request.sslConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(tls);
    socket->setPeerVerifyName(peerName);
    socket->connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(443)), peerName);
    while (!socket->isEncrypted()) {
        if (cancelled()) transportFailure(QNetworkReply::OperationCanceledError);
        if (failure) transportFailure(networkError(*failure));
        co_await w->next();
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->write(head);

    QByteArray chunk(static_cast<qsizetype>(kChunkBytes), Qt::Uninitialized);
    qint64 offset = start;
    qint64 reported = 0;
    ReplyReader reply;
    for (;;) {
        if (socket->bytesAvailable() > 0 && !reply.feed(socket->readAll()))
            transportFailure(QNetworkReply::ProtocolFailure);
        if (reply.complete()) break;
        if (cancelled()) transportFailure(QNetworkReply::OperationCanceledError);
        if (failure || socket->state() == QAbstractSocket::UnconnectedState) {
            if (socket->bytesAvailable() > 0) continue;
            // A reply without a declared length ends with the connection.
            if (reply.status && !reply.contentLength) break;
            transportFailure(networkError(failure.value_or(QAbstractSocket::RemoteHostClosedError)));
        }
        // A reply before the whole body (a refusal) ends the sending.
        while (!reply.status && offset < end &&
               socket->bytesToWrite() + socket->encryptedBytesToWrite() < kMaxInFlight) {
            const qint64 want = std::min(kChunkBytes, end - offset);
            ssize_t n;
            do {
                n = ::pread(file.fd, chunk.data(), static_cast<size_t>(want), offset);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) throw FileSystemError("The file changed while it was being uploaded.", path.toStdString());
            socket->write(chunk.constData(), n);
            offset += n;
        }
        const qint64 pending = socket->bytesToWrite() + socket->encryptedBytesToWrite();
        const qint64 sent = std::max<qint64>(0, offset - start - pending);
        if (sent > reported) {
            reported = sent;
            if (onSent) onSent(sent);
        }
        co_await w->next();
    }
    co_return *reply.status;
}

}  // namespace kavro
