#pragma once
// Large transfers (collection and linked downloads, upload parts) run on
// libcurl's multi interface, driven by one thread of their own. A transfer
// that waits on its peer holds no thread, so any number of stuck transfers
// cost nothing and a cancellation is answered on the loop's next turn. The
// loop also applies the time-outs users expect: connecting (TCP, proxy and
// TLS handshake together) gives up after the connect limit, the final reply's
// head must arrive within the stall limit of the request having been sent,
// and a transfer on which no byte moves for the stall limit fails. A transfer
// we pause ourselves (its reader waits for buffers) is never timed out.
#include <QNetworkReply>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;

namespace kavro {

struct TransferTimeouts {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds stall{60000};
};
TransferTimeouts transferTimeouts();
// Applies to transfers started afterwards; tests shorten the limits.
void setTransferTimeouts(TransferTimeouts timeouts);

struct TransferTarget;

// One request on the loop. A subclass adds its method, body and callbacks to
// the easy handle before the transfer starts; afterwards the handle belongs
// to the loop thread.
class LoopTransfer : public std::enable_shared_from_this<LoopTransfer> {
public:
    virtual ~LoopTransfer();
    LoopTransfer(const LoopTransfer&) = delete;
    LoopTransfer& operator=(const LoopTransfer&) = delete;

    CURL* easy() const { return easy_; }

protected:
    // The easy handle with everything large transfers share: the target's
    // address, route, proxy and trust, HTTP/1.1 only, no redirects, `headers`
    // ("Name: value"; a line that could end the request's head is left out)
    // and the connect limit.
    LoopTransfer(const TransferTarget& target, const std::vector<std::string>& headers);

    // Loop thread: the transfer has left the loop. Empty when it completed.
    virtual void ended(std::optional<QNetworkReply::NetworkError> failure) = 0;

    // Loop thread: a line of the storage host's reply heads, as libcurl's
    // header callback gets it (interim replies and trailers included). The
    // proxy's replies to CONNECT never come here. Returns the bytes taken;
    // fewer refuse the transfer.
    virtual std::size_t onHeader(std::string_view line) = 0;

    // Loop thread, from a callback about to refuse: the failure to report
    // instead of the one libcurl derives from the refusal.
    void refuse(QNetworkReply::NetworkError reason);
    // Loop thread, from the header callback: the final reply's head is in.
    void headArrived() { headArrived_ = true; }
    // Loop thread, from the header callback: counts a line of the reply's
    // heads (interim replies and trailers included) and answers false,
    // refusing the transfer, once they pass 64 KiB together.
    bool headLineWithinLimit(std::size_t bytes);
    // The status code of a status line ("HTTP/1.1 200 OK"), 0 when it has none.
    static int statusCodeOf(std::string_view statusLine);
    // Loop thread, from a callback about to pause: the transfer waits for us.
    void pausedByUs() { paused_ = true; }
    // Bytes of request body the loop waits to see sent before it expects
    // the reply's head (0 for a request without a body).
    void expectUpload(std::int64_t bytes) { uploadBytes_ = bytes; }
    // Loop thread: whether the connection may carry another request once
    // this one has ended. One whose reply ended its attempt never does: a
    // host may keep it open and silent.
    void keepConnection(bool keep);
    // Before the transfer starts: it only opens a tunnel through the proxy
    // to `hostPort` ("host:port") and ends there, its connection left open
    // for takeTunnel(); no TLS and no request of its own.
    void tunnelOnly(const std::string& hostPort);
    // From ended() of a tunnel that completed: a descriptor of the tunnel's
    // connection that is the caller's to close, or -1.
    int takeTunnel();

private:
    friend class TransferLoop;

    static std::size_t headerCallback(char* data, std::size_t, std::size_t size, void* self);
    std::size_t headerLine(std::string_view line);
    // A line of the proxy's reply to CONNECT.
    std::size_t proxyHeadLine(std::string_view line);
    // The schemes libcurl may answer the proxy with, and the credentials in
    // the form libcurl takes them for those schemes.
    void offerProxyCredentials(long schemes);
    // Loop thread, at the end of a transfer the proxy refused with 407: true
    // when it asked for schemes other than those offered, which are then
    // offered instead (once per transfer) and the transfer starts again.
    bool takeProxyChallenge();
    // Loop thread: the proxy's last reply was a 407 to the last CONNECT sent.
    bool proxyRefused() const;
    // Loop thread: clears what one run of the transfer measured.
    void resetRun();
    // Loop thread, as the transfer leaves the loop and before libcurl lets
    // go of its connection.
    void leaving(bool completed);
    static int sslContextCallback(CURL*, void* context, void* self);
    static void tlsMessage(int written, int, int, const void*, std::size_t, ::ssl_st*, void* self);

    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    curl_slist* connectTo_ = nullptr;
    bool proxied_ = false;
    bool httpProxy_ = false;
    // The proxy's address, and its user name and password as Qt holds them.
    std::string proxy_;
    std::string proxyUser_;
    std::string proxyPassword_;
    long proxyAuth_ = 0;  // the schemes offered to the proxy
    bool challengeTaken_ = false;
    // The user set credentials that cannot be sent (a control character).
    bool credentialsWithheld_ = false;
    // The user set credentials longer than a SOCKS5 proxy takes: the
    // transfer ends before it connects.
    bool credentialsTooLong_ = false;
    // The storage host sent a TLS byte on this run (proxied transfers).
    bool hostSpoke_ = false;
    bool tunnelOnly_ = false;
    int tunnel_ = -1;
    std::optional<QNetworkReply::NetworkError> refused_;
    std::int64_t uploadBytes_ = 0;
    std::size_t headBytes_ = 0;
    std::size_t proxyHeadBytes_ = 0;
    int connectStatus_ = 0;
    // The request bytes libcurl had sent when the proxy's last 407 ended; -1: none.
    long requestBytesAtRefusal_ = -1;
    // The proxy's 2xx reply to CONNECT arrived whole: the tunnel is open.
    bool tunnelOpen_ = false;
    // Loop thread only.
    bool active_ = false;
    bool paused_ = false;
    bool headArrived_ = false;
    bool connected_ = false;
    std::int64_t movedBytes_ = -1;
    std::chrono::steady_clock::time_point lastMoved_{};
    std::optional<std::chrono::steady_clock::time_point> requestSent_;
    // When the transfer started: the connect limit covers its reruns too.
    std::chrono::steady_clock::time_point attemptStarted_{};
    TransferTimeouts timeouts_;
};

// Forgets which schemes proxies asked for, as at start (tests begin from it).
void forgetProxySchemes();

// Thread-safe; each returns at once and takes effect on the loop thread.
void startTransfer(std::shared_ptr<LoopTransfer> transfer);
// Ends a transfer that has not ended yet, reporting `reason`.
void stopTransfer(std::shared_ptr<LoopTransfer> transfer, QNetworkReply::NetworkError reason);
// Lets a transfer we paused go on.
void resumeTransfer(std::shared_ptr<LoopTransfer> transfer);

// From `ended` on the loop thread: starts `next` before the loop polls again,
// so that it takes over the connection the ended transfer left idle.
void startTransferOnLoop(std::shared_ptr<LoopTransfer> next);

}  // namespace kavro
