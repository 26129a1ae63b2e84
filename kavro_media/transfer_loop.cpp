#include "kavro_media/transfer_loop.h"

#include <QCoreApplication>
#include <QString>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "kavro_media/proxy_guard.h"
#include "kavro_media/transfer_target.h"

namespace kavro {
namespace {

using Clock = std::chrono::steady_clock;
using Error = QNetworkReply::NetworkError;

// How often the loop looks at the clocks of its transfers while any runs.
constexpr long kClockMs = 100;
// How long an idle loop sleeps when nothing wakes it.
constexpr long kIdleMs = 60000;

std::mutex timeoutsMutex;
TransferTimeouts currentTimeouts;

std::int64_t infoBytes(CURL* easy, CURLINFO what) {
    curl_off_t value = 0;
    curl_easy_getinfo(easy, what, &value);
    return static_cast<std::int64_t>(value);
}

long infoLong(CURL* easy, CURLINFO what) {
    long value = 0;
    curl_easy_getinfo(easy, what, &value);
    return value;
}

constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// Whether the transfer got through to the storage host: TLS with it done,
// or the request under way on a connection that was up already (a
// kept-alive tunnel reports no CONNECT of its own).
bool reachedHost(CURL* easy) {
    return infoBytes(easy, CURLINFO_APPCONNECT_TIME_T) > 0 || infoBytes(easy, CURLINFO_PRETRANSFER_TIME_T) > 0;
}

// The connection ended while TLS was being set up (or before).
bool brokeOff(CURLcode code) {
    return code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
           code == CURLE_GOT_NOTHING;
}

// A failure while the proxy had not yet opened the tunnel is the proxy's,
// however libcurl words it; none when it was not. `tunnelOpen`: an HTTP
// proxy's 2xx reply to CONNECT arrived whole. `refused`: its 407 answered
// the last CONNECT sent; one that an answer followed (a challenge, as of
// Digest or NTLM) says nothing of what became of that answer. `hostSpoke`:
// the storage host sent a byte of TLS.
std::optional<Error> proxyFailureOf(CURLcode code, CURL* easy, bool tunnelOpen, bool refused, bool hostSpoke) {
    if (reachedHost(easy)) return std::nullopt;
    if (refused) return QNetworkReply::ProxyAuthenticationRequiredError;
    const long connectCode = infoLong(easy, CURLINFO_HTTP_CONNECTCODE);
    // A tunnel that ended before the storage host said a word of TLS was
    // ended on the way, by the proxy or with its leave: nothing was verified
    // yet. What broke once the host spoke was the host's handshake.
    if (tunnelOpen) return hostSpoke || !brokeOff(code) ? std::nullopt
                                                        : std::optional<Error>(QNetworkReply::ProxyConnectionClosedError);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return QNetworkReply::ProxyTimeoutError;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        // Closed before it answered the CONNECT, or refused it.
        return connectCode == 0 ? QNetworkReply::ProxyConnectionClosedError
                                : QNetworkReply::ProxyConnectionRefusedError;
    case CURLE_PROXY: {
        // A SOCKS5 proxy's own refusal.
        const long why = infoLong(easy, CURLINFO_PROXY_ERROR);
        if (why == CURLPX_USER_REJECTED || why == CURLPX_NO_AUTH)
            return QNetworkReply::ProxyAuthenticationRequiredError;
        return QNetworkReply::ProxyConnectionRefusedError;
    }
    case CURLE_SSL_CONNECT_ERROR:
        // A SOCKS5 proxy connected, and the host never answered the hello.
        if (!hostSpoke) return QNetworkReply::ProxyConnectionClosedError;
        return std::nullopt;
    default:
        // A reply to CONNECT that began and broke off, or that libcurl could
        // not take (a line too long for it), is the proxy's too.
        return connectCode == 0 ? std::nullopt : std::optional<Error>(QNetworkReply::ProxyConnectionRefusedError);
    }
}

// What a failed transfer reports, from libcurl's result. `headUnderway`:
// the storage host was reached and the final reply's head had not come in.
Error failureOf(CURLcode code, CURL* easy, bool proxied, bool tunnelOpen, bool refused, bool hostSpoke,
                bool headUnderway) {
    if (code == CURLE_OK) return QNetworkReply::NoError;
    if (proxied) {
        if (const std::optional<Error> failure = proxyFailureOf(code, easy, tunnelOpen, refused, hostSpoke))
            return *failure;
    }
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QNetworkReply::ProxyNotFoundError;
    case CURLE_COULDNT_RESOLVE_HOST:
        return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_CONNECT:
        return proxied ? QNetworkReply::ProxyConnectionRefusedError : QNetworkReply::ConnectionRefusedError;
    case CURLE_OPERATION_TIMEDOUT:
        return QNetworkReply::TimeoutError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
        return QNetworkReply::SslHandshakeFailedError;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return QNetworkReply::ProtocolFailure;
#if LIBCURL_VERSION_NUM >= 0x080600
    case CURLE_TOO_LARGE:
#endif
    case CURLE_OUT_OF_MEMORY:
        // libcurl holds a header line in a buffer of its own (100 KiB) and
        // reports a longer one as out of memory, before our header callback
        // sees it: while a head is being read, that is a reply refused.
        return headUnderway ? QNetworkReply::ProtocolFailure : QNetworkReply::UnknownNetworkError;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        return QNetworkReply::RemoteHostClosedError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// What each proxy asked for last, by its address: the schemes offered to it
// from then on. A proxy not listed gets Basic with the first CONNECT.
std::mutex schemesMutex;
std::map<std::string, long> proxySchemes;

long schemesFor(const std::string& proxy) {
    std::lock_guard lock(schemesMutex);
    const auto it = proxySchemes.find(proxy);
    return it == proxySchemes.end() ? CURLAUTH_BASIC : it->second;
}

void rememberSchemes(const std::string& proxy, long schemes) {
    std::lock_guard lock(schemesMutex);
    proxySchemes[proxy] = schemes;
}

// The proxy asked for a scheme of its own (Digest, NTLM, Negotiate) in this
// run: it is never offered Basic again, whatever a later 407 says, as anyone
// on the way can answer one to have the password in the clear.
bool askedForItsOwnScheme(const std::string& proxy) { return (schemesFor(proxy) & ~CURLAUTH_BASIC) != 0; }

// The schemes this libcurl can answer a proxy with.
long builtInSchemes() {
    static const long schemes = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        long built = CURLAUTH_BASIC | CURLAUTH_DIGEST;
        if (info->features & CURL_VERSION_NTLM) built |= CURLAUTH_NTLM;
        if (info->features & CURL_VERSION_SPNEGO) built |= CURLAUTH_NEGOTIATE;
        return built;
    }();
    return schemes;
}

// What to answer a proxy that offered `offered` with: the schemes that carry
// the user name and password without sending them in clear, else Negotiate
// (the system's own sign-in), else Basic; none when nothing offered can be
// answered.
long schemesToAnswer(long offered) {
    offered &= builtInSchemes();
    if (const long password = offered & (CURLAUTH_DIGEST | CURLAUTH_NTLM)) return password;
    if (offered & CURLAUTH_NEGOTIATE) return CURLAUTH_NEGOTIATE;
    return offered & CURLAUTH_BASIC;
}

// libcurl URL-decodes the user name and password it is given for a proxy
// (CURLOPT_PROXYUSERPWD by its documentation, and the separate options too
// before 8.8): every byte that could be read as an escape or a separator
// goes escaped, so the proxy gets exactly the bytes Qt holds.
std::string percentEncoded(std::string_view bytes) {
    constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
            u == '_' || u == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// libcurl's NTLM widens each byte of the user name and password to one
// UTF-16 unit: Latin-1 bytes give the right units for every character up to
// U+00FF. Text with a character beyond that stays UTF-8 (and cannot pass).
std::string ntlmBytes(const std::string& utf8) {
    const QString text = QString::fromUtf8(utf8);
    for (const QChar c : text)
        if (c.unicode() > 0xFF) return utf8;
    return text.toLatin1().toStdString();
}

// A header line goes out only when it cannot end the request's head.
curl_slist* appendLine(curl_slist* list, const std::string& line) {
    if (line.find_first_of("\r\n") != std::string::npos) return list;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) throw std::bad_alloc();
    return grown;
}

}  // namespace

void forgetProxySchemes() {
    std::lock_guard lock(schemesMutex);
    proxySchemes.clear();
}

TransferTimeouts transferTimeouts() {
    std::lock_guard lock(timeoutsMutex);
    return currentTimeouts;
}

void setTransferTimeouts(TransferTimeouts timeouts) {
    std::lock_guard lock(timeoutsMutex);
    currentTimeouts = timeouts;
}

// The thread and its multi handle. Made on first use and never destroyed:
// a transfer may still be on it when the process exits.
class TransferLoop {
public:
    static TransferLoop& instance() {
        static TransferLoop* loop = new TransferLoop;
        return *loop;
    }

    enum class Command { start, stop, resume };

    void post(Command command, std::shared_ptr<LoopTransfer> transfer, Error reason = QNetworkReply::NoError) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back({command, std::move(transfer), reason});
        }
        curl_multi_wakeup(multi_);
    }

    // Loop thread.
    void add(const std::shared_ptr<LoopTransfer>& transfer) {
        if (transfer->active_) return;
        // Nothing goes to the proxy, not even a greeting.
        if (transfer->credentialsTooLong_) return transfer->ended(kProxyCredentialsTooLong);
        transfer->timeouts_ = transferTimeouts();
        transfer->attemptStarted_ = Clock::now();
        // Chosen now rather than when the transfer was made: a part made
        // ready ahead must not offer Basic to a proxy that asked for another
        // scheme meanwhile.
        if (!transfer->proxyUser_.empty()) transfer->offerProxyCredentials(schemesFor(transfer->proxy_));
        curl_easy_setopt(transfer->easy_, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(transfer->timeouts_.connect.count()));
        if (curl_multi_add_handle(multi_, transfer->easy_) != CURLM_OK) {
            transfer->ended(QNetworkReply::UnknownNetworkError);
            return;
        }
        transfer->active_ = true;
        active_.insert(transfer);
    }

private:
    struct Posted {
        Command command;
        std::shared_ptr<LoopTransfer> transfer;
        Error reason;
    };

    TransferLoop() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        std::thread([this] { run(); }).detach();
        // Transfers still running when the application goes end before the
        // libraries they use are torn down at exit.
        if (QCoreApplication::instance()) qAddPostRoutine([] { instance().shutDown(); });
    }

    void shutDown() {
        std::unique_lock lock(mutex_);
        shuttingDown_ = true;
        curl_multi_wakeup(multi_);
        stopped_.wait_for(lock, std::chrono::seconds(2), [this] { return loopEnded_; });
    }

    void end(const std::shared_ptr<LoopTransfer>& transfer, std::optional<Error> failure) {
        transfer->leaving(!failure);
        curl_multi_remove_handle(multi_, transfer->easy_);
        transfer->active_ = false;
        active_.erase(transfer);
        transfer->ended(failure);
    }

    // Runs the transfer again from its start, within what is left of the
    // connect limit of its attempt; false when nothing is left.
    bool restart(const std::shared_ptr<LoopTransfer>& transfer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            transfer->timeouts_.connect - (Clock::now() - transfer->attemptStarted_));
        curl_multi_remove_handle(multi_, transfer->easy_);
        transfer->resetRun();
        if (left.count() <= 0) return false;
        curl_easy_setopt(transfer->easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
        return curl_multi_add_handle(multi_, transfer->easy_) == CURLM_OK;
    }

    // Transfers to `proxy` that have not sent their CONNECT yet take the
    // scheme it has just asked for, rather than offer it Basic.
    void answerInScheme(const std::string& proxy, long schemes, const LoopTransfer* asked) {
        std::vector<std::shared_ptr<LoopTransfer>> waiting;
        for (const auto& t : active_) {
            if (t.get() == asked || t->proxy_ != proxy || t->proxyUser_.empty() || t->proxyAuth_ == schemes ||
                t->tunnelOpen_ || infoLong(t->easy_, CURLINFO_REQUEST_SIZE) != 0)
                continue;
            waiting.push_back(t);
        }
        for (const auto& t : waiting) {
            t->offerProxyCredentials(schemes);
            if (!restart(t)) end(t, QNetworkReply::ProxyTimeoutError);
        }
    }

    void finished(CURL* easy, CURLcode code) {
        const auto it = std::find_if(active_.begin(), active_.end(),
                                     [easy](const auto& each) { return each->easy_ == easy; });
        if (it == active_.end()) return;
        const std::shared_ptr<LoopTransfer> transfer = *it;
        if (code != CURLE_OK && transfer->takeProxyChallenge()) {
            answerInScheme(transfer->proxy_, transfer->proxyAuth_, transfer.get());
            // The same transfer again, now answering the proxy's own scheme,
            // within the connect limit of the attempt.
            if (restart(transfer)) return;
            return end(transfer, QNetworkReply::ProxyTimeoutError);
        }
        std::optional<Error> failure;
        if (transfer->refused_) failure = transfer->refused_;
        else if (code != CURLE_OK)
            failure = failureOf(code, easy, transfer->proxied_, transfer->tunnelOpen_, transfer->proxyRefused(),
                                transfer->hostSpoke_, !transfer->headArrived_ && reachedHost(easy));
        // The proxy asked for credentials that were withheld: the user is
        // told why none went.
        if (failure == QNetworkReply::ProxyAuthenticationRequiredError && transfer->credentialsWithheld_)
            failure = kProxyCredentialsUnsendable;
        end(transfer, failure);
    }

    void apply(std::vector<Posted>& commands) {
        for (Posted& posted : commands) {
            const std::shared_ptr<LoopTransfer>& transfer = posted.transfer;
            switch (posted.command) {
            case Command::start:
                add(transfer);
                break;
            case Command::stop:
                if (transfer->active_) end(transfer, posted.reason);
                break;
            case Command::resume:
                if (transfer->active_ && transfer->paused_) {
                    transfer->paused_ = false;
                    curl_easy_pause(transfer->easy_, CURLPAUSE_CONT);
                }
                break;
            }
        }
        commands.clear();
    }

    // The time-outs libcurl does not keep itself.
    void watchClocks() {
        const Clock::time_point now = Clock::now();
        // Time-outs are seconds long: a look every clock step is enough, not
        // one per socket event.
        if (now - lastWatch_ < std::chrono::milliseconds(kClockMs)) return;
        lastWatch_ = now;
        std::vector<std::shared_ptr<LoopTransfer>> late;
        for (const auto& t : active_) {
            if (!t->connected_) {
                // Connecting is timed by libcurl's connect limit.
                if (infoBytes(t->easy_, CURLINFO_PRETRANSFER_TIME_T) == 0) continue;
                t->connected_ = true;
                t->lastMoved_ = now;
            }
            const std::int64_t uploaded = infoBytes(t->easy_, CURLINFO_SIZE_UPLOAD_T);
            const std::int64_t moved =
                infoBytes(t->easy_, CURLINFO_SIZE_DOWNLOAD_T) + uploaded + infoLong(t->easy_, CURLINFO_HEADER_SIZE);
            // A transfer we paused waits for us: its clock stands still.
            if (moved != t->movedBytes_ || t->paused_) {
                t->movedBytes_ = moved;
                t->lastMoved_ = now;
            }
            if (!t->requestSent_ && uploaded >= t->uploadBytes_) t->requestSent_ = now;
            const auto stall = t->timeouts_.stall;
            const bool stalled = now - t->lastMoved_ > stall;
            const bool headLate = !t->headArrived_ && t->requestSent_ && now - *t->requestSent_ > stall;
            if (stalled || headLate) late.push_back(t);
        }
        for (const auto& t : late) end(t, QNetworkReply::TimeoutError);
    }

    void run() {
        pthread_setname_np(pthread_self(), "kavro-transfers");
        // A peer that closes turns a write into EPIPE, never a signal.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::vector<Posted> commands;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                commands.swap(commands_);
                if (shuttingDown_) break;
            }
            apply(commands);
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg == CURLMSG_DONE) finished(message->easy_handle, message->data.result);
            }
            watchClocks();
            long wait = kIdleMs;
            if (!active_.empty()) {
                long curlWait = -1;
                curl_multi_timeout(multi_, &curlWait);
                wait = curlWait < 0 ? kClockMs : std::min(curlWait, kClockMs);
            }
            {
                std::lock_guard lock(mutex_);
                if (!commands_.empty()) continue;
            }
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
        }
        while (!active_.empty()) end(*active_.begin(), QNetworkReply::OperationCanceledError);
        std::lock_guard lock(mutex_);
        loopEnded_ = true;
        stopped_.notify_all();
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool shuttingDown_ = false;
    bool loopEnded_ = false;
    std::vector<Posted> commands_;
    std::set<std::shared_ptr<LoopTransfer>> active_;  // loop thread only
    Clock::time_point lastWatch_{};
};

LoopTransfer::LoopTransfer(const TransferTarget& target, const std::vector<std::string>& headers) {
    TransferLoop::instance();  // libcurl is initialised before the first handle
    easy_ = curl_easy_init();
    if (!easy_) throw std::bad_alloc();
    curl_easy_setopt(easy_, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // A resolver thread still running at a cancellation is left to end alone.
    curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!target.caPem.empty()) {
        curl_blob blob{const_cast<char*>(target.caPem.data()), target.caPem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
        // Only the request's CA list: no default file or folder besides it.
        curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    }
    if (!target.connectTo.empty()) {
        connectTo_ = appendLine(nullptr, target.connectTo);
        curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connectTo_);
    }
    // Qt decided the way; libcurl must not look at the environment again.
    curl_easy_setopt(easy_, CURLOPT_PROXY, target.proxy.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
    proxied_ = !target.proxy.empty();
    // The proxy's replies to CONNECT come to the header callback too, which
    // tells them from the storage host's.
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &LoopTransfer::headerCallback);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (proxied_) {
        proxy_ = target.proxy;
        httpProxy_ = target.proxy.starts_with("http://");
        if (!target.proxyUser.empty()) {
            // Basic goes with the first CONNECT: waiting for a challenge
            // first fails behind a proxy that closes after its 407 without
            // saying so, as libcurl then sends the credentials on the closed
            // connection. A proxy that asked for another scheme gets that one
            // instead (chosen as the transfer starts). They go to the proxy
            // only, never into the tunnel.
            proxyUser_ = target.proxyUser;
            proxyPassword_ = target.proxyPassword;
        }
        // Credentials with a control character, NUL included, were left out
        // of the target: none are offered.
        credentialsWithheld_ = target.proxyCredentialsWithheld;
        credentialsTooLong_ = target.proxyCredentialsTooLong;
        // Whether the storage host says anything through the proxy tells a
        // tunnel ended on the way from a host's failed handshake.
        curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &LoopTransfer::sslContextCallback);
        curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this);
    }
    for (const std::string& line : headers) headers_ = appendLine(headers_, line);
    if (!target.hostHeader.empty()) headers_ = appendLine(headers_, target.hostHeader);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 256L * 1024);
}

LoopTransfer::~LoopTransfer() {
    if (tunnel_ >= 0) ::close(tunnel_);
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(connectTo_);
}

std::size_t LoopTransfer::headerCallback(char* data, std::size_t, std::size_t size, void* self) {
    return static_cast<LoopTransfer*>(self)->headerLine(std::string_view(data, size));
}

std::size_t LoopTransfer::headerLine(std::string_view line) {
    // Before the request is under way, a line can only be the proxy's reply
    // to CONNECT.
    if (httpProxy_ && !tunnelOpen_ && infoBytes(easy_, CURLINFO_PRETRANSFER_TIME_T) == 0) return proxyHeadLine(line);
    return onHeader(line);
}

std::size_t LoopTransfer::proxyHeadLine(std::string_view line) {
    proxyHeadBytes_ += line.size();
    if (proxyHeadBytes_ > kMaxHeadBytes) {
        refuse(QNetworkReply::ProxyConnectionRefusedError);
        return 0;
    }
    if (line.starts_with("HTTP/")) {
        connectStatus_ = statusCodeOf(line);
    } else if (line == "\r\n" || line == "\n") {
        if (connectStatus_ >= 200 && connectStatus_ <= 299) tunnelOpen_ = true;
        // libcurl's request size counts the CONNECTs sent so far: one sent
        // after this 407 answered its challenge, and the 407 refused nothing.
        if (connectStatus_ == 407) requestBytesAtRefusal_ = infoLong(easy_, CURLINFO_REQUEST_SIZE);
    }
    return line.size();
}

bool LoopTransfer::proxyRefused() const {
    return connectStatus_ == 407 && requestBytesAtRefusal_ >= 0 &&
           infoLong(easy_, CURLINFO_REQUEST_SIZE) == requestBytesAtRefusal_;
}

void LoopTransfer::offerProxyCredentials(long schemes) {
    proxyAuth_ = schemes;
    curl_easy_setopt(easy_, CURLOPT_PROXYAUTH, schemes);
    const bool ntlm = (schemes & CURLAUTH_NTLM) && !(schemes & (CURLAUTH_DIGEST | CURLAUTH_NEGOTIATE));
    const std::string both = percentEncoded(ntlm ? ntlmBytes(proxyUser_) : proxyUser_) + ":" +
                             percentEncoded(ntlm ? ntlmBytes(proxyPassword_) : proxyPassword_);
    curl_easy_setopt(easy_, CURLOPT_PROXYUSERPWD, both.c_str());
}

bool LoopTransfer::takeProxyChallenge() {
    if (!httpProxy_ || proxyUser_.empty() || challengeTaken_ || refused_ || !proxyRefused()) return false;
    long offered = 0;
    curl_easy_getinfo(easy_, CURLINFO_PROXYAUTH_AVAIL, &offered);
    const long answer = schemesToAnswer(offered);
    // A scheme that was offered and still refused: the credentials are wrong.
    if (answer == 0 || (answer & proxyAuth_) != 0) return false;
    if (answer == CURLAUTH_BASIC && askedForItsOwnScheme(proxy_)) return false;
    rememberSchemes(proxy_, answer);
    challengeTaken_ = true;
    offerProxyCredentials(answer);
    return true;
}

void LoopTransfer::resetRun() {
    refused_.reset();
    hostSpoke_ = false;
    headBytes_ = 0;
    proxyHeadBytes_ = 0;
    connectStatus_ = 0;
    requestBytesAtRefusal_ = -1;
    tunnelOpen_ = false;
    paused_ = false;
    headArrived_ = false;
    connected_ = false;
    movedBytes_ = -1;
    requestSent_.reset();
}

int LoopTransfer::sslContextCallback(CURL*, void* context, void* self) {
    SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(context), &LoopTransfer::tlsMessage);
    SSL_CTX_set_msg_callback_arg(static_cast<SSL_CTX*>(context), self);
    return CURLE_OK;
}

void LoopTransfer::tlsMessage(int written, int, int, const void*, std::size_t, ::ssl_st*, void* self) {
    if (!written) static_cast<LoopTransfer*>(self)->hostSpoke_ = true;
}

void LoopTransfer::keepConnection(bool keep) { curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, keep ? 0L : 1L); }

void LoopTransfer::tunnelOnly(const std::string& hostPort) {
    tunnelOnly_ = true;
    const std::string url = "http://" + hostPort + "/";
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
}

void LoopTransfer::leaving(bool completed) {
    if (!tunnelOnly_ || !completed) return;
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) return;
    // A descriptor of our own: libcurl closes its one whenever it drops
    // the connection, which then stays open for us.
    tunnel_ = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
}

int LoopTransfer::takeTunnel() { return std::exchange(tunnel_, -1); }

void LoopTransfer::refuse(QNetworkReply::NetworkError reason) {
    if (!refused_) refused_ = reason;
}

bool LoopTransfer::headLineWithinLimit(std::size_t bytes) {
    headBytes_ += bytes;
    if (headBytes_ <= kMaxHeadBytes) return true;
    refuse(QNetworkReply::ProtocolFailure);
    return false;
}

int LoopTransfer::statusCodeOf(std::string_view statusLine) {
    const auto space = statusLine.find(' ');
    if (space == std::string_view::npos) return 0;
    return std::atoi(std::string(statusLine.substr(space + 1, 3)).c_str());
}

void startTransfer(std::shared_ptr<LoopTransfer> transfer) {
    TransferLoop::instance().post(TransferLoop::Command::start, std::move(transfer));
}

void stopTransfer(std::shared_ptr<LoopTransfer> transfer, QNetworkReply::NetworkError reason) {
    TransferLoop::instance().post(TransferLoop::Command::stop, std::move(transfer), reason);
}

void resumeTransfer(std::shared_ptr<LoopTransfer> transfer) {
    TransferLoop::instance().post(TransferLoop::Command::resume, std::move(transfer));
}

void startTransferOnLoop(std::shared_ptr<LoopTransfer> next) { TransferLoop::instance().add(next); }

}  // namespace kavro
