#include "kavro_media/proxy_relay.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kavro_common/unique_fd.h"
#include "kavro_media/proxy_guard.h"
#include "kavro_media/transfer_loop.h"
#include "kavro_media/transfer_target.h"

namespace kavro {
namespace {

using Error = QNetworkReply::NetworkError;

// The header that carries this process's secret in each CONNECT Qt sends.
constexpr const char* kSecretHeader = "X-Kavro-Relay";
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Qt sends its CONNECT the moment it has connected: a peer that does not
// is not Qt.
constexpr int kHeadWaitMs = 10000;
constexpr std::size_t kPumpBytes = 64 * 1024;

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What may stand between "CONNECT " and " HTTP/1.1": a host name or an
// address literal and a port, nothing that could change what libcurl asks for.
bool plainHostPort(std::string_view target) {
    if (target.empty() || target.size() > 300) return false;
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == target.size()) return false;
    for (const char c : target.substr(colon + 1))
        if (c < '0' || c > '9') return false;
    return std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == ':' || c == '[' || c == ']';
    });
}

// The value of header `name` in a request head, case ignored; none when absent.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t begin = at + 2;
        const std::size_t end = head.find("\r\n", begin);
        if (end == std::string_view::npos || end == begin) break;
        const std::string_view line = head.substr(begin, end - begin);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return value;
        }
        at = end;
    }
    return std::nullopt;
}

// The tunnel through the real proxy, opened on the loop of large transfers.
struct Tunnel : LoopTransfer {
    Tunnel(const TransferTarget& target, const std::string& hostPort)
        : LoopTransfer(target, {}), ready(::eventfd(0, EFD_CLOEXEC)) {
        tunnelOnly(hostPort);
    }
    ~Tunnel() override {
        if (socket >= 0) ::close(socket);
    }

    std::size_t onHeader(std::string_view line) override { return line.size(); }

    // Loop thread.
    void ended(std::optional<Error> why) override {
        {
            std::lock_guard lock(mutex);
            failure = why;
            socket = takeTunnel();
        }
        const std::uint64_t one = 1;
        (void)!::write(ready.get(), &one, sizeof one);
    }

    std::mutex mutex;
    const UniqueFd ready;  // readable once the tunnel opened or failed
    // Guarded by `mutex`.
    std::optional<Error> failure;
    int socket = -1;  // the open tunnel, until taken
};

class Relay {
public:
    // Made on first use and never destroyed: a relayed connection may still
    // run when the process exits.
    static Relay& instance() {
        static Relay* relay = new Relay;
        return *relay;
    }

    // The relay's place for `real`; none when it cannot listen.
    std::optional<QNetworkProxy> proxyFor(const QNetworkProxy& real) {
        const std::optional<std::uint16_t> port = routeOf(real);
        if (!port) return std::nullopt;
        QNetworkProxy relay(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), *port);
        // Every request tunnels (no plain-HTTP forwarding), and names are
        // resolved at the far end, as the proxy itself would have them.
        relay.setCapabilities(QNetworkProxy::TunnelingCapability | QNetworkProxy::HostNameLookupCapability);
        relay.setRawHeader(kSecretHeader, QByteArray::fromStdString(secret_));
        return relay;
    }

private:
    Relay() {
        // Only this process knows it: another user's program on this machine
        // that connects to the relay cannot use the proxy's credentials
        // through it.
        for (int i = 0; i < 4; ++i)
            secret_ += QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0').toStdString();
    }

    // Each proxy (with its credentials) has a port of its own: Qt keeps
    // connections apart by the proxy's address, so a tunnel opened through
    // one proxy never serves a request meant for another after the settings
    // change. Equal proxies share one, so the ports only grow with changes.
    std::optional<std::uint16_t> routeOf(const QNetworkProxy& proxy) {
        std::lock_guard lock(mutex_);
        for (const Route& known : routes_) {
            const QNetworkProxy& p = known.proxy;
            if (p.type() == proxy.type() && p.hostName() == proxy.hostName() && p.port() == proxy.port() &&
                p.user() == proxy.user() && p.password() == proxy.password())
                return known.port;
        }
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 64) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (listener >= 0) ::close(listener);
            return std::nullopt;
        }
        // Routes live as long as the process: each accepting thread keeps
        // its listener.
        routes_.push_back({proxy, ntohs(address.sin_port)});
        std::thread([this, listener, proxy] { acceptLoop(listener, proxy); }).detach();
        return routes_.back().port;
    }

    bool knowsSecret(std::string_view value) const {
        return value.size() == secret_.size() && CRYPTO_memcmp(value.data(), secret_.data(), secret_.size()) == 0;
    }

    void acceptLoop(int listener, QNetworkProxy proxy) {
        pthread_setname_np(pthread_self(), "kavro-relay");
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory for a moment: Qt's next
                // connection comes later.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            std::thread([this, fd, proxy] {
                pthread_setname_np(pthread_self(), "kavro-relay");
                const UniqueFd client(fd);
                serve(client.get(), proxy);
            }).detach();
        }
    }

    // One connection of Qt's: its CONNECT, the tunnel, then the bytes both ways.
    void serve(int client, const QNetworkProxy& proxy) {
        std::string head;
        if (!readHead(client, head)) return;
        const std::size_t lineEnd = head.find("\r\n");
        const std::string_view line = std::string_view(head).substr(0, lineEnd);
        const auto secret = headerValue(std::string_view(head).substr(0, head.find("\r\n\r\n") + 2), kSecretHeader);
        if (!secret || !knowsSecret(*secret)) {
            sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const std::string_view rest = line.starts_with("CONNECT ") ? line.substr(8) : std::string_view();
        const std::string_view hostPort = rest.substr(0, rest.find(' '));
        if (!plainHostPort(hostPort) || !rest.substr(hostPort.size()).starts_with(" HTTP/1.")) {
            sendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const std::string early = head.substr(head.find("\r\n\r\n") + 4);
        TransferTarget target;
        target.url = "http://" + std::string(hostPort) + "/";
        // Never straight to the host: only a proxy that tunnels has a route.
        if (!tunnelThrough(proxy, target)) return;
        const auto tunnel = std::make_shared<Tunnel>(target, std::string(hostPort));
        const UniqueFd upstream(openTunnel(client, tunnel));
        if (upstream.get() < 0) return;
        if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") || !sendAll(upstream.get(), early)) return;
        pump(client, upstream.get());
    }

    // Reads Qt's request head (and whatever followed it) into `head`.
    static bool readHead(int client, std::string& head) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadWaitMs);
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{client, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            head.append(buffer, static_cast<std::size_t>(n));
            if (head.size() > kMaxHeadBytes) return false;
        }
        return true;
    }

    // Opens the tunnel; its descriptor, or -1 once Qt heard why not. Qt
    // closing its end first cancels it.
    static int openTunnel(int client, const std::shared_ptr<Tunnel>& tunnel) {
        startTransfer(tunnel);
        pollfd watched[2] = {{tunnel->ready.get(), POLLIN, 0}, {client, POLLIN, 0}};
        bool cancelled = false;
        for (;;) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (watched[0].revents) break;
            if (watched[1].revents && !cancelled) {
                // Qt says nothing before the tunnel opens: this is its end.
                cancelled = true;
                watched[1].fd = -1;
                stopTransfer(tunnel, QNetworkReply::OperationCanceledError);
            }
        }
        std::lock_guard lock(tunnel->mutex);
        if (!cancelled && !tunnel->failure && tunnel->socket >= 0) {
            const int socket = std::exchange(tunnel->socket, -1);
            // libcurl left it non-blocking; the pump waits in poll() alone.
            ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) & ~O_NONBLOCK);
            return socket;
        }
        const Error why = tunnel->failure.value_or(QNetworkReply::UnknownNetworkError);
        if (!cancelled && (why == QNetworkReply::ProxyAuthenticationRequiredError || why == kProxyCredentialsUnsendable ||
                           why == kProxyCredentialsTooLong)) {
            // A challenge Qt holds nothing to answer: it reports that the
            // proxy asks for credentials, and the guard says which case.
            sendAll(client,
                    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
                    "Content-Length: 0\r\nProxy-Connection: close\r\nConnection: close\r\n\r\n");
        }
        return -1;
    }

    static void pump(int client, int upstream) {
        pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        const std::unique_ptr<char[]> buffer(new char[kPumpBytes]);
        for (;;) {
            if (::poll(both, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (!both[i].revents) continue;
                const ssize_t n = ::recv(both[i].fd, buffer.get(), kPumpBytes, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || !sendAll(both[1 - i].fd, std::string_view(buffer.get(), static_cast<std::size_t>(n)))) {
                    // Either end gone: both go, so that the other learns it.
                    ::shutdown(upstream, SHUT_RDWR);
                    return;
                }
            }
        }
    }

    struct Route {
        QNetworkProxy proxy;
        std::uint16_t port;
    };
    std::string secret_;
    std::mutex mutex_;
    std::vector<Route> routes_;
};

}  // namespace

std::optional<QNetworkProxy> relayedProxy(const QNetworkProxy& proxy) { return Relay::instance().proxyFor(proxy); }

}  // namespace kavro
