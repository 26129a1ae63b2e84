/*
 * Opens and drives verified TLS connections over non-blocking sockets, and parses HTTP/1.x reply
 * heads. A request is first reduced to a target holding names, port and a cached OpenSSL context;
 * opening that target resolves, connects and shakes hands, and then bytes can be written and read.
 * Handshake, writes and reads share one pattern: try the OpenSSL call, poll when it asks for
 * readiness, then try again. Connection failures are thrown as TlsFailure, those of building a
 * target as MediaNetworkError. The head parser touches no socket and judges only the bytes it is
 * given.
 */
#include "kavro_media/tls_connection.h"

#include <QCryptographicHash>
#include <QSslConfiguration>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "kavro_media/media_http.h"

namespace kavro {
namespace {

constexpr int kPollMs = 100;  // how soon a wait notices a cancellation

[[noreturn]] void fail(QNetworkReply::NetworkError code) { throw TlsFailure{code}; }

void checkCancel(const std::atomic<bool>& cancel) {
    if (cancel.load()) fail(QNetworkReply::OperationCanceledError);
}

TlsContext makeContext(const QList<QSslCertificate>& roots) {
    TlsContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Partial writes let SSL_write return after some of the data, which writeAll counts on to
    // advance and to look at the cancel flag between pieces.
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
        // A certificate OpenSSL cannot parse is left out and the rest still count. The system
        // store is not loaded in its place, so a given list never widens what is trusted.
        if (!cert) continue;
        X509_STORE_add_cert(store, cert);
        // The store holds its own reference, so ours is dropped here.
        X509_free(cert);
    }
    return ctx;
}

}  // namespace

// The mask belongs to the calling thread, so each writing thread needs its own call.
void blockSigpipeOnThisThread() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

namespace {

// 1*DIGIT, as HTTP writes it, small enough for any file.
bool parseLength(const QByteArray& text, std::int64_t* out) {
    // Eighteen digits reach at most 999999999999999999, below the 64-bit limit of about 9.22e18,
    // so the sum below cannot overflow.
    if (text.isEmpty() || text.size() > 18) return false;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    *out = value;
    return true;
}

}  // namespace

// Can be called again with a longer buffer after incomplete: it keeps no state, parses from the
// start each time and leaves `head` untouched unless it returns complete.
HeadRead readReplyHead(QByteArrayView bytes, qsizetype maxBytes, ReplyHead* head) {
    qsizetype start = 0;
    for (;;) {
        const QByteArrayView rest = bytes.sliced(start);
        const qsizetype end = rest.indexOf(QByteArrayView("\r\n\r\n"));
        if (end < 0) return rest.size() > maxBytes ? HeadRead::malformed : HeadRead::incomplete;
        // Splitting at the line feed leaves a carriage return on each line; the trimming below
        // removes it.
        const QList<QByteArray> lines = rest.first(end).toByteArray().split('\n');
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/1.")) return HeadRead::malformed;
        bool ok = false;
        const int status = statusLine[1].toInt(&ok);
        if (!ok || status < 100 || status > 999) return HeadRead::malformed;
        // `end` counts from `rest`, not from `bytes`, hence the addition. After "HTTP/1.1 100
        // Continue" and its blank line, end is 21 and start moves from 0 to 25, where the next
        // head begins.
        start += end + 4;
        if (status < 200) continue;  // an interim reply: the final one follows
        ReplyHead read;
        read.status = status;
        read.http11 = statusLine[0] == "HTTP/1.1";
        for (const QByteArray& line : lines.mid(1)) {
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            read.headers.append({name, value});
            if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                std::int64_t length = 0;
                // Repeated lengths pass when they agree: 5 and 5 is fine, 5 and 6 is malformed,
                // since the end of the body would be in doubt.
                if (!parseLength(value, &length) || (read.contentLength && *read.contentLength != length))
                    return HeadRead::malformed;
                read.contentLength = length;
            } else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
                read.transferCoded = true;
                if (!value.toLower().endsWith("chunked")) read.codedOtherThanChunked = true;
            } else if (name.compare("connection", Qt::CaseInsensitive) == 0 && value.toLower().contains("close")) {
                read.connectionClose = true;
            }
        }
        // Also the offset in `bytes` at which the body begins.
        read.size = start;
        *head = std::move(read);
        return HeadRead::complete;
    }
}

// Contexts are kept for the life of the process under a digest of the certificates in list order,
// so the same roots in another order get a context of their own.
TlsContext tlsContextFor(const QList<QSslCertificate>& roots) {
    static std::mutex mutex;
    static std::map<QByteArray, TlsContext> contexts;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    for (const QSslCertificate& root : roots) digest.addData(root.toDer());
    const QByteArray key = digest.result();
    // Held while a context is made too, so two threads asking for the same roots cannot both build
    // one.
    std::lock_guard lock(mutex);
    auto it = contexts.find(key);
    if (it != contexts.end()) return it->second;
    TlsContext ctx = makeContext(roots);
    // A failure is not stored, so the next request tries again.
    if (ctx) contexts[key] = ctx;
    return ctx;
}

TlsTarget tlsTargetOf(const QNetworkRequest& request) {
    const QUrl url = request.url();
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty())
        throw MediaNetworkError(QNetworkReply::ProtocolUnknownError);
    TlsTarget target;
    target.connectHost = url.host().toStdString();
    target.port = static_cast<std::uint16_t>(url.port(443));
    target.peerName = (request.peerVerifyName().isEmpty() ? url.host() : request.peerVerifyName()).toStdString();
    target.hostHeader = request.rawHeader("Host");
    if (target.hostHeader.isEmpty()) {
        target.hostHeader = url.host(QUrl::FullyEncoded).toLatin1();
        if (url.port(443) != 443) target.hostHeader += ':' + QByteArray::number(url.port());
    }
    target.pathAndQuery = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    // An address without a path still needs a slash on the request line: "?a=1" becomes "/?a=1".
    if (target.pathAndQuery.isEmpty() || target.pathAndQuery[0] != '/') target.pathAndQuery.prepend('/');
    target.context = tlsContextFor(request.sslConfiguration().caCertificates());
    if (!target.context) throw MediaNetworkError(QNetworkReply::SslHandshakeFailedError);
    return target;
}

// SSL_set_fd leaves the descriptor ours to close, so it is closed here, after the SSL object that
// uses it is gone.
TlsConnection::~TlsConnection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

bool TlsConnection::quiet() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Has no time limit of its own. An error or hang-up on the socket also counts as ready, so the
// caller learns the outcome from its next socket or OpenSSL call.
void TlsConnection::await(short events, const std::atomic<bool>& cancel) const {
    for (;;) {
        checkCancel(cancel);
        pollfd p{fd_, events, 0};
        const int n = ::poll(&p, 1, kPollMs);
        if (n < 0 && errno != EINTR) fail(QNetworkReply::UnknownNetworkError);
        if (n > 0) return;
    }
}

std::unique_ptr<TlsConnection> TlsConnection::open(const TlsTarget& target, const std::atomic<bool>& cancel) {
    std::unique_ptr<TlsConnection> c(new TlsConnection);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(target.port);
    if (::getaddrinfo(target.connectHost.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        fail(QNetworkReply::HostNotFoundError);
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
    QNetworkReply::NetworkError lastError = QNetworkReply::ConnectionRefusedError;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // Stored before the wait, so that a cancellation thrown from await still closes the socket
        // through the destructor.
        c->fd_ = fd;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
            c->await(POLLOUT, cancel);
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            // Writable only means the attempt is over; SO_ERROR tells whether it succeeded. On
            // success the loop stops with fd_ set, otherwise the next address is tried.
            if (error == 0) break;
            lastError = error == ECONNREFUSED ? QNetworkReply::ConnectionRefusedError
                                              : QNetworkReply::TemporaryNetworkFailureError;
        }
        ::close(fd);
        // Keeps the destructor from closing the descriptor twice, and marks failure for the check
        // after the loop.
        c->fd_ = -1;
    }
    if (c->fd_ < 0) fail(lastError);
    const int one = 1;
    ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    c->context_ = target.context;
    c->ssl_ = SSL_new(target.context.get());
    if (!c->ssl_) fail(QNetworkReply::SslHandshakeFailedError);
    SSL_set_fd(c->ssl_, c->fd_);
    SSL_set_tlsext_host_name(c->ssl_, target.peerName.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The first call succeeds only for a literal IP address, which is matched against the
    // certificate's IP entries; any other name falls through to the host name check.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, target.peerName.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, target.peerName.c_str(), 0) != 1)
        fail(QNetworkReply::SslHandshakeFailedError);
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so a stale entry from an earlier
        // call could turn a plain wait into a failure.
        ERR_clear_error();
        const int r = SSL_connect(c->ssl_);
        if (r == 1) break;
        const int error = SSL_get_error(c->ssl_, r);
        if (error == SSL_ERROR_WANT_READ) c->await(POLLIN, cancel);
        else if (error == SSL_ERROR_WANT_WRITE) c->await(POLLOUT, cancel);
        else fail(QNetworkReply::SslHandshakeFailedError);
    }
    return c;
}

void TlsConnection::writeAll(const char* data, std::size_t size, const std::atomic<bool>& cancel) {
    while (size > 0) {
        checkCancel(cancel);
        ERR_clear_error();
        // OpenSSL takes an int, so a piece is capped at 1 GiB. After a wait the same data and size
        // are passed again, as OpenSSL requires of a repeated write.
        const int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_WRITE) await(POLLOUT, cancel);
        else if (error == SSL_ERROR_WANT_READ) await(POLLIN, cancel);
        else fail(QNetworkReply::RemoteHostClosedError);
    }
}

std::size_t TlsConnection::readSome(char* data, std::size_t size, const std::atomic<bool>& cancel) {
    for (;;) {
        checkCancel(cancel);
        ERR_clear_error();
        // Read before waiting: OpenSSL may already hold decrypted bytes that poll cannot see, and
        // waiting first could stall with data at hand.
        const int n = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n > 0) return static_cast<std::size_t>(n);
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ) await(POLLIN, cancel);
        else if (error == SSL_ERROR_WANT_WRITE) await(POLLOUT, cancel);
        else if (error == SSL_ERROR_ZERO_RETURN) return 0;  // the peer's orderly close
        else fail(QNetworkReply::RemoteHostClosedError);
    }
}

}  // namespace kavro
