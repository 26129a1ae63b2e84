#include "kavro_media/streaming_get.h"

#include <QPromise>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "kavro_common/coro.h"
#include "kavro_media/media_http.h"
#include "kavro_media/transfer_loop.h"
#include "kavro_media/transfer_target.h"

namespace kavro {
namespace {

using Error = QNetworkReply::NetworkError;

// Every head of the reply together, interim ones included.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr int kTickMs = 50;  // how often the caller looks at progress and cancellation

std::string trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// 1*DIGIT, as HTTP writes it, small enough for any file.
std::optional<std::int64_t> contentLength(const std::string& text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The buffers between the network and the sink's workers. The loop thread
// fills pieces; workers consume them and hand the buffers back. When none is
// free the loop pauses the transfer until a worker returns one, so TCP holds
// the sender back and memory stays flat whatever the size.
class Pipeline : public std::enable_shared_from_this<Pipeline> {
public:
    enum class Take { all, pause, refuse };

    Pipeline(std::shared_ptr<BodySink> sink, std::size_t buffered, std::function<void()> resumeReader,
             std::function<void()> stopReader)
        : sink_(std::move(sink)), resumeReader_(std::move(resumeReader)), stopReader_(std::move(stopReader)) {
        // Every worker can hold a piece while the reader fills the next.
        buffers_ = std::max<std::size_t>(buffered / kBodyPieceBytes, static_cast<std::size_t>(workers()) + 1);
        done_.start();
    }

    void startWorkers() {
        running_ = workers();
        for (int i = 0; i < workers(); ++i)
            std::thread([self = shared_from_this()] {
                pthread_setname_np(pthread_self(), "kavro-body");
                self->work();
            }).detach();
    }

    // Loop thread: takes all `size` bytes, or none and asks for a pause.
    Take write(const char* data, std::size_t size) {
        std::unique_lock lock(mutex_);
        if (stopping()) return Take::refuse;
        if (buffersNeeded(size) > free_.size() + (buffers_ - allocated_)) {
            readerWaiting_ = true;
            return Take::pause;
        }
        int handed = 0;
        while (size > 0) {
            if (!current_.buffer) {
                if (!free_.empty()) {
                    current_.buffer = std::move(free_.back());
                    free_.pop_back();
                } else {
                    ++allocated_;
                    current_.buffer.reset(new char[kBodyPieceBytes]);
                }
                current_.piece = {offset_, current_.buffer.get(), 0};
                currentEnd_ = pieceEndAt(offset_);
            }
            const std::size_t take =
                std::min<std::size_t>(size, static_cast<std::size_t>(currentEnd_ - offset_));
            std::copy_n(data, take, current_.buffer.get() + current_.piece.size);
            current_.piece.size += take;
            offset_ += static_cast<std::int64_t>(take);
            data += take;
            size -= take;
            if (offset_ == currentEnd_) {
                handCurrent();
                ++handed;
            }
        }
        lock.unlock();
        // Workers wake for whole pieces only, not for every read.
        if (handed == 1) changed_.notify_one();
        else if (handed > 1) changed_.notify_all();
        return Take::all;
    }

    // Loop thread: the body ended, whole or not. What arrived before a
    // break still goes to the sink (a resumable download keeps it).
    void readerEnded(std::optional<Error> failure) {
        {
            std::lock_guard lock(mutex_);
            if (current_.buffer && current_.piece.size > 0 && !stopping()) handCurrent();
            readerFailure_ = failure;
            readerDone_ = true;
        }
        changed_.notify_all();
    }

    // Any thread: workers stop at their next piece, the sink is not finished.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

    QFuture<void> done() { return done_.future(); }
    std::int64_t consumed() const { return consumed_.load(); }
    // Read once `done` has finished.
    std::exception_ptr sinkError() const { return sinkError_; }
    std::int64_t length() const { return offset_; }

private:
    struct Piece {
        std::unique_ptr<char[]> buffer;
        BodyPiece piece;
    };

    int workers() const { return std::max(1, sink_->workers()); }
    bool stopping() const { return stopped_ || sinkError_ != nullptr; }

    std::int64_t pieceEndAt(std::int64_t offset) const {
        return std::clamp(sink_->pieceEnd(offset), offset + 1, offset + static_cast<std::int64_t>(kBodyPieceBytes));
    }

    // New buffers `size` more bytes would need.
    std::size_t buffersNeeded(std::size_t size) const {
        std::size_t needed = 0;
        std::int64_t at = offset_;
        std::int64_t end = current_.buffer ? currentEnd_ : at;
        for (std::size_t left = size; left > 0;) {
            if (at == end) {
                ++needed;
                end = pieceEndAt(at);
            }
            const std::size_t take = std::min<std::size_t>(left, static_cast<std::size_t>(end - at));
            at += static_cast<std::int64_t>(take);
            left -= take;
        }
        return needed;
    }

    void handCurrent() {
        full_.push_back(std::move(current_));
        current_ = {};
    }

    void work() {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !full_.empty() || readerDone_ || stopping(); });
                if (stopping() || full_.empty()) break;
                piece = std::move(full_.front());
                full_.pop_front();
            }
            bool failed = false;
            try {
                sink_->consume(piece.piece);
                consumed_.fetch_add(static_cast<std::int64_t>(piece.piece.size));
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!sinkError_) sinkError_ = std::current_exception();
                failed = true;
            }
            if (failed) stopReader_();
            bool wake = false;
            {
                std::lock_guard lock(mutex_);
                free_.push_back(std::move(piece.buffer));
                wake = std::exchange(readerWaiting_, false);
            }
            if (wake) resumeReader_();
        }
        leave();
    }

    // The last worker out finishes the sink after a whole body, then tells
    // the caller.
    void leave() {
        bool finish = false;
        {
            std::lock_guard lock(mutex_);
            if (--running_ > 0) return;
            finish = readerDone_ && !readerFailure_ && !stopping();
        }
        if (finish) {
            try {
                sink_->finish();
            } catch (...) {
                sinkError_ = std::current_exception();
            }
        }
        done_.finish();
    }

    const std::shared_ptr<BodySink> sink_;
    const std::function<void()> resumeReader_;
    const std::function<void()> stopReader_;
    std::size_t buffers_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t allocated_ = 0;
    std::vector<std::unique_ptr<char[]>> free_;
    std::deque<Piece> full_;
    Piece current_;
    std::int64_t currentEnd_ = 0;
    std::int64_t offset_ = 0;
    bool readerWaiting_ = false;
    bool readerDone_ = false;
    std::optional<Error> readerFailure_;
    bool stopped_ = false;
    std::exception_ptr sinkError_;
    int running_ = 0;
    std::atomic<std::int64_t> consumed_{0};
    QPromise<void> done_;
};

std::vector<std::string> headerLines(const QList<QPair<QByteArray, QByteArray>>& headers) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers) {
        // The host is fixed by the checked address alone.
        if (name.compare("Host", Qt::CaseInsensitive) == 0) continue;
        lines.push_back((name + ": " + value).toStdString());
    }
    // libcurl's own additions that no storage host needs.
    lines.emplace_back("Accept:");
    return lines;
}

}  // namespace

struct StreamingGet::Job : LoopTransfer {
    Job(const TransferTarget& target, const std::vector<std::string>& headers) : LoopTransfer(target, headers) {
        curl_easy_setopt(easy(), CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy(), CURLOPT_HEADERFUNCTION, &Job::headerCallback);
        curl_easy_setopt(easy(), CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy(), CURLOPT_WRITEFUNCTION, &Job::writeCallback);
        curl_easy_setopt(easy(), CURLOPT_WRITEDATA, this);
        headReady.start();
    }

    // Any thread.
    void cancel() {
        std::shared_ptr<Pipeline> body;
        {
            std::lock_guard lock(mutex);
            cancelled = true;
            body = pipeline;
        }
        if (body) body->stop();
        stopTransfer(std::static_pointer_cast<LoopTransfer>(shared_from_this()), QNetworkReply::OperationCanceledError);
    }

    static std::size_t headerCallback(char* data, std::size_t, std::size_t size, void* self) {
        return static_cast<Job*>(self)->onHeader(std::string_view(data, size));
    }
    static std::size_t writeCallback(char* data, std::size_t, std::size_t size, void* self) {
        return static_cast<Job*>(self)->onWrite(data, size);
    }

    // Loop thread.
    std::size_t onHeader(std::string_view line) {
        headBytes += line.size();
        if (headBytes > kMaxHeadBytes) return refuseHead();
        std::lock_guard lock(mutex);
        if (headDone) return line.size();  // trailers after a chunked body
        if (line.starts_with("HTTP/")) {
            // libcurl has checked the status line; its code is all we keep.
            reading = {};
            const auto space = line.find(' ');
            if (space != std::string_view::npos) reading.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
            return line.size();
        }
        const std::string text = trimmed(line);
        if (text.empty()) {
            if (reading.status < 200) return line.size();  // an interim reply: the final one follows
            if (!acceptable(reading)) return refuseHead();
            head = std::move(reading);
            headDone = true;
            headArrived();
            headReady.finish();
            return line.size();
        }
        const auto colon = text.find(':');
        if (colon == std::string::npos || colon == 0) return line.size();
        reading.headers.append({QByteArray::fromStdString(trimmed(text.substr(0, colon))),
                                QByteArray::fromStdString(trimmed(text.substr(colon + 1)))});
        return line.size();
    }

    std::size_t refuseHead() {
        refuse(QNetworkReply::ProtocolFailure);
        return 0;
    }

    // Framing libcurl would take that we do not: lengths that are not one
    // plain number, or codings other than chunked (none was asked for).
    static bool acceptable(const ResponseHead& read) {
        std::optional<std::int64_t> length;
        for (const auto& [name, value] : read.headers) {
            if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                const auto parsed = contentLength(value.toStdString());
                if (!parsed || (length && *length != *parsed)) return false;
                length = parsed;
            } else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
                for (const QByteArray& coding : value.split(',')) {
                    if (lowered(trimmed(coding.toStdString())) != "chunked") return false;
                }
            }
        }
        return true;
    }

    std::size_t onWrite(char* data, std::size_t size) {
        std::shared_ptr<Pipeline> body;
        {
            std::lock_guard lock(mutex);
            body = pipeline;
            if (!body) {
                // The caller has not asked for the body yet.
                waitingForBody = true;
                pausedByUs();
                return CURL_WRITEFUNC_PAUSE;
            }
        }
        switch (body->write(data, size)) {
        case Pipeline::Take::all:
            return size;
        case Pipeline::Take::pause:
            pausedByUs();
            return CURL_WRITEFUNC_PAUSE;
        case Pipeline::Take::refuse:
            break;
        }
        refuse(QNetworkReply::OperationCanceledError);
        return 0;
    }

    void ended(std::optional<Error> why) override {
        std::shared_ptr<Pipeline> body;
        {
            std::lock_guard lock(mutex);
            over = true;
            failure = why;
            if (!headDone) headReady.finish();
            body = pipeline;
        }
        if (body) body->readerEnded(why);
    }

    // The caller's thread: attaches the body's pipeline.
    std::shared_ptr<Pipeline> attach(std::shared_ptr<BodySink> sink, std::size_t buffered) {
        auto self = std::static_pointer_cast<LoopTransfer>(shared_from_this());
        std::weak_ptr<LoopTransfer> weak = self;
        auto body = std::make_shared<Pipeline>(
            std::move(sink), buffered,
            [weak] {
                if (auto t = weak.lock()) resumeTransfer(t);
            },
            [weak] {
                if (auto t = weak.lock()) stopTransfer(t, QNetworkReply::OperationCanceledError);
            });
        bool resume = false;
        std::optional<std::optional<Error>> endedWith;
        {
            std::lock_guard lock(mutex);
            pipeline = body;
            resume = waitingForBody;
            if (over) endedWith = failure;
        }
        body->startWorkers();
        if (endedWith) body->readerEnded(*endedWith);
        else if (resume) resumeTransfer(self);
        return body;
    }

    std::mutex mutex;
    // Loop thread only.
    std::size_t headBytes = 0;
    ResponseHead reading;
    // Guarded by `mutex`.
    ResponseHead head;
    bool headDone = false;
    bool waitingForBody = false;
    bool over = false;
    bool cancelled = false;
    std::optional<Error> failure;
    std::shared_ptr<Pipeline> pipeline;
    QPromise<void> headReady;
};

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
    : job_(std::make_shared<Job>(transferTargetOf(request), headerLines(headers))), cancelled_(std::move(cancelled)) {}

StreamingGet::~StreamingGet() {
    bool running = false;
    {
        std::lock_guard lock(job_->mutex);
        running = !job_->over;
    }
    if (running) job_->cancel();
}

QCoro::Task<ResponseHead> StreamingGet::head() {
    const std::shared_ptr<Job> job = job_;
    startTransfer(job);
    const std::function<bool()> cancelled = cancelled_;
    const std::function<void()> tick = [job, cancelled] {
        if (cancelled && cancelled()) job->cancel();
    };
    // Named before it is awaited: GCC 12 destroys temporaries of a co_await
    // expression twice.
    auto waiting = waitWithTicks(job->headReady.future(), std::chrono::milliseconds(kTickMs), tick);
    co_await std::move(waiting);
    std::lock_guard lock(job->mutex);
    if (job->cancelled) throw MediaNetworkError(QNetworkReply::OperationCanceledError);
    if (!job->headDone) throw MediaNetworkError(job->failure.value_or(QNetworkReply::UnknownNetworkError));
    co_return job->head;
}

QCoro::Task<std::int64_t> StreamingGet::body(std::shared_ptr<BodySink> sink, std::size_t buffered,
                                             std::function<void(std::int64_t)> progress) {
    const std::shared_ptr<Job> job = job_;
    const std::shared_ptr<Pipeline> pipeline = job->attach(std::move(sink), buffered);
    const std::function<bool()> cancelled = cancelled_;
    std::exception_ptr callbackFailure;
    std::int64_t reported = -1;
    const std::function<void()> tick = [&] {
        if (cancelled && cancelled()) job->cancel();
        const std::int64_t consumed = pipeline->consumed();
        if (!progress || callbackFailure || consumed == reported) return;
        reported = consumed;
        try {
            progress(consumed);
        } catch (...) {
            // Passed on once the sink's workers have ended.
            callbackFailure = std::current_exception();
            job->cancel();
        }
    };
    auto waiting = waitWithTicks(pipeline->done(), std::chrono::milliseconds(kTickMs), tick);
    co_await std::move(waiting);
    tick();
    if (callbackFailure) std::rethrow_exception(callbackFailure);
    if (pipeline->sinkError()) std::rethrow_exception(pipeline->sinkError());
    std::lock_guard lock(job->mutex);
    if (job->cancelled) throw MediaNetworkError(QNetworkReply::OperationCanceledError);
    if (job->failure) throw MediaNetworkError(*job->failure);
    co_return pipeline->length();
}

}  // namespace kavro
