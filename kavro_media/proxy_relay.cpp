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

// The header that names this process and the route in each CONNECT Qt sends.
constexpr const char* kRouteHeader = "X-Kavro-Relay";
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Qt sends its CONNECT the moment it has connected: a peer that does not
// is not Qt.
constexpr int kHeadWaitMs = 30000;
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
    // run when the process exits. Null when it cannot listen.
    static Relay* instance() {
        static Relay* relay = [] {
            auto* made = new Relay;
            if (made->listen()) return made;
            delete made;
            return static_cast<Relay*>(nullptr);
        }();
        return relay;
    }

    QNetworkProxy proxyFor(const QNetworkProxy& real) {
        QNetworkProxy relay(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port_);
        // Every request tunnels (no plain-HTTP forwarding), and names are
        // resolved at the far end, as the proxy itself would have them.
        relay.setCapabilities(QNetworkProxy::TunnelingCapability | QNetworkProxy::HostNameLookupCapability);
        relay.setRawHeader(kRouteHeader, QByteArray::fromStdString(secret_) + ' ' + QByteArray::number(routeOf(real)));
        return relay;
    }

private:
    bool listen() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        port_ = ntohs(address.sin_port);
        // Only this process knows it: another user's process on this
        // machine that connects to the relay cannot use the proxy's
        // credentials through it.
        for (int i = 0; i < 4; ++i) secret_ += QByteArray::number(QRandomGenerator::system()->generate64(), 16).toStdString();
        std::thread([this] { acceptLoop(); }).detach();
        return true;
    }

    // Equal proxies share a route, so the table only grows when the
    // settings change.
    int routeOf(const QNetworkProxy& proxy) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < routes_.size(); ++i) {
            const QNetworkProxy& known = routes_[i];
            if (known.type() == proxy.type() && known.hostName() == proxy.hostName() && known.port() == proxy.port() &&
                known.user() == proxy.user() && known.password() == proxy.password())
                return static_cast<int>(i);
        }
        routes_.push_back(proxy);
        return static_cast<int>(routes_.size() - 1);
    }

    std::optional<QNetworkProxy> route(std::string_view value) {
        const auto space = value.find(' ');
        if (space != secret_.size() || CRYPTO_memcmp(value.data(), secret_.data(), secret_.size()) != 0)
            return std::nullopt;
        bool ok = false;
        const int id = QByteArray(value.data() + space + 1, static_cast<qsizetype>(value.size() - space - 1)).toInt(&ok);
        std::lock_guard lock(mutex_);
        if (!ok || id < 0 || static_cast<std::size_t>(id) >= routes_.size()) return std::nullopt;
        return routes_[static_cast<std::size_t>(id)];
    }

    void acceptLoop() {
        pthread_setname_np(pthread_self(), "kavro-relay");
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory for a moment: Qt's next
                // connection comes later.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            std::thread([this, fd] {
                pthread_setname_np(pthread_self(), "kavro-relay");
                UniqueFd client(fd);
                serve(client.get());
            }).detach();
        }
    }

    // One connection of Qt's: its CONNECT, the tunnel, then the bytes both ways.
    void serve(int client) {
        std::string head;
        if (!readHead(client, head)) return;
        const std::size_t lineEnd = head.find("\r\n");
        const std::string_view line = std::string_view(head).substr(0, lineEnd);
        const auto routeHeader = headerValue(std::string_view(head).substr(0, head.find("\r\n\r\n") + 2), kRouteHeader);
        const std::optional<QNetworkProxy> proxy = routeHeader ? route(*routeHeader) : std::nullopt;
        if (!proxy) {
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
        if (!tunnelThrough(*proxy, target)) return;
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

    int listener_ = -1;  // open for the life of the process
    std::uint16_t port_ = 0;
    std::string secret_;
    std::mutex mutex_;
    std::vector<QNetworkProxy> routes_;
};

}  // namespace

std::optional<QNetworkProxy> relayedProxy(const QNetworkProxy& proxy) {
    Relay* relay = Relay::instance();
    if (!relay) return std::nullopt;
    return relay->proxyFor(proxy);
}

}  // namespace kavro
