#include "kavro_media/streaming_get.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavro_common/coro.h"
#include "kavro_media/media_http.h"
#include "kavro_media/tls_connection.h"

namespace kavro {
namespace {

constexpr qsizetype kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxLineBytes = 4096;
constexpr int kTickMs = 50;  // how often the caller looks at progress and cancellation
constexpr auto kWorkerPoll = std::chrono::milliseconds(100);

[[noreturn]] void protocolFailure() { throw TlsFailure{QNetworkReply::ProtocolFailure}; }

// Readers of large bodies: a transfer never waits behind image work in the
// global pool. Each running download holds one thread.
QThreadPool& transferThreads() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(16);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

enum class Framing { Length, Chunked, UntilClose };

// The body's bytes as they come off the connection, whatever the framing.
class BodyReader {
public:
    BodyReader(TlsConnection& connection, const std::atomic<bool>& cancel, std::string pending, Framing framing,
               std::int64_t length)
        : c_(connection), cancel_(cancel), pending_(std::move(pending)), framing_(framing), remaining_(length) {}

    // Up to `want` bytes, at least one; 0 at the body's end. A body that breaks
    // off raises RemoteHostClosedError, a malformed one ProtocolFailure.
    std::size_t read(char* out, std::size_t want) {
        switch (framing_) {
        case Framing::Length: {
            if (remaining_ == 0) return 0;
            const std::size_t n = raw(out, static_cast<std::size_t>(std::min<std::int64_t>(remaining_, want)));
            if (n == 0) throw TlsFailure{QNetworkReply::RemoteHostClosedError};
            remaining_ -= static_cast<std::int64_t>(n);
            return n;
        }
        case Framing::UntilClose:
            return raw(out, want);
        case Framing::Chunked:
            return chunked(out, want);
        }
        return 0;
    }

private:
    std::size_t raw(char* out, std::size_t want) {
        if (at_ < pending_.size()) {
            const std::size_t n = std::min(want, pending_.size() - at_);
            std::copy_n(pending_.data() + at_, n, out);
            at_ += n;
            return n;
        }
        return c_.readSome(out, want, cancel_);
    }

    std::string line() {
        std::string text;
        for (;;) {
            if (at_ == pending_.size()) {
                pending_.resize(16 * 1024);
                at_ = 0;
                const std::size_t n = c_.readSome(pending_.data(), pending_.size(), cancel_);
                pending_.resize(n);
                if (n == 0) throw TlsFailure{QNetworkReply::RemoteHostClosedError};
            }
            const char ch = pending_[at_++];
            if (ch == '\n') break;
            text.push_back(ch);
            if (text.size() > kMaxLineBytes) protocolFailure();
        }
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
    }

    std::size_t chunked(char* out, std::size_t want) {
        while (!done_) {
            if (remaining_ > 0) {
                const std::size_t n = raw(out, static_cast<std::size_t>(std::min<std::int64_t>(remaining_, want)));
                if (n == 0) throw TlsFailure{QNetworkReply::RemoteHostClosedError};
                remaining_ -= static_cast<std::int64_t>(n);
                if (remaining_ == 0 && !line().empty()) protocolFailure();  // the CRLF after the data
                return n;
            }
            const std::string sizeLine = line();
            const std::string digits = sizeLine.substr(0, sizeLine.find(';'));
            std::int64_t size = 0;
            std::size_t used = 0;
            for (char ch : digits) {
                if (ch == ' ' || ch == '\t') break;
                const int v = ch >= '0' && ch <= '9' ? ch - '0'
                              : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                              : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                       : -1;
                if (v < 0 || ++used > 15) protocolFailure();
                size = size * 16 + v;
            }
            if (used == 0) protocolFailure();
            if (size == 0) {
                while (!line().empty()) {}  // trailers, ignored
                done_ = true;
                break;
            }
            remaining_ = size;
        }
        return 0;
    }

    TlsConnection& c_;
    const std::atomic<bool>& cancel_;
    std::string pending_;
    std::size_t at_ = 0;
    Framing framing_;
    std::int64_t remaining_;
    bool done_ = false;
};

}  // namespace

struct StreamingGet::Job {
    // Set up on the caller's thread before any worker runs.
    TlsTarget target;
    QByteArray request;
    std::atomic<bool> cancel{false};

    // Left by the head job for the body job (a future's end orders them).
    std::unique_ptr<TlsConnection> connection;
    std::string pending;  // body bytes read together with the head
    Framing framing = Framing::UntilClose;
    std::int64_t length = 0;
    ResponseHead head;

    // Read by the caller while the body runs.
    std::atomic<std::int64_t> consumed{0};

    // Results, read once the job's future has finished.
    std::optional<QNetworkReply::NetworkError> failure;
    std::exception_ptr sinkError;
    std::int64_t bodyLength = 0;
};

namespace {

using Job = StreamingGet::Job;

// Parses the status line and headers; false while they are incomplete.
bool parseHead(Job& job, std::string& buffer) {
    ReplyHead read;
    switch (readReplyHead(QByteArrayView(buffer.data(), static_cast<qsizetype>(buffer.size())), kMaxHeadBytes, &read)) {
    case HeadRead::incomplete:
        return false;
    case HeadRead::malformed:
        protocolFailure();
    case HeadRead::complete:
        break;
    }
    if (read.codedOtherThanChunked) protocolFailure();  // no other coding was asked for
    if (read.status == 204 || read.status == 304) {
        job.framing = Framing::Length;
        job.length = 0;
    } else if (read.transferCoded) {
        job.framing = Framing::Chunked;
    } else if (read.contentLength) {
        job.framing = Framing::Length;
        job.length = *read.contentLength;
    } else {
        job.framing = Framing::UntilClose;
    }
    job.head.status = read.status;
    job.head.headers = std::move(read.headers);
    job.pending = buffer.substr(static_cast<std::size_t>(read.size));
    return true;
}

void runHead(Job& job) {
    blockSigpipeOnThisThread();
    try {
        std::unique_ptr<TlsConnection> connection = TlsConnection::open(job.target, job.cancel);
        // Large reads: several records per system call.
        SSL_set_read_ahead(connection->ssl(), 1);
        connection->writeAll(job.request.constData(), static_cast<std::size_t>(job.request.size()), job.cancel);
        std::string buffer;
        char piece[16 * 1024];
        for (;;) {
            const std::size_t n = connection->readSome(piece, sizeof piece, job.cancel);
            if (n == 0) throw TlsFailure{QNetworkReply::RemoteHostClosedError};
            buffer.append(piece, n);
            if (parseHead(job, buffer)) break;
        }
        job.connection = std::move(connection);
    } catch (const TlsFailure& failure) {
        job.failure = failure.code;
    } catch (const std::bad_alloc&) {
        job.failure = QNetworkReply::UnknownNetworkError;
    }
}

// The reader, the sink's workers and the pool of buffers between them.
class Pipeline {
public:
    Pipeline(Job& job, std::shared_ptr<BodySink> sink, std::size_t buffered)
        : job_(job), sink_(std::move(sink)) {
        // Every worker can hold a piece while the reader fills the next.
        buffers_ = std::max<std::size_t>(buffered / kBodyPieceBytes, static_cast<std::size_t>(workers()) + 1);
    }

    void run() {
        try {
            for (int i = 0; i < workers(); ++i) threads_.emplace_back([this] { work(); });
            read();
        } catch (const TlsFailure& failure) {
            std::lock_guard lock(mutex_);
            if (!job_.failure) job_.failure = failure.code;
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!job_.failure) job_.failure = QNetworkReply::UnknownNetworkError;
        }
        {
            std::lock_guard lock(mutex_);
            readerDone_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_) t.join();
        if (job_.failure || job_.sinkError) return;
        try {
            sink_->finish();
        } catch (...) {
            job_.sinkError = std::current_exception();
        }
    }

private:
    struct Piece {
        std::unique_ptr<char[]> buffer;
        BodyPiece piece;
    };

    int workers() const { return std::max(1, sink_->workers()); }
    bool stopping() const { return job_.cancel.load() || job_.sinkError != nullptr; }

    std::unique_ptr<char[]> takeBuffer() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopping()) throw TlsFailure{QNetworkReply::OperationCanceledError};
            if (!free_.empty()) {
                std::unique_ptr<char[]> buffer = std::move(free_.back());
                free_.pop_back();
                return buffer;
            }
            if (allocated_ < buffers_) {
                ++allocated_;
                lock.unlock();
                return std::unique_ptr<char[]>(new char[kBodyPieceBytes]);
            }
            changed_.wait_for(lock, kWorkerPoll);
        }
    }

    void hand(Piece piece) {
        {
            std::lock_guard lock(mutex_);
            full_.push_back(std::move(piece));
        }
        changed_.notify_all();
    }

    void read() {
        BodyReader body(*job_.connection, job_.cancel, std::move(job_.pending), job_.framing, job_.length);
        std::int64_t offset = 0;
        for (bool ended = false; !ended;) {
            Piece next{takeBuffer(), {}};
            const std::int64_t end = sink_->pieceEnd(offset);
            const std::size_t want = static_cast<std::size_t>(
                std::clamp<std::int64_t>(end - offset, 1, static_cast<std::int64_t>(kBodyPieceBytes)));
            std::size_t filled = 0;
            try {
                while (filled < want) {
                    const std::size_t n = body.read(next.buffer.get() + filled, want - filled);
                    if (n == 0) {
                        ended = true;
                        break;
                    }
                    filled += n;
                }
            } catch (const TlsFailure& failure) {
                // What arrived before the break still goes to the sink (a
                // resumable download keeps it), unless the transfer is being
                // stopped anyway.
                if (filled > 0 && failure.code != QNetworkReply::OperationCanceledError) {
                    next.piece = {offset, next.buffer.get(), filled};
                    hand(std::move(next));
                }
                throw;
            }
            if (filled == 0) break;
            next.piece = {offset, next.buffer.get(), filled};
            offset += static_cast<std::int64_t>(filled);
            hand(std::move(next));
        }
        job_.bodyLength = offset;
    }

    void work() {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !full_.empty() || readerDone_ || stopping(); });
                if (stopping() || full_.empty()) return;
                piece = std::move(full_.front());
                full_.pop_front();
            }
            try {
                sink_->consume(piece.piece);
                job_.consumed.fetch_add(static_cast<std::int64_t>(piece.piece.size));
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!job_.sinkError) job_.sinkError = std::current_exception();
                job_.cancel = true;  // the reader stops at its next wait
            }
            {
                std::lock_guard lock(mutex_);
                free_.push_back(std::move(piece.buffer));
            }
            changed_.notify_all();
        }
    }

    Job& job_;
    std::shared_ptr<BodySink> sink_;
    std::size_t buffers_ = 0;
    std::size_t allocated_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> full_;
    std::vector<std::unique_ptr<char[]>> free_;
    bool readerDone_ = false;
    std::vector<std::thread> threads_;
};

void runBody(Job& job, std::shared_ptr<BodySink> sink, std::size_t buffered) {
    blockSigpipeOnThisThread();
    Pipeline pipeline(job, std::move(sink), buffered);
    pipeline.run();
    job.connection.reset();  // one transfer per connection
}

}  // namespace

std::optional<QByteArray> ResponseHead::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
}

std::int64_t BodySink::pieceEnd(std::int64_t offset) const {
    return offset + static_cast<std::int64_t>(kBodyPieceBytes);
}

StreamingGet::StreamingGet(const QNetworkRequest& request, QList<QPair<QByteArray, QByteArray>> headers,
                           std::function<bool()> cancelled)
    : job_(std::make_shared<Job>()), cancelled_(std::move(cancelled)) {
    job_->target = tlsTargetOf(request);
    QByteArray head = "GET " + job_->target.pathAndQuery + " HTTP/1.1\r\nHost: " + job_->target.hostHeader + "\r\n";
    for (const auto& [name, value] : headers) {
        // Names and values the caller built; a line break would end the header.
        if (name.contains('\r') || name.contains('\n') || value.contains('\r') || value.contains('\n') ||
            name.compare("Host", Qt::CaseInsensitive) == 0)
            continue;
        head += name + ": " + value + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    job_->request = std::move(head);
}

StreamingGet::~StreamingGet() { job_->cancel = true; }

QCoro::Task<ResponseHead> StreamingGet::head() {
    const std::shared_ptr<Job> job = job_;
    Job* raw = job.get();
    const QFuture<void> done = QtConcurrent::run(&transferThreads(), [job] { runHead(*job); });
    const std::function<bool()> cancelled = cancelled_;
    const std::function<void()> tick = [raw, cancelled] {
        if (cancelled && cancelled()) raw->cancel = true;
    };
    // Named before it is awaited: GCC 12 destroys temporaries of a co_await
    // expression twice.
    auto waiting = waitWithTicks(done, std::chrono::milliseconds(kTickMs), tick);
    co_await std::move(waiting);
    if (job->cancel.load()) throw MediaNetworkError(QNetworkReply::OperationCanceledError);
    if (job->failure) throw MediaNetworkError(*job->failure);
    co_return job->head;
}

QCoro::Task<std::int64_t> StreamingGet::body(std::shared_ptr<BodySink> sink, std::size_t buffered,
                                             std::function<void(std::int64_t)> progress) {
    const std::shared_ptr<Job> job = job_;
    if (!job->connection) throw MediaNetworkError(QNetworkReply::UnknownNetworkError);
    const QFuture<void> done =
        QtConcurrent::run(&transferThreads(), [job, sink, buffered] { runBody(*job, sink, buffered); });
    const std::function<bool()> cancelled = cancelled_;
    std::exception_ptr callbackFailure;
    std::int64_t reported = -1;
    const std::function<void()> tick = [&] {
        if (cancelled && cancelled()) job->cancel = true;
        const std::int64_t consumed = job->consumed.load();
        if (!progress || callbackFailure || consumed == reported) return;
        reported = consumed;
        try {
            progress(consumed);
        } catch (...) {
            // Passed on once every thread of the transfer has ended.
            callbackFailure = std::current_exception();
            job->cancel = true;
        }
    };
    auto waiting = waitWithTicks(done, std::chrono::milliseconds(kTickMs), tick);
    co_await std::move(waiting);
    tick();
    if (callbackFailure) std::rethrow_exception(callbackFailure);
    if (job->sinkError) std::rethrow_exception(job->sinkError);
    if (job->failure) throw MediaNetworkError(*job->failure);
    co_return job->bodyLength;
}

}  // namespace kavro
