/*
 * Runs scripted network peers for tests: a TLS server whose behaviour per connection is a
 * callback, and an HTTP CONNECT proxy that can demand Basic, Digest or NTLM credentials. Both
 * share one skeleton: a listener on a kernel-chosen port, an acceptor thread that polls it, and
 * one thread per connection. Each object's mutex guards its list of open descriptors and, in the
 * proxy, the logs and nonces that the accessors copy out. Shutdown has a fixed order: raise the
 * stop flag, join the acceptor, shut the sockets down to wake blocked reads, join the connection
 * threads, close the listener. The proxy loops over CONNECT heads until one passes and its
 * upstream connects, then relays bytes both ways.
 */
#include "testsupport/test_peers.h"

#include <QFile>

#include <QString>

// The NT hash is MD4 by definition; OpenSSL 3 keeps MD4 among the legacy
// algorithms, whose one-shot function still works without a provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "standin/test_ca.h"

namespace kavro::test {
namespace {

// Bounds how long the polling loops take to notice the stop flag, since nothing signals them when
// it is set.
constexpr int kPollMs = 50;

// Keeps a connection as it is, saying nothing, until the peer stops or
// `until` has come.
void holdUntil(const std::atomic<bool>& stop,
               std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    // One reading of the clock serves both the test and the subtraction, so the sleep is always
    // positive: with 20 ms left it sleeps 20 ms, not 50. With the default deadline the poll
    // interval is always the smaller value.
    for (auto now = std::chrono::steady_clock::now(); !stop.load() && now < until; now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(kPollMs), until - now));
}

// A listening socket on a free loopback port.
int listenOnLoopback(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves the port at 0, which makes the kernel pick a free one;
    // getsockname then reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    *port = ntohs(address.sin_port);
    return fd;
}

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int connectToLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Closes `fd` and forgets it, so a stop never shuts a number reused since.
void closeOpen(std::mutex& mutex, std::vector<int>& open, int fd) {
    // Erasing and closing happen under one lock because the kernel may hand the number out again
    // as soon as it is closed, while stopConnections and dropConnections shut down whatever the
    // list holds.
    std::lock_guard lock(mutex);
    std::erase(open, fd);
    ::close(fd);
}

// Accepts until `stop`, handing each connection to `handle` on a thread of
// its own; the connection is closed when `handle` returns.
void acceptConnections(int listener, const std::atomic<bool>& stop, std::mutex& mutex, std::vector<int>& open,
                       std::vector<std::thread>& threads, const std::function<void(int)>& handle) {
    while (!stop.load()) {
        pollfd p{listener, POLLIN, 0};
        // A timed poll comes before accept so that the loop gets back to the stop flag even when
        // no client ever connects.
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The lock spans both insertions. A handler that finishes at once waits in closeOpen until
        // its descriptor is listed and its thread object stored. The mutex and list are captured
        // by reference, so their owner must join these threads before it goes away.
        std::lock_guard lock(mutex);
        open.push_back(fd);
        threads.emplace_back([handle, fd, &mutex, &open] {
            handle(fd);
            closeOpen(mutex, open, fd);
        });
    }
}

// Wakes every connection's blocked read, then joins their threads.
void stopConnections(std::atomic<bool>& stop, std::thread& acceptor, std::mutex& mutex, std::vector<int>& open,
                     std::vector<std::thread>& threads, int listener) {
    // The flag goes up before any socket is shut down, so a handler woken by the shutdown can tell
    // a stop from a peer that hung up. Once the acceptor is joined, neither list gains further
    // connections from it.
    stop = true;
    if (acceptor.joinable()) acceptor.join();
    {
        std::lock_guard lock(mutex);
        for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, because each thread takes it in closeOpen on its way out and would
    // otherwise deadlock. Finished threads also stay in the vector until this point.
    for (std::thread& t : threads) t.join();
    ::close(listener);
}

// ---------------------------------------------------------------------------
// What the proxy needs to check credentials for real
// ---------------------------------------------------------------------------

std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
    // NUL. Ten bytes need 4 * 4 + 1 = 17; the call returns 16 and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                                        static_cast<int>(bytes.size()))));
    return out;
}

// Gives nullopt for empty text, a length that is not a multiple of four, or characters the decoder
// rejects.
std::optional<std::string> unbase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" yields 3, and taking off 2
    // leaves the single real byte.
    out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0));
    return out;
}

std::string hexOf(std::string_view bytes) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed;
        // 0xA7 gives "a7".
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::string md5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    return hexOf(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Returns the 16 raw bytes rather than hex, because the NTLM check uses one result as the key of
// the next HMAC.
std::string hmacMd5(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string md4(std::string_view bytes) {
    unsigned char digest[MD4_DIGEST_LENGTH];
    MD4(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string utf16le(const QString& text) {
    std::string out;
    // Works on UTF-16 code units, so a character outside the basic plane goes out as its two
    // surrogates, each low byte first; "K" becomes 4B 00.
    for (const QChar c : text) {
        out += static_cast<char>(c.unicode() & 0xFF);
        out += static_cast<char>(c.unicode() >> 8);
    }
    return out;
}

QString fromUtf16le(std::string_view bytes) {
    QString out;
    // An odd last byte is ignored, since a unit needs two.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out += QChar(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8));
    return out;
}

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16)); }
// Folds from the highest byte down, so 30 00 00 00 reads as 48. The index is unchecked: callers
// must first make sure that `at + width` lies within `bytes`.
std::uint32_t readLe(std::string_view bytes, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// The bytes a security buffer at `at` points to; none when it points outside.
std::optional<std::string_view> securityBuffer(std::string_view message, std::size_t at) {
    // The eight bytes are a 16-bit length, two bytes skipped here, and a 32-bit offset from the
    // start of the message. The result is a view into `message`, which has to outlive it.
    if (at + 8 > message.size()) return std::nullopt;
    const std::size_t length = readLe(message, at, 2);
    const std::size_t offset = readLe(message, at + 4, 4);
    // The length is compared with what remains after the offset rather than added to it, so large
    // values from the peer cannot wrap around.
    if (offset > message.size() || length > message.size() - offset) return std::nullopt;
    return message.substr(offset, length);
}

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
    return out;
}

// The value of the first header `name` (case-insensitive) of a head.
std::optional<std::string> headerOf(const std::string& head, std::string_view name) {
    // Starting at the first line break skips the request line; the loop ends at the blank line,
    // where a line would have zero length.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t begin = at + 2;
        const std::size_t end = head.find("\r\n", begin);
        if (end == std::string::npos || end == begin) break;
        const std::string line = head.substr(begin, end - begin);
        const auto colon = line.find(':');
        // The colon must sit exactly at the name's length, 19 for "Proxy-Authorization", which
        // rules out longer names sharing a prefix and keeps std::equal inside the line.
        if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            std::size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ') ++value;
            return line.substr(value);
        }
        at = end;
    }
    return std::nullopt;
}

// `name=token` and `name="quoted"` pairs of an authorization, separated by commas.
std::map<std::string, std::string> authParams(std::string_view text) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == ',')) ++at;
        const std::size_t eq = text.find('=', at);
        // Trailing text without an equals sign ends the parse; the pairs found so far are kept.
        if (eq == std::string_view::npos) break;
        std::string name(text.substr(at, eq - at));
        std::string value;
        at = eq + 1;
        if (at < text.size() && text[at] == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value. Commas inside quotes need no escape: "a,b" stays one value.
                if (text[at] == '\\' && at + 1 < text.size()) ++at;
                value += text[at];
            }
            ++at;
        } else {
            while (at < text.size() && text[at] != ',') value += text[at++];
        }
        // A repeated name keeps its last value.
        out[name] = value;
    }
    return out;
}

// Sent in the challenges and hashed into the expected Digest answer, so both uses have to agree.
constexpr const char* kRealm = "kavro-test";

// Keeps a connection open and silent until the peer closes it or `stop`.
void holdWhileOpen(int fd, const std::atomic<bool>& stop) {
    char buffer[4096];
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        // Incoming data is read and dropped; it has to be drained, or poll would report it again
        // at once and the loop would spin.
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The TLS server
// ---------------------------------------------------------------------------

struct HostileServer::Tls {
    standin::TestCa served;   // the certificate the server shows
    standin::TestCa trusted;  // a CA of its own when the served one must not verify
    SSL_CTX* context = nullptr;
    // SSL_CTX_free accepts null, so this also holds if construction ends before the context
    // exists.
    ~Tls() { SSL_CTX_free(context); }
};

// Certificates, context, CA file and listener are all ready before the acceptor thread starts,
// because connection threads use them without locking.
HostileServer::HostileServer(Serve serve, HostileServerOptions options)
    : serve_(std::move(serve)), tls_(std::make_unique<Tls>()) {
    standin::makeAuthority(tls_->served);
    standin::makeServerCertificate(tls_->served, options.names);
    if (options.untrusted) standin::makeAuthority(tls_->trusted);
    tls_->context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_->context, tls_->served.serverCert);
    SSL_CTX_use_PrivateKey(tls_->context, tls_->served.serverKey);
    if (options.oldTlsOnly) {
        // OpenSSL 3 refuses TLS 1.0 and 1.1 above security level 0, so the version limits below
        // would leave nothing to negotiate without this.
        SSL_CTX_set_security_level(tls_->context, 0);
        SSL_CTX_set_min_proto_version(tls_->context, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(tls_->context, TLS1_1_VERSION);
    }
    QFile ca(caFile());
    ca.open(QIODevice::WriteOnly);
    // In the untrusted case clients are given an authority other than the one behind the served
    // certificate, so their chain check fails while the handshake is otherwise ordinary.
    ca.write(QByteArray::fromStdString(standin::pemOf(nullptr, options.untrusted ? tls_->trusted.caCert : tls_->served.caCert)));
    ca.close();
    listener_ = listenOnLoopback(&port_);
    // The flag is copied because `options` is a constructor parameter and is gone while the thread
    // still runs.
    acceptor_ = std::thread([this, silent = options.neverHandshakes] {
        acceptConnections(listener_, stop_, mutex_, open_, threads_, [this, silent](int fd) {
            // Counted before any handshake, so silent and failed connections are included.
            ++connections_;
            if (silent) return holdUntil(stop_);
            PeerConnection c;
            c.fd_ = fd;
            c.stop_ = &stop_;
            c.ssl_ = SSL_new(tls_->context);
            SSL_set_fd(c.ssl_, fd);
            if (SSL_accept(c.ssl_) == 1) {
                if (const char* name = SSL_get_servername(c.ssl_, TLSEXT_NAMETYPE_host_name)) c.sni_ = name;
                // An exception leaving a thread's function would terminate the whole test process;
                // here it just ends the one connection.
                try {
                    serve_(c);
                } catch (...) {
                }
            }
            // Frees the TLS state without sending a close_notify, and leaves the descriptor open:
            // SSL_set_fd does not pass ownership, so acceptConnections closes it afterwards.
            SSL_free(c.ssl_);
        });
    });
}

// Joining happens in the destructor body, while the callback, TLS context and mutex that the
// threads use still exist.
HostileServer::~HostileServer() { stopConnections(stop_, acceptor_, mutex_, open_, threads_, listener_); }

QString HostileServer::caFile() const { return dir_.filePath(QStringLiteral("ca.pem")); }

std::string PeerConnection::readHead() {
    for (;;) {
        const auto end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            // One read may carry more than the head. The surplus, such as the start of a body,
            // stays in pending_ for the next readHead or readBytes.
            pending_.erase(0, end + 4);
            return head;
        }
        char buffer[16 * 1024];
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) return {};
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string PeerConnection::readBytes(std::size_t n) {
    std::string out;
    const std::size_t fromPending = std::min(n, pending_.size());
    out = pending_.substr(0, fromPending);
    pending_.erase(0, fromPending);
    char buffer[64 * 1024];
    while (out.size() < n) {
        // Asks for no more than is still missing, so bytes of a following request are not consumed
        // here.
        const int got = SSL_read(ssl_, buffer, static_cast<int>(std::min(sizeof buffer, n - out.size())));
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

void PeerConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        // A failed write is dropped silently; a script notices a vanished peer through its reads.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void PeerConnection::holdUntilStopped() { holdUntil(*stop_); }

bool PeerConnection::readUntilClosed() {
    pending_.clear();
    char buffer[64 * 1024];
    while (SSL_read(ssl_, buffer, sizeof buffer) > 0) {
    }
    // Both endings look the same to SSL_read. The flag separates them, because stopConnections
    // sets it before shutting the sockets down.
    return !stopping();
}

bool PeerConnection::stopping() const { return stop_->load(); }

// ---------------------------------------------------------------------------
// The CONNECT proxy
// ---------------------------------------------------------------------------

ConnectProxy::ConnectProxy(Route route, ConnectProxyOptions options)
    : route_(std::move(route)), options_(std::move(options)) {
    listener_ = listenOnLoopback(&port_);
    acceptor_ = std::thread(
        [this] { acceptConnections(listener_, stop_, mutex_, open_, threads_, [this](int fd) { serve(fd); }); });
}

// open_ also holds the upstream sockets of live tunnels, so both ends are shut down here.
ConnectProxy::~ConnectProxy() { stopConnections(stop_, acceptor_, mutex_, open_, threads_, listener_); }

std::vector<std::string> ConnectProxy::tunnels() const {
    // The accessors return copies made under the lock, since connection threads may append at the
    // same moment.
    std::lock_guard lock(mutex_);
    return tunnels_;
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<ConnectProxy::Connection> ConnectProxy::connectionLog() const {
    std::lock_guard lock(mutex_);
    return connectionLog_;
}

std::vector<std::string> ConnectProxy::basicOffers() const {
    std::lock_guard lock(mutex_);
    return basicOffers_;
}

void ConnectProxy::dropConnections() {
    std::lock_guard lock(mutex_);
    // Shuts down but does not close: the thread that owns each connection wakes from its read,
    // cleans up and closes the descriptor itself.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

// What one connection to the proxy remembers: NTLM is answered on the
// connection its challenge went out on.
struct ConnectProxy::Peer {
    // Holds 8 random bytes once a challenge has gone out, and is empty before that and after a
    // failed answer.
    std::string ntlmChallenge;
};

// Called by serveConnection for each CONNECT when credentials are configured. An empty result
// means the request passed; otherwise it is the complete 407 to send, already counted in
// refusals_.
std::string ConnectProxy::challengeFor(const std::string& head, const std::string& target, Peer& peer) {
    using Scheme = ConnectProxyOptions::Scheme;
    const std::string& credentials = options_.credentials;
    const auto colon = credentials.find(':');
    const std::string user = credentials.substr(0, colon);
    const std::string password = colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
    const std::string authorization = headerOf(head, "Proxy-Authorization").value_or(std::string());
    const auto refusal = [this](const std::string& challenge) {
        ++refusals_;
        return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + challenge +
               "\r\nContent-Length: 0\r\n\r\n";
    };
    std::optional<std::string> basic;
    if (authorization.starts_with("Basic ")) {
        // Recorded before the scheme is looked at, so Basic credentials sent to a Digest or NTLM
        // proxy show up in basicOffers() too.
        basic = unbase64(authorization.substr(6));
        std::lock_guard lock(mutex_);
        basicOffers_.push_back(basic.value_or("(not base64)"));
    }
    const char* ownName = options_.scheme == Scheme::digest ? "Digest " : options_.scheme == Scheme::ntlm ? "NTLM " : "";
    // The scheme test comes first because ownName is empty for Basic, and every string starts with
    // an empty one.
    const bool answeredOwn = options_.scheme != Scheme::basic && authorization.starts_with(ownName);
    // With basicOnlyAfter at 2, two CONNECTs can pass in the configured scheme and the next is
    // judged by Basic; at 0 that holds from the start. With basicOnlyWhenAnswered even a correct
    // answer in the proxy's own scheme is refused.
    const bool basicOnly = (options_.basicOnlyAfter >= 0 && acceptances_.load() >= options_.basicOnlyAfter) ||
                           (options_.basicOnlyWhenAnswered && answeredOwn);

    switch (basicOnly ? Scheme::basic : options_.scheme) {
    case Scheme::basic:
        if (basic == credentials) return {};
        return refusal("Basic realm=\"" + std::string(kRealm) + "\"");
    case Scheme::digest: {
        if (authorization.starts_with("Digest ")) {
            auto p = authParams(std::string_view(authorization).substr(7));
            bool known = false;
            {
                std::lock_guard lock(mutex_);
                // Nonces belong to the proxy, not to a connection, so a client may answer on a new
                // connection after a 407 closed the old one. They are not used up, so one nonce
                // can serve several requests.
                known = std::find(nonces_.begin(), nonces_.end(), p["nonce"]) != nonces_.end();
            }
            const std::string ha1 = md5Hex(user + ":" + kRealm + ":" + password);
            // Hashes the uri the client claims; the comparison with the real target below stops an
            // answer made for another host from passing.
            const std::string ha2 = md5Hex("CONNECT:" + p["uri"]);
            // Without a qop the answer covers just the nonce; with one it also covers the request
            // count and the client's own nonce.
            const std::string expected = p["qop"].empty()
                                             ? md5Hex(ha1 + ":" + p["nonce"] + ":" + ha2)
                                             : md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" +
                                                      p["qop"] + ":" + ha2);
            if (known && p["username"] == user && p["realm"] == kRealm && p["uri"] == target &&
                p["response"] == expected)
                return {};
        }
        // Each refusal, a wrong password included, carries a fresh nonce.
        const std::string nonce = hexOf(randomBytes(16));
        {
            std::lock_guard lock(mutex_);
            nonces_.push_back(nonce);
        }
        return refusal("Digest realm=\"" + std::string(kRealm) + "\", qop=\"auth\", nonce=\"" + nonce +
                       "\", algorithm=MD5");
    }
    case Scheme::ntlm: {
        const std::optional<std::string> message =
            authorization.starts_with("NTLM ") ? unbase64(authorization.substr(5)) : std::nullopt;
        // Twelve bytes cover the 8-byte signature and the 4-byte type read next. The explicit
        // length keeps the signature's final NUL, which a plain C string conversion would cut off.
        if (!message || message->size() < 12 || message->compare(0, 8, std::string("NTLMSSP\0", 8)) != 0)
            return refusal("NTLM");
        const std::uint32_t type = readLe(*message, 8, 4);
        if (type == 1) {
            // A challenge with target information, so the client answers NTLMv2.
            peer.ntlmChallenge = randomBytes(8);
            const std::string name = utf16le(QStringLiteral("KAVRO"));
            // A list of id, length and value entries closed by a zero entry. Both names are five
            // characters, so ten bytes each in UTF-16, and the list takes 4 + 10 + 4 + 10 + 4 = 32
            // bytes.
            const std::string info = le16(2) + le16(static_cast<std::uint16_t>(name.size())) + name + le16(1) +
                                     le16(10) + utf16le(QStringLiteral("PROXY")) + le16(0) + le16(0);
            const std::uint32_t flags = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 |
                                        0x00080000 | 0x00800000;
            // The fixed part is 48 bytes: signature 8, type 4, name buffer 8, flags 4, challenge
            // 8, zeros 8, info buffer 8. The name therefore starts at 48 and the info at 58;
            // changing a field means changing both offsets.
            const std::string type2 = std::string("NTLMSSP\0", 8) + le32(2) +
                                      le16(static_cast<std::uint16_t>(name.size())) +
                                      le16(static_cast<std::uint16_t>(name.size())) + le32(48) + le32(flags) +
                                      peer.ntlmChallenge + std::string(8, '\0') +
                                      le16(static_cast<std::uint16_t>(info.size())) +
                                      le16(static_cast<std::uint16_t>(info.size())) +
                                      le32(static_cast<std::uint32_t>(48 + name.size())) + name + info;
            return refusal("NTLM " + base64(type2));
        }
        const auto nt = securityBuffer(*message, 20);
        const auto domain = securityBuffer(*message, 28);
        const auto sent = securityBuffer(*message, 36);
        // An NTLMv1 response is exactly 24 bytes, so a longer one is taken as NTLMv2: a 16-byte
        // proof followed by a blob. The stored challenge must exist, which ties the answer to a
        // type 1 message on this same connection.
        if (type == 3 && nt && domain && sent && nt->size() > 24 && peer.ntlmChallenge.size() == 8) {
            const QString sentUser = fromUtf16le(*sent);
            const std::string ntlmHash = md4(utf16le(QString::fromUtf8(password)));
            // Built from the user name in upper case and the domain bytes exactly as the client
            // sent them, so any domain is accepted as long as the proof was made with it.
            const std::string v2Hash = hmacMd5(ntlmHash, utf16le(sentUser.toUpper()) + std::string(*domain));
            const std::string_view blob = nt->substr(16);
            const std::string proof = hmacMd5(v2Hash, peer.ntlmChallenge + std::string(blob));
            if (sentUser == QString::fromUtf8(user) && proof == nt->substr(0, 16)) return {};
        }
        // A failed answer uses up the challenge; the client has to start again with a type 1
        // message.
        peer.ntlmChallenge.clear();
        return refusal("NTLM");
    }
    }
    return refusal("Basic");
}

void ConnectProxy::serve(int client) {
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        // The log only grows, so this index stays valid for the connection's life even though the
        // vector may move its elements; that is why an index is kept and not a reference.
        index = connectionLog_.size();
        connectionLog_.push_back({std::chrono::steady_clock::now(), std::nullopt, false});
    }
    // Wrapped this way so that each early return inside still gets its end time recorded.
    serveConnection(client, index);
    std::lock_guard lock(mutex_);
    connectionLog_[index].ended = std::chrono::steady_clock::now();
}

void ConnectProxy::serveConnection(int client, std::size_t index) {
    std::string pending;
    auto sendAll = [](int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default
            // SIGPIPE would kill the test process.
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    ++connections_;
    using Answer = ConnectProxyOptions::Answer;
    Peer peer;
    int upstream = -1;
    // One round per CONNECT. After a refusal the client may try again on the same connection,
    // which NTLM depends on; the loop ends once an upstream is connected.
    while (upstream < 0) {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            char buffer[4096];
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            // The close answer needs just some first bytes, not a whole head, so it also works for
            // requests that are not HTTP.
            if (n <= 0 || options_.answer == Answer::close) return;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        if (options_.answer == Answer::silence) return holdWhileOpen(client, stop_);
        const auto space = head.find(' ');
        // Takes what lies between the first two spaces: "CONNECT example.test:443 HTTP/1.1" gives
        // "example.test:443".
        const std::string target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        if (!options_.credentials.empty()) {
            const std::string refusal = challengeFor(head, target, peer);
            if (!refusal.empty()) {
                // The delay is cut short by a stop, so a long one does not hold up the destructor.
                holdUntil(stop_, std::chrono::steady_clock::now() + options_.refusalDelay);
                sendAll(client, refusal);
                if (options_.closeAfterRefusal) return;
                continue;
            }
            // Reached only when credentials are configured; CONNECTs to an open proxy leave both
            // acceptances_ and `passed` untouched.
            ++acceptances_;
            std::lock_guard lock(mutex_);
            connectionLog_[index].passed = true;
        }
        if (options_.accepted == Answer::silence) return holdWhileOpen(client, stop_);
        if (options_.accepted == Answer::close) return;
        if (options_.accepted == Answer::openThenClose) {
            sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
            return;
        }
        // Splits at the last colon, since an IPv6 host contains colons itself: "[::1]:443" gives
        // "[::1]" and 443.
        const auto colon = target.rfind(':');
        const std::uint16_t port = route_(target.substr(0, colon), static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
        upstream = connectToLoopback(port);
        if (upstream < 0) {
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            tunnels_.push_back(target);
            // Listed before the reply goes out, so a stop or dropConnections reaches the upstream
            // too. From here on each way out must go through closeOpen for it, while the client
            // socket is closed by acceptConnections.
            open_.push_back(upstream);
        }
        // Each extra header brings its own line break; the last one here is the blank line that
        // ends the head.
        if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n" + options_.tunnelReplyHeaders + "\r\n")) {
            closeOpen(mutex_, open_, upstream);
            return;
        }
        // A client may send its first tunnel bytes together with the CONNECT; those already read
        // must go ahead of anything relayed below.
        if (!pending.empty()) sendAll(upstream, pending);
    }
    pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[64 * 1024];
    while (!stop_.load()) {
        if (::poll(both, 2, kPollMs) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            // Hang-ups and errors are handled by reading too, so data still queued is forwarded
            // before recv reports the end.
            if (!(both[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
            // The test of n comes first, so a negative count is never turned into a length. The
            // end of either side ends the whole tunnel; half-closed connections are not kept.
            closed = n <= 0 || !sendAll(both[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        if (closed) break;
    }
    closeOpen(mutex_, open_, upstream);
}

}  // namespace kavro::test
