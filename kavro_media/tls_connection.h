#pragma once
// TLS client connections of our own, driven from worker threads. Qt's network
// access manager moves every body through its own thread and the event loop
// in small pieces, which caps a large transfer far below what the link
// carries; the streaming transfers (uploads, large downloads) use these
// connections instead. The peer is verified exactly as for a Qt request: the
// request's CA list (or the system store when it names none) and its peer name.
#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace kavro {

using TlsContext = std::shared_ptr<ssl_ctx_st>;

// A client context that verifies peers against `roots` (the system store when
// empty); one per set of roots, shared by every thread. Null when OpenSSL
// cannot make one.
TlsContext tlsContextFor(const QList<QSslCertificate>& roots);

// Where a request goes, read from a routed request on the caller's thread so
// that worker threads never touch Qt's request objects.
struct TlsTarget {
    std::string connectHost;  // the address to connect to (the stand-in's loopback in a stand-in build)
    std::uint16_t port = 443;
    std::string peerName;     // verified in the certificate and sent as SNI
    QByteArray hostHeader;
    QByteArray pathAndQuery;  // as it goes on the request line
    TlsContext context;
};

// An address that is not https raises MediaNetworkError(ProtocolUnknownError);
// a CA list OpenSSL cannot use, MediaNetworkError(SslHandshakeFailedError).
TlsTarget tlsTargetOf(const QNetworkRequest& request);

// How a connection failed, thrown inside worker threads only and turned into
// the caller's own error type on its thread.
struct TlsFailure {
    QNetworkReply::NetworkError code;
};

// A thread that writes to connections of our own calls this first: a peer
// that closes then turns a write into EPIPE instead of ending the process.
void blockSigpipeOnThisThread();

// The final reply's status line and headers, read off a connection of our own.
struct ReplyHead {
    int status = 0;
    bool http11 = false;
    QList<QPair<QByteArray, QByteArray>> headers;  // names and values trimmed, in order
    std::optional<std::int64_t> contentLength;
    bool transferCoded = false;                     // a Transfer-Encoding header came
    bool codedOtherThanChunked = false;             // one of them does not end in "chunked"
    bool connectionClose = false;                   // a Connection header asks to close
    qsizetype size = 0;                             // bytes the head took, interim replies included
};

enum class HeadRead { incomplete, malformed, complete };

// Reads the head at the start of `bytes`, passing over interim (1xx) replies.
// Malformed: a status line or Content-Length that breaks HTTP/1.1's rules,
// lengths that disagree, or a head longer than `maxBytes`.
HeadRead readReplyHead(QByteArrayView bytes, qsizetype maxBytes, ReplyHead* head);

// One TLS connection over a non-blocking socket. Waits poll the socket in
// short steps and give up with OperationCanceledError once `cancel` is set.
class TlsConnection {
public:
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // Connects to `target` and completes a verified handshake.
    static std::unique_ptr<TlsConnection> open(const TlsTarget& target, const std::atomic<bool>& cancel);

    // Idle and still open: no bytes and no end of stream waiting.
    bool quiet() const;
    int fd() const { return fd_; }
    ssl_st* ssl() const { return ssl_; }

    // Waits until the socket is ready for `events` (poll flags).
    void await(short events, const std::atomic<bool>& cancel) const;
    // Sends every byte; TlsFailure when the peer closes or resets.
    void writeAll(const char* data, std::size_t size, const std::atomic<bool>& cancel);
    // Up to `size` bytes, waiting for at least one; 0 at the end of the stream.
    // A connection that breaks off raises RemoteHostClosedError.
    std::size_t readSome(char* data, std::size_t size, const std::atomic<bool>& cancel);

private:
    TlsConnection() = default;

    int fd_ = -1;
    ssl_st* ssl_ = nullptr;
    TlsContext context_;
};

}  // namespace kavro
