#include "kavro_uploader/streaming_put.h"

#include <QFile>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <atomic>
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
    bool keepAlive = false;  // the server lets the connection carry another request
    qint64 bodyBytes = 0;
    bool anyByte = false;

    // Returns false when the reply is malformed.
    bool feed(const QByteArray& data) {
        if (!data.isEmpty()) anyByte = true;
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
            // HTTP/1.0 closes unless told otherwise; a body of unknown extent
            // (chunked, or no length) leaves no clean point to send again.
            keepAlive = statusLine[0] == "HTTP/1.1";
            bool lengthKnown = true;
            for (const QByteArray& line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0) continue;
                const QByteArray name = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                    const qint64 length = value.toLongLong(&ok);
                    if (!ok || length < 0) return false;
                    if (contentLength && *contentLength != length) return false;
                    contentLength = length;
                } else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
                    lengthKnown = false;
                } else if (name.compare("connection", Qt::CaseInsensitive) == 0 &&
                           value.toLower().contains("close")) {
                    keepAlive = false;
                }
            }
            if (!lengthKnown) contentLength.reset();
            if (!contentLength) keepAlive = false;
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

using SocketPtr = std::unique_ptr<QSslSocket, void (*)(QSslSocket*)>;

// Deleted later: the coroutine may finish inside one of its signals.
void dropSocket(QSslSocket* s) {
    s->disconnect();
    s->abort();
    s->deleteLater();
}

struct Exchange {
    HttpClient* client;
    QByteArray poolKey;
    QByteArray head;
    int fd;
    QString path;
    qint64 start;
    qint64 end;
    std::function<void(qint64)> report;  // never goes backwards across attempts
};

// One request over `socket` (fresh: not yet connected). Returns the status,
// or nothing when a reused socket failed before any reply byte came back
// (the server may have closed it while it sat idle). A socket whose reply
// was read exactly, and whose server keeps it open, goes back to the pool.
QCoro::Task<std::optional<int>> exchange(const Exchange* x, SocketPtr socket, bool reused, QString connectHost,
                                         quint16 port, QString peerName, QSslConfiguration tls) {
    const auto cancelled = [client = x->client] { return !client || client->isClosed(); };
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

    if (!reused) {
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket->setSslConfiguration(tls);
        socket->setPeerVerifyName(peerName);
        socket->connectToHostEncrypted(connectHost, port, peerName);
        ++streamingPutConnections;
        while (!socket->isEncrypted()) {
            if (cancelled()) transportFailure(QNetworkReply::OperationCanceledError);
            if (failure) transportFailure(networkError(*failure));
            co_await w->next();
        }
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    socket->write(x->head);

    QByteArray chunk(static_cast<qsizetype>(kChunkBytes), Qt::Uninitialized);
    qint64 offset = x->start;
    ReplyReader reply;
    for (;;) {
        if (socket->bytesAvailable() > 0 && !reply.feed(socket->readAll()))
            transportFailure(QNetworkReply::ProtocolFailure);
        if (reply.complete()) break;
        // The body is dropped and its end cannot be told apart from a held-open connection.
        if (reply.status && !reply.contentLength) break;
        if (cancelled()) transportFailure(QNetworkReply::OperationCanceledError);
        if (failure || socket->state() == QAbstractSocket::UnconnectedState) {
            if (socket->bytesAvailable() > 0) continue;
            if (reused && !reply.anyByte) co_return std::nullopt;
            transportFailure(networkError(failure.value_or(QAbstractSocket::RemoteHostClosedError)));
        }
        // A reply before the whole body (a refusal) ends the sending.
        while (!reply.status && offset < x->end &&
               socket->bytesToWrite() + socket->encryptedBytesToWrite() < kMaxInFlight) {
            const qint64 want = std::min(kChunkBytes, x->end - offset);
            ssize_t n;
            do {
                n = ::pread(x->fd, chunk.data(), static_cast<size_t>(want), offset);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) throw FileSystemError("The file changed while it was being uploaded.", x->path.toStdString());
            socket->write(chunk.constData(), n);
            offset += n;
        }
        const qint64 pending = socket->bytesToWrite() + socket->encryptedBytesToWrite();
        x->report(std::max<qint64>(0, offset - x->start - pending));
        co_await w->next();
    }
    const bool exact = reply.contentLength && reply.bodyBytes == *reply.contentLength;
    const bool bodySent = offset == x->end && socket->bytesToWrite() + socket->encryptedBytesToWrite() == 0;
    if (reply.keepAlive && exact && bodySent && !failure && socket->isEncrypted() &&
        socket->state() == QAbstractSocket::ConnectedState && !cancelled()) {
        tick.stop();
        x->client->parkIdle(x->poolKey, socket.release());
    }
    co_return *reply.status;
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Consumes one token at `at`; false when there is none.
bool token(std::string_view text, std::size_t& at) {
    const std::size_t begin = at;
    while (at < text.size() && isTokenChar(text[at])) ++at;
    return at > begin;
}

void skipSpace(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
}

bool quotedString(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"') return false;
    for (++at; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '"') {
            ++at;
            return true;
        }
        if (c == '\\') {
            if (++at >= text.size()) return false;
            const unsigned char escaped = static_cast<unsigned char>(text[at]);
            if (escaped != '\t' && (escaped < 0x20 || escaped > 0x7E)) return false;
            continue;
        }
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return false;
}

}  // namespace

bool isMediaType(std::string_view text) {
    std::size_t at = 0;
    if (!token(text, at) || at >= text.size() || text[at] != '/') return false;
    ++at;
    if (!token(text, at)) return false;
    for (;;) {
        skipSpace(text, at);
        if (at == text.size()) return true;
        if (text[at] != ';') return false;
        ++at;
        skipSpace(text, at);
        if (at == text.size()) return true;
        if (text[at] == ';') continue;  // an empty parameter
        if (!token(text, at) || at >= text.size() || text[at] != '=') return false;
        ++at;
        if (!token(text, at) && !quotedString(text, at)) return false;
    }
}

std::atomic<qint64> streamingPutConnections{0};

QCoro::Task<int> streamingPut(HttpClient* client, QNetworkRequest request, QString path, qint64 start, qint64 end,
                              std::function<void(qint64 sent)> onSent) {
    if (!client || client->isClosed()) transportFailure(QNetworkReply::OperationCanceledError);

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
    const quint16 port = static_cast<quint16>(url.port(443));
    QByteArray hostHeader = request.rawHeader("Host");
    if (hostHeader.isEmpty()) {
        hostHeader = url.host(QUrl::FullyEncoded).toLatin1();
        if (url.port(443) != 443) hostHeader += ':' + QByteArray::number(url.port());
    }
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty() || target[0] != '/') target.prepend('/');
    QByteArray head = "PUT " + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
    const QByteArray contentType = request.header(QNetworkRequest::ContentTypeHeader).toString().toUtf8();
    if (!contentType.isEmpty()) {
        // Written into the request by hand: a value that could end its line never goes.
        if (!isMediaType(std::string_view(contentType.constData(), static_cast<std::size_t>(contentType.size()))))
            throw ArgumentError("The upload content type is not a media type.");
        head += "Content-Type: " + contentType + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(end - start) + "\r\n\r\n";

    qint64 reported = 0;
    Exchange x{client,
               url.host(QUrl::FullyEncoded).toUtf8() + '\n' + QByteArray::number(port) + '\n' + peerName.toUtf8(),
               head,
               file.fd,
               path,
               start,
               end,
               [&reported, &onSent](qint64 sent) {
                   if (sent <= reported) return;
                   reported = sent;
                   if (onSent) onSent(sent);
               }};
    if (QSslSocket* idle = client->takeIdle(x.poolKey)) {
        const std::optional<int> status = co_await exchange(&x, SocketPtr(idle, dropSocket), true, url.host(), port,
                                                            peerName, request.sslConfiguration());
        if (status) co_return *status;
        if (client->isClosed()) transportFailure(QNetworkReply::OperationCanceledError);
    }
    const std::optional<int> status = co_await exchange(&x, SocketPtr(new QSslSocket, dropSocket), false, url.host(),
                                                        port, peerName, request.sslConfiguration());
    co_return *status;
}

}  // namespace kavro
