#pragma once
// Peers of a test's own on free loopback ports, scripted per connection: a
// TLS server that can misbehave in any way a test writes down, and an HTTP
// CONNECT proxy that logs what it tunnels. Each connection runs on a thread
// of its own; the destructors stop and join them all.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QString>
#include <QTemporaryDir>

struct ssl_st;

namespace kavro::test {

class PeerConnection {
public:
    // The request's head (up to and with the blank line); "" when the peer closed.
    std::string readHead();
    // Exactly `n` bytes, fewer only when the peer closed first.
    std::string readBytes(std::size_t n);
    void write(std::string_view bytes);
    // Keeps the connection open and silent until the server stops.
    void holdUntilStopped();
    // Reads and drops whatever comes until the connection ends; true when
    // the peer ended it, false when the server stopped first.
    bool readUntilClosed();
    bool stopping() const;
    const std::string& serverName() const { return sni_; }  // "" when the client sent none

private:
    friend class HostileServer;
    int fd_ = -1;
    ssl_st* ssl_ = nullptr;
    std::string pending_;
    std::string sni_;
    const std::atomic<bool>* stop_ = nullptr;
};

struct HostileServerOptions {
    std::vector<std::string> names;  // in the certificate besides 127.0.0.1
    bool untrusted = false;          // signed by a CA other than caFile()'s
    bool oldTlsOnly = false;         // offers TLS 1.1 and nothing newer
    bool neverHandshakes = false;    // accepts TCP, then never answers the TLS hello
};

class HostileServer {
public:
    using Serve = std::function<void(PeerConnection&)>;
    explicit HostileServer(Serve serve, HostileServerOptions options = {});
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    std::uint16_t port() const { return port_; }
    QString caFile() const;  // the CA a client should trust
    int connections() const { return connections_.load(); }

private:
    void acceptLoop();

    Serve serve_;
    QTemporaryDir dir_;
    struct Tls;
    std::unique_ptr<Tls> tls_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

struct ConnectProxyOptions {
    // "user:password" (split at the first colon) that every CONNECT must
    // prove it knows, else it is answered 407; empty: none asked.
    std::string credentials{};
    // A 407 ends the connection, without a "Connection: close" saying so.
    bool closeAfterRefusal = false;
    enum class Answer {
        tunnel,         // 200, then the tunnel
        close,          // reads the first bytes of any request (CONNECT or SOCKS) and closes unanswered
        silence,        // reads the CONNECT and never answers, until the client closes
        openThenClose,  // 200, then closes without tunnelling a byte
    };
    Answer answer = Answer::tunnel;
    // What follows a CONNECT whose credentials passed (or that needed none).
    Answer accepted = Answer::tunnel;
    // How long each 407 waits before it goes out.
    std::chrono::milliseconds refusalDelay{0};
    // How the credentials are asked for and checked, each for real: Basic;
    // Digest (MD5, qop "auth": the answer recomputed from the password);
    // NTLM (a challenge with target information, the NTLMv2 response
    // recomputed from the password, on one connection).
    enum class Scheme { basic, digest, ntlm };
    Scheme scheme = Scheme::basic;
    // Once this many CONNECTs have passed the check, every later 407 offers
    // Basic alone, and Basic with the right credentials passes (-1: never).
    int basicOnlyAfter = -1;
    // A CONNECT that answers in `scheme` is met with a 407 that offers Basic
    // alone, on the same connection.
    bool basicOnlyWhenAnswered = false;
    // Header lines ("Name: value\r\n" each) of the 200 that opens the tunnel.
    std::string tunnelReplyHeaders{};
};

// CONNECT host:port, answered 200 and tunnelled to `route(host, port)` (a
// loopback port), or 407 when it asks for credentials the request lacks;
// or any misbehaviour of `ConnectProxyOptions`.
class ConnectProxy {
public:
    using Route = std::function<std::uint16_t(const std::string& host, std::uint16_t port)>;
    explicit ConnectProxy(Route route, ConnectProxyOptions options = {});
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // "host:port" of every tunnel opened, in order.
    std::vector<std::string> tunnels() const;
    int refusals() const { return refusals_.load(); }
    // CONNECTs whose credentials the proxy checked and accepted.
    int acceptances() const { return acceptances_.load(); }
    int connections() const { return connections_.load(); }
    // Each connection in the order accepted: when it was accepted, when it
    // ended (by either side; none while open) and whether a CONNECT on it
    // passed the credentials check.
    struct Connection {
        std::chrono::steady_clock::time_point accepted;
        std::optional<std::chrono::steady_clock::time_point> ended;
        bool passed = false;
    };
    std::vector<Connection> connectionLog() const;
    // The heads of every CONNECT received, in order.
    std::vector<std::string> requests() const;
    // The user name and password of every CONNECT that offered them with
    // Basic, decoded, in order.
    std::vector<std::string> basicOffers() const;
    // Ends every connection open now, tunnels included: the next transfer
    // has to CONNECT again.
    void dropConnections();

    struct Peer;

private:
    void acceptLoop();
    void serve(int client);
    void serveConnection(int client, std::size_t index);
    // The 407 to send for `head`, or "" when it proves the credentials.
    std::string challengeFor(const std::string& head, const std::string& target, Peer& peer);

    Route route_;
    ConnectProxyOptions options_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> refusals_{0};
    std::atomic<int> acceptances_{0};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> tunnels_;
    std::vector<std::string> requests_;
    std::vector<std::string> basicOffers_;
    std::vector<Connection> connectionLog_;
    std::vector<std::string> nonces_;  // Digest nonces handed out
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace kavro::test
