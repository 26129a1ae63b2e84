#include "testsupport/test_peers.h"

#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "standin/test_ca.h"

namespace kavro::test {
namespace {

constexpr int kPollMs = 50;

// Keeps a connection as it is, saying nothing, until the peer stops.
void holdUntil(const std::atomic<bool>& stop) {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
}

// A listening socket on a free loopback port.
int listenOnLoopback(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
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
    stop = true;
    if (acceptor.joinable()) acceptor.join();
    {
        std::lock_guard lock(mutex);
        for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads) t.join();
    ::close(listener);
}

}  // namespace

// ---------------------------------------------------------------------------
// The TLS server
// ---------------------------------------------------------------------------

struct HostileServer::Tls {
    standin::TestCa served;   // the certificate the server shows
    standin::TestCa trusted;  // a CA of its own when the served one must not verify
    SSL_CTX* context = nullptr;
    ~Tls() { SSL_CTX_free(context); }
};

HostileServer::HostileServer(Serve serve, HostileServerOptions options)
    : serve_(std::move(serve)), tls_(std::make_unique<Tls>()) {
    standin::makeAuthority(tls_->served);
    standin::makeServerCertificate(tls_->served, options.names);
    if (options.untrusted) standin::makeAuthority(tls_->trusted);
    tls_->context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_->context, tls_->served.serverCert);
    SSL_CTX_use_PrivateKey(tls_->context, tls_->served.serverKey);
    if (options.oldTlsOnly) {
        SSL_CTX_set_security_level(tls_->context, 0);
        SSL_CTX_set_min_proto_version(tls_->context, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(tls_->context, TLS1_1_VERSION);
    }
    QFile ca(caFile());
    ca.open(QIODevice::WriteOnly);
    ca.write(QByteArray::fromStdString(standin::pemOf(nullptr, options.untrusted ? tls_->trusted.caCert : tls_->served.caCert)));
    ca.close();
    listener_ = listenOnLoopback(&port_);
    acceptor_ = std::thread([this, silent = options.neverHandshakes] {
        acceptConnections(listener_, stop_, mutex_, open_, threads_, [this, silent](int fd) {
            ++connections_;
            if (silent) return holdUntil(stop_);
            PeerConnection c;
            c.fd_ = fd;
            c.stop_ = &stop_;
            c.ssl_ = SSL_new(tls_->context);
            SSL_set_fd(c.ssl_, fd);
            if (SSL_accept(c.ssl_) == 1) {
                if (const char* name = SSL_get_servername(c.ssl_, TLSEXT_NAMETYPE_host_name)) c.sni_ = name;
                try {
                    serve_(c);
                } catch (...) {
                }
            }
            SSL_free(c.ssl_);
        });
    });
}

HostileServer::~HostileServer() { stopConnections(stop_, acceptor_, mutex_, open_, threads_, listener_); }

QString HostileServer::caFile() const { return dir_.filePath(QStringLiteral("ca.pem")); }

std::string PeerConnection::readHead() {
    for (;;) {
        const auto end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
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
        const int got = SSL_read(ssl_, buffer, static_cast<int>(std::min(sizeof buffer, n - out.size())));
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

void PeerConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void PeerConnection::holdUntilStopped() { holdUntil(*stop_); }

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

ConnectProxy::~ConnectProxy() { stopConnections(stop_, acceptor_, mutex_, open_, threads_, listener_); }

std::vector<std::string> ConnectProxy::tunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_;
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ConnectProxy::serve(int client) {
    std::string pending;
    auto sendAll = [](int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    ++connections_;
    using Answer = ConnectProxyOptions::Answer;
    const std::string& credentials = options_.basicCredentials;
    int upstream = -1;
    while (upstream < 0) {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            char buffer[4096];
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0 || options_.answer == Answer::close) return;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        if (options_.answer == Answer::silence) return holdUntil(stop_);
        const auto space = head.find(' ');
        const std::string target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        if (!credentials.empty()) {
            std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
            encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                                                    reinterpret_cast<const unsigned char*>(credentials.data()),
                                                                    static_cast<int>(credentials.size()))));
            if (head.find("Proxy-Authorization: Basic " + encoded + "\r\n") == std::string::npos) {
                ++refusals_;
                sendAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                                "Content-Length: 0\r\n\r\n");
                if (options_.closeAfterRefusal) return;
                continue;
            }
        }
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
            open_.push_back(upstream);
        }
        sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        if (!pending.empty()) sendAll(upstream, pending);
    }
    pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[64 * 1024];
    while (!stop_.load()) {
        if (::poll(both, 2, kPollMs) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            if (!(both[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
            closed = n <= 0 || !sendAll(both[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        if (closed) break;
    }
    closeOpen(mutex_, open_, upstream);
}

}  // namespace kavro::test
