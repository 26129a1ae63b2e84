#include "kavro_uploader/streaming_put.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFutureWatcher>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavro_auth/http_client.h"
#include "kavro_common/errors.h"

namespace kavro {
namespace {

// The body goes through one buffer per connection, reused for every chunk
// and every part: nothing of the size of a chunk is allocated per chunk.
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
constexpr int kPollMs = 100;          // how soon the worker notices a cancellation
constexpr int kProgressMs = 50;       // how often the UI thread looks at the progress
constexpr std::size_t kMaxIdleConnections = 4;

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


// ---------------------------------------------------------------------------
// TLS connections of our own
// ---------------------------------------------------------------------------

using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// One TLS connection over a socket of ours. Used by one exchange at a time;
// between parts it waits in the client's pool.
struct TlsConnection {
    int fd = -1;
    SSL* ssl = nullptr;
    SslCtxPtr ctx;
    std::unique_ptr<char[]> buffer{new char[kChunkBytes]};

    ~TlsConnection() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    // Idle and still open: no bytes and no end of stream waiting.
    bool quiet() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
};

// A context per set of trusted roots: the stand-in's CA only, or the
// system's store when the configuration names none (as Qt does).
SslCtxPtr makeContext(const QList<QSslCertificate>& roots) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (roots.isEmpty()) {
        if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return nullptr;
        return ctx;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const QSslCertificate& root : roots) {
        const QByteArray der = root.toDer();
        const unsigned char* data = reinterpret_cast<const unsigned char*>(der.constData());
        X509* cert = d2i_X509(nullptr, &data, der.size());
        if (!cert) continue;
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    return ctx;
}

// The client's idle connections and TLS contexts. A child of the client, so
// it goes when the client goes; a closed client gets no connection back.
class TlsPool : public QObject {
public:
    static TlsPool* of(HttpClient* client) {
        for (QObject* child : client->children())
            if (auto* pool = dynamic_cast<TlsPool*>(child)) return pool;
        auto* pool = new TlsPool;
        pool->setParent(client);
        return pool;
    }

    SslCtxPtr context(const QList<QSslCertificate>& roots) {
        QCryptographicHash digest(QCryptographicHash::Sha256);
        for (const QSslCertificate& root : roots) digest.addData(root.toDer());
        const QByteArray key = digest.result();
        auto it = contexts_.find(key);
        if (it != contexts_.end()) return it->second;
        SslCtxPtr ctx = makeContext(roots);
        if (ctx) contexts_[key] = ctx;
        return ctx;
    }

    std::unique_ptr<TlsConnection> take(const HttpClient* client, const QByteArray& key) {
        if (client->isClosed()) idle_.clear();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->first != key) continue;
            std::unique_ptr<TlsConnection> connection = std::move(it->second);
            idle_.erase(it);
            if (connection->quiet()) return connection;
            return take(client, key);
        }
        return nullptr;
    }

    void park(const HttpClient* client, const QByteArray& key, std::unique_ptr<TlsConnection> connection) {
        if (client->isClosed()) {
            idle_.clear();
            return;
        }
        idle_.emplace_back(key, std::move(connection));
        while (idle_.size() > kMaxIdleConnections) idle_.pop_front();
    }

private:
    std::map<QByteArray, SslCtxPtr> contexts_;
    std::deque<std::pair<QByteArray, std::unique_ptr<TlsConnection>>> idle_;  // oldest first
};

// Threads that do nothing but send bodies: a long part never waits behind
// image work in the global pool. SIGPIPE stays blocked on them, so a peer
// that closes turns a write into EPIPE instead of ending the process.
QThreadPool& senderThreads() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(2);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

// ---------------------------------------------------------------------------
// One exchange, run in a sender thread
// ---------------------------------------------------------------------------

struct Job {
    // In.
    std::unique_ptr<TlsConnection> connection;  // null: connect a fresh one
    bool reused = false;
    SslCtxPtr ctx;
    std::string connectHost;
    std::uint16_t port = 443;
    std::string peerName;
    QByteArray head;
    FileDescriptor file;  // its own copy: the worker may outlive the caller's frame
    qint64 start = 0;
    qint64 end = 0;
    // Between the threads.
    std::atomic<qint64> sent{0};
    std::atomic<bool> cancel{false};
    // Out.
    std::optional<int> status;
    bool anyReplyByte = false;
    bool keepConnection = false;
    bool fileShort = false;
    std::optional<QNetworkReply::NetworkError> failure;
};

class JobFailed {};

struct Worker {
    Job& job;
    TlsConnection* c = nullptr;
    ReplyReader reply;

    [[noreturn]] void fail(QNetworkReply::NetworkError code) {
        if (!job.failure) job.failure = code;
        throw JobFailed();
    }
    void checkCancel() {
        if (job.cancel.load()) fail(QNetworkReply::OperationCanceledError);
    }
    // Waits until the socket is ready for `events`; true when it became
    // readable (a reply may be arriving).
    void await(short events) {
        for (;;) {
            checkCancel();
            pollfd p{c->fd, events, 0};
            const int n = ::poll(&p, 1, kPollMs);
            if (n < 0 && errno != EINTR) fail(QNetworkReply::UnknownNetworkError);
            if (n > 0) return;
        }
    }

    void connect() {
        auto connection = std::make_unique<TlsConnection>();
        c = connection.get();
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(job.port);
        if (::getaddrinfo(job.connectHost.c_str(), service.c_str(), &hints, &found) != 0 || !found)
            fail(QNetworkReply::HostNotFoundError);
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
        QNetworkReply::NetworkError lastError = QNetworkReply::ConnectionRefusedError;
        for (addrinfo* a = found; a; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            c->fd = fd;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
                await(POLLOUT);
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error == 0) break;
                lastError = error == ECONNREFUSED ? QNetworkReply::ConnectionRefusedError
                                                  : QNetworkReply::TemporaryNetworkFailureError;
            }
            ::close(fd);
            c->fd = -1;
        }
        if (c->fd < 0) fail(lastError);
        const int one = 1;
        ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        c->ctx = job.ctx;
        c->ssl = SSL_new(job.ctx.get());
        if (!c->ssl) fail(QNetworkReply::SslHandshakeFailedError);
        SSL_set_fd(c->ssl, c->fd);
        SSL_set_tlsext_host_name(c->ssl, job.peerName.c_str());
        X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, job.peerName.c_str()) != 1 &&
            X509_VERIFY_PARAM_set1_host(param, job.peerName.c_str(), 0) != 1)
            fail(QNetworkReply::SslHandshakeFailedError);
        for (;;) {
            ERR_clear_error();
            const int r = SSL_connect(c->ssl);
            if (r == 1) break;
            const int error = SSL_get_error(c->ssl, r);
            if (error == SSL_ERROR_WANT_READ) await(POLLIN);
            else if (error == SSL_ERROR_WANT_WRITE) await(POLLOUT);
            else fail(QNetworkReply::SslHandshakeFailedError);
        }
        ++streamingPutConnections;
        job.connection = std::move(connection);
    }

    // Reads what the server has sent so far; false at the end of the stream.
    bool readSome() {
        char piece[16 * 1024];
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(c->ssl, piece, sizeof piece);
            if (n > 0) {
                job.anyReplyByte = true;
                if (!reply.feed(QByteArray(piece, n))) fail(QNetworkReply::ProtocolFailure);
                continue;
            }
            const int error = SSL_get_error(c->ssl, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
            return false;
        }
    }

    bool replyDone() const { return reply.complete() || (reply.status && !reply.contentLength); }

    // Sends `size` bytes, watching for an early reply. False when the server
    // answered (or closed) before everything was sent.
    bool send(const char* data, std::size_t size, bool body) {
        while (size > 0) {
            checkCancel();
            ERR_clear_error();
            const int n = SSL_write(c->ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                if (body) job.sent.fetch_add(n);
                continue;
            }
            const int error = SSL_get_error(c->ssl, n);
            if (error == SSL_ERROR_WANT_WRITE) {
                pollfd p{c->fd, POLLOUT | POLLIN, 0};
                checkCancel();
                if (::poll(&p, 1, kPollMs) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                    if (!readSome() || replyDone()) return false;
                }
            } else if (error == SSL_ERROR_WANT_READ) {
                await(POLLIN);
            } else {
                return false;  // closed or reset: whatever reply came is read next
            }
        }
        return true;
    }

    void run() {
        if (job.connection) {
            c = job.connection.get();
        } else {
            connect();
        }
        bool sentAll = send(job.head.constData(), static_cast<std::size_t>(job.head.size()), false);
        for (qint64 offset = job.start; sentAll && offset < job.end;) {
            const std::size_t want = static_cast<std::size_t>(std::min<qint64>(kChunkBytes, job.end - offset));
            ssize_t n;
            do {
                n = ::pread(job.file.fd, c->buffer.get(), want, offset);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                job.fileShort = true;
                throw JobFailed();
            }
            sentAll = send(c->buffer.get(), static_cast<std::size_t>(n), true);
            offset += n;
        }
        while (!replyDone()) {
            if (!readSome()) break;
            if (replyDone()) break;
            await(POLLIN);
        }
        if (!reply.status) {
            if (!job.failure) job.failure = QNetworkReply::RemoteHostClosedError;
            return;
        }
        job.status = reply.status;
        const bool exact = reply.contentLength && reply.bodyBytes == *reply.contentLength;
        job.keepConnection = reply.keepAlive && exact && sentAll && job.sent.load() == job.end - job.start;
    }
};

void runJob(Job* job) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Worker worker{*job, nullptr, {}};
    try {
        worker.run();
    } catch (const JobFailed&) {
    }
    if (!job->keepConnection) job->connection.reset();
}

// Runs one exchange in a sender thread while the UI thread reports progress
// and passes on a cancellation. Returns the status, or none when a reused
// connection failed before any reply byte (the server may have closed it
// while it sat idle).
QCoro::Task<std::optional<int>> exchange(HttpClient* client, std::shared_ptr<Job> job, QByteArray poolKey,
                                         std::function<void(qint64)> report) {
    std::unique_ptr<SocketWaker, void (*)(SocketWaker*)> waker(new SocketWaker,
                                                               [](SocketWaker* w) { w->deleteLater(); });
    struct CancelOnExit {
        Job* job;
        ~CancelOnExit() { job->cancel = true; }
    } cancelOnExit{job.get()};
    QFutureWatcher<void> watcher;
    QObject::connect(&watcher, &QFutureWatcher<void>::finished, waker.get(), &SocketWaker::fire);
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, waker.get(), &SocketWaker::fire);
    tick.start(kProgressMs);
    watcher.setFuture(QtConcurrent::run(&senderThreads(), [job] { runJob(job.get()); }));
    while (!watcher.isFinished()) {
        if (!client || client->isClosed()) job->cancel = true;
        report(job->sent.load());
        co_await waker->next();
    }
    report(job->sent.load());
    if (job->fileShort) throw FileSystemError("The file changed while it was being uploaded.");
    if (client->isClosed() || (job->failure && *job->failure == QNetworkReply::OperationCanceledError))
        transportFailure(QNetworkReply::OperationCanceledError);
    if (!job->status) {
        if (job->reused && !job->anyReplyByte) co_return std::nullopt;
        transportFailure(job->failure.value_or(QNetworkReply::RemoteHostClosedError));
    }
    if (job->keepConnection) TlsPool::of(client)->park(client, poolKey, std::move(job->connection));
    co_return *job->status;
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

    TlsPool* pool = TlsPool::of(client);
    const SslCtxPtr ctx = pool->context(request.sslConfiguration().caCertificates());
    if (!ctx) transportFailure(QNetworkReply::SslHandshakeFailedError);
    const QByteArray poolKey =
        url.host(QUrl::FullyEncoded).toUtf8() + '\n' + QByteArray::number(port) + '\n' + peerName.toUtf8();

    qint64 reported = 0;
    std::function<void(qint64)> report = [&reported, &onSent](qint64 sent) {
        if (sent <= reported) return;  // never backwards across attempts
        reported = sent;
        if (onSent) onSent(sent);
    };
    std::unique_ptr<TlsConnection> idle = pool->take(client, poolKey);
    for (;;) {
        auto job = std::make_shared<Job>();
        job->reused = idle != nullptr;
        job->connection = std::move(idle);
        job->ctx = ctx;
        job->connectHost = url.host().toStdString();
        job->port = port;
        job->peerName = peerName.toStdString();
        job->head = head;
        job->file.fd = ::fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
        if (job->file.fd < 0) throw FileSystemError("The file could not be opened.", path.toStdString());
        job->start = start;
        job->end = end;
        auto task = exchange(client, job, poolKey, report);
        const std::optional<int> status = co_await std::move(task);
        if (status) co_return *status;
        // Only a reused connection ends without a status: once more on a fresh one.
    }
}

}  // namespace kavro
