#include "kavro_uploader/streaming_put.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkReply>
#include <QPromise>
#include <QThreadPool>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavro_auth/http_client.h"
#include "kavro_common/coro.h"
#include "kavro_common/errors.h"
#include "kavro_media/media_http.h"
#include "kavro_media/tls_connection.h"

namespace kavro {
namespace {

// The body goes through one buffer per part, reused for every chunk of it.
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
constexpr int kPollMs = 100;          // how soon the sender notices a cancellation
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
        ReplyHead read;
        switch (readReplyHead(head, kMaxHeaderBytes, &read)) {
        case HeadRead::incomplete:
            return true;
        case HeadRead::malformed:
            return false;
        case HeadRead::complete:
            break;
        }
        // A body of unknown extent (chunked, or no length) leaves no clean
        // point to send again; HTTP/1.0 closes unless told otherwise.
        if (!read.transferCoded) contentLength = read.contentLength;
        keepAlive = read.http11 && !read.connectionClose && contentLength;
        status = read.status;
        bodyBytes = head.size() - read.size;
        head.clear();
        return true;
    }
    bool complete() const { return status && contentLength && bodyBytes >= *contentLength; }
};



// The client's idle connections. A child of the client, so it goes when the
// client goes; a closed client gets no connection back.
class TlsPool : public QObject {
public:
    static TlsPool* of(HttpClient* client) {
        for (QObject* child : client->children())
            if (auto* pool = dynamic_cast<TlsPool*>(child)) return pool;
        auto* pool = new TlsPool;
        pool->setParent(client);
        return pool;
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
    // In, set up on the caller's thread.
    std::unique_ptr<TlsConnection> connection;  // null: connect a fresh one
    bool reused = false;
    TlsTarget target;
    QByteArray poolKey;
    QByteArray head;
    FileDescriptor file;  // its own copy: the sender may outlive the caller's frame
    QString path;
    qint64 start = 0;
    qint64 end = 0;
    // Between the threads.
    std::atomic<qint64> sent{0};
    std::atomic<bool> cancel{false};
    QPromise<void> done;  // finished by the sender, or when the job goes unsent
    // Out, read once `done` has finished.
    std::optional<int> status;
    bool anyReplyByte = false;
    bool keepConnection = false;
    bool fileShort = false;
    std::optional<QNetworkReply::NetworkError> failure;

    Job() { done.start(); }
    bool follows(const Job& before) const { return path == before.path && start == before.end && poolKey == before.poolKey; }
};

class JobFailed {};

struct Worker {
    Job& job;
    TlsConnection* c = nullptr;
    std::unique_ptr<char[]> buffer{new char[kChunkBytes]};
    ReplyReader reply{};

    [[noreturn]] void fail(QNetworkReply::NetworkError code) {
        if (!job.failure) job.failure = code;
        throw JobFailed();
    }
    void checkCancel() {
        if (job.cancel.load()) fail(QNetworkReply::OperationCanceledError);
    }
    void await(short events) {
        try {
            c->await(events, job.cancel);
        } catch (const TlsFailure& failure) {
            fail(failure.code);
        }
    }

    void connect() {
        try {
            job.connection = TlsConnection::open(job.target, job.cancel);
        } catch (const TlsFailure& failure) {
            fail(failure.code);
        }
        c = job.connection.get();
        ++streamingPutConnections;
    }

    // Reads what the server has sent so far; false at the end of the stream.
    bool readSome() {
        char piece[16 * 1024];
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(c->ssl(), piece, sizeof piece);
            if (n > 0) {
                job.anyReplyByte = true;
                if (!reply.feed(QByteArray(piece, n))) fail(QNetworkReply::ProtocolFailure);
                continue;
            }
            const int error = SSL_get_error(c->ssl(), n);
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
            const int n = SSL_write(c->ssl(), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                if (body) job.sent.fetch_add(n);
                continue;
            }
            const int error = SSL_get_error(c->ssl(), n);
            if (error == SSL_ERROR_WANT_WRITE) {
                pollfd p{c->fd(), POLLOUT | POLLIN, 0};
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
                n = ::pread(job.file.fd, buffer.get(), want, offset);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                job.fileShort = true;
                throw JobFailed();
            }
            sentAll = send(buffer.get(), static_cast<std::size_t>(n), true);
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

void runOne(Job& job) {
    Worker worker{.job = job};
    try {
        worker.run();
    } catch (const JobFailed&) {
    }
    if (!job.keepConnection) job.connection.reset();
}

}  // namespace

// The part in flight and the one made ready to follow it.
struct PartSequence::State {
    std::mutex mutex;
    // A part the sender started after the one before it, until `put` of its
    // range takes it over (it may have ended by then).
    std::shared_ptr<Job> running;
    std::shared_ptr<Job> next;
};

namespace {

using State = PartSequence::State;

// Sends `job` and then, on the same connection and without returning to the
// caller's thread, every part made ready to follow the one just answered 2xx.
void runSequence(std::shared_ptr<Job> job, std::shared_ptr<State> state) {
    blockSigpipeOnThisThread();
    while (job) {
        runOne(*job);
        std::shared_ptr<Job> follower;
        if (state) {
            std::lock_guard lock(state->mutex);
            const bool accepted = job->status && *job->status >= 200 && *job->status < 300;
            if (accepted && job->keepConnection && !job->cancel.load() && state->next && !state->next->cancel.load() &&
                state->next->follows(*job)) {
                follower = std::move(state->next);
                follower->connection = std::move(job->connection);
                follower->reused = true;
                state->running = follower;
            }
        }
        job->done.finish();  // after the hand-over: whoever waits sees where the connection went
        job = std::move(follower);
    }
}

void start(const std::shared_ptr<Job>& job, const std::shared_ptr<State>& state) {
    senderThreads().start([job, state] { runSequence(job, state); });
}

// Waits for a started job while the UI thread reports progress and passes on
// a cancellation. Returns the status, or none when a reused connection failed
// before any reply byte (the server may have closed it while it sat idle).
QCoro::Task<std::optional<int>> exchange(HttpClient* client, std::shared_ptr<Job> job,
                                         std::function<void(qint64)> report) {
    struct CancelOnExit {
        Job* job;
        ~CancelOnExit() { job->cancel = true; }
    } cancelOnExit{job.get()};
    const std::function<void()> tick = [client, job, report] {
        if (!client || client->isClosed()) job->cancel = true;
        report(job->sent.load());
    };
    // Named before it is awaited: GCC 12 destroys temporaries of a co_await
    // expression twice.
    auto waiting = waitWithTicks(job->done.future(), std::chrono::milliseconds(kProgressMs), tick);
    co_await std::move(waiting);
    report(job->sent.load());
    if (job->fileShort) throw FileSystemError("The file changed while it was being uploaded.");
    if (!client || client->isClosed() || (job->failure && *job->failure == QNetworkReply::OperationCanceledError))
        transportFailure(QNetworkReply::OperationCanceledError);
    if (!job->status) {
        if (job->reused && !job->anyReplyByte) co_return std::nullopt;
        transportFailure(job->failure.value_or(QNetworkReply::RemoteHostClosedError));
    }
    if (job->keepConnection && job->connection)
        TlsPool::of(client)->park(client, job->poolKey, std::move(job->connection));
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


// A PUT made ready on the caller's thread: the file opened and checked, the
// request line and headers written, the peer worked out. Not yet started.
std::shared_ptr<Job> preparePut(const QNetworkRequest& request, const QString& path, qint64 start, qint64 end) {
    auto job = std::make_shared<Job>();
    job->file.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (job->file.fd < 0 || ::fstat(job->file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw FileSystemError("The file could not be opened.", path.toStdString());
    if (st.st_size < end) throw FileSystemError("The file changed while it was being uploaded.", path.toStdString());
    ::posix_fadvise(job->file.fd, start, end - start, POSIX_FADV_SEQUENTIAL);
    job->path = path;
    job->start = start;
    job->end = end;

    const QUrl url = request.url();
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) transportFailure(QNetworkReply::ProtocolUnknownError);
    try {
        job->target = tlsTargetOf(request);
    } catch (const MediaNetworkError& e) {
        transportFailure(e.code());
    }
    QByteArray head = "PUT " + job->target.pathAndQuery + " HTTP/1.1\r\nHost: " + job->target.hostHeader + "\r\n";
    const QByteArray contentType = request.header(QNetworkRequest::ContentTypeHeader).toString().toUtf8();
    if (!contentType.isEmpty()) {
        // Written into the request by hand: a value that could end its line never goes.
        if (!isMediaType(std::string_view(contentType.constData(), static_cast<std::size_t>(contentType.size()))))
            throw ArgumentError("The upload content type is not a media type.");
        head += "Content-Type: " + contentType + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(end - start) + "\r\n\r\n";
    job->head = std::move(head);
    job->poolKey = url.host(QUrl::FullyEncoded).toUtf8() + '\n' + QByteArray::number(job->target.port) + '\n' +
                   QByteArray::fromStdString(job->target.peerName);
    return job;
}

// The same part once more, on a connection of its own.
std::shared_ptr<Job> again(const Job& before) {
    auto job = std::make_shared<Job>();
    job->target = before.target;
    job->poolKey = before.poolKey;
    job->head = before.head;
    job->file.fd = ::fcntl(before.file.fd, F_DUPFD_CLOEXEC, 0);
    if (job->file.fd < 0) throw FileSystemError("The file could not be opened.", before.path.toStdString());
    job->path = before.path;
    job->start = before.start;
    job->end = before.end;
    return job;
}

QCoro::Task<int> sendPart(HttpClient* client, std::shared_ptr<State> state, std::shared_ptr<Job> job, bool started,
                          std::function<void(qint64 sent)> onSent) {
    qint64 reported = 0;
    std::function<void(qint64)> report = [&reported, &onSent](qint64 sent) {
        if (sent <= reported) return;  // never backwards across attempts
        reported = sent;
        if (onSent) onSent(sent);
    };
    for (;;) {
        if (!started) {
            if (client->isClosed()) transportFailure(QNetworkReply::OperationCanceledError);
            job->connection = TlsPool::of(client)->take(client, job->poolKey);
            job->reused = job->connection != nullptr;
            start(job, state);
        }
        auto task = exchange(client, job, report);
        const std::optional<int> status = co_await std::move(task);
        if (status) co_return *status;
        // Only a reused connection ends without a status: once more on a fresh one.
        job = again(*job);
        started = false;
    }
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
    auto sending = sendPart(client, nullptr, preparePut(request, path, start, end), false, std::move(onSent));
    co_return co_await std::move(sending);
}

PartSequence::PartSequence(HttpClient* client) : client_(client), state_(std::make_shared<State>()) {}

PartSequence::~PartSequence() {
    std::lock_guard lock(state_->mutex);
    if (state_->next) state_->next->cancel = true;
    if (state_->running) state_->running->cancel = true;
    state_->next.reset();
}

void PartSequence::prepareNext(const QNetworkRequest& request, const QString& path, qint64 start, qint64 end) {
    std::shared_ptr<Job> job;
    try {
        job = preparePut(request, path, start, end);
    } catch (const std::exception&) {
        return;  // `put` of this range reports it
    }
    std::lock_guard lock(state_->mutex);
    if (state_->next) state_->next->cancel = true;
    state_->next = std::move(job);
}

QCoro::Task<int> PartSequence::put(QNetworkRequest request, QString path, qint64 start, qint64 end,
                                   std::function<void(qint64 sent)> onSent) {
    HttpClient* client = client_.data();
    if (!client || client->isClosed()) transportFailure(QNetworkReply::OperationCanceledError);
    std::shared_ptr<Job> job;
    bool started = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running && state_->running->path == path && state_->running->start == start &&
            state_->running->end == end) {
            job = std::move(state_->running);  // the sender started it after the part before
            started = true;
        } else if (state_->next && state_->next->path == path && state_->next->start == start &&
                   state_->next->end == end) {
            state_->next.reset();  // never started: sent below as any part
        }
    }
    if (!job) job = preparePut(request, path, start, end);
    auto sending = sendPart(client, state_, std::move(job), started, std::move(onSent));
    co_return co_await std::move(sending);
}

}  // namespace kavro
