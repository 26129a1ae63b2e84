/*
 * Runs one HTTP GET whose head and body the caller awaits separately while a loop thread receives
 * them. head() starts the transfer, and onHeader gathers and checks the header lines, then wakes
 * the caller through headReady. body() attaches a pipeline, and onWrite feeds it; body bytes that
 * arrive earlier leave the transfer paused. Job is the state both threads share, under `mutex`
 * except for what belongs to the loop thread. head() has to come before body(), since it alone
 * starts the transfer.
 */
#include "kavro_media/streaming_get.h"

#include <QPromise>

#include <mutex>
#include <string>
#include <vector>

#include "kavro_common/coro.h"
#include "kavro_media/body_pipeline.h"
#include "kavro_media/media_http.h"
#include "kavro_media/transfer_loop.h"
#include "kavro_media/transfer_target.h"

namespace kavro {
namespace {

using Error = QNetworkReply::NetworkError;

constexpr int kTickMs = 50;  // how often the caller looks at progress and cancellation

// 1*DIGIT, as HTTP writes it, small enough for any file.
std::optional<std::int64_t> contentLength(const QByteArray& text) {
    // 18 digits stay below the largest 64-bit value, about 9.2e18, so the loop below cannot
    // overflow.
    if (text.isEmpty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Builds the `Name: value` lines libcurl takes. The `Accept:` added last has nothing after its
// colon, which makes libcurl leave out its default header of that name.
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
        curl_easy_setopt(easy(), CURLOPT_WRITEFUNCTION, &Job::writeCallback);
        curl_easy_setopt(easy(), CURLOPT_WRITEDATA, this);
        headReady.start();
    }

    // Any thread.
    void cancel() {
        std::shared_ptr<BodyPipeline> body;
        {
            // `cancelled` is set before anything stops, so head() and body() report a cancellation
            // whatever failure the loop records. The pipeline is copied out because the stopping
            // below runs without the lock, which ended() takes too.
            std::lock_guard lock(mutex);
            cancelled = true;
            body = pipeline;
        }
        if (body) body->stop();
        stopTransfer(std::static_pointer_cast<LoopTransfer>(shared_from_this()), QNetworkReply::OperationCanceledError);
    }

    // libcurl hands back the CURLOPT_WRITEDATA pointer as `self`. The unnamed parameter is the
    // item size, fixed at 1, so the count after it is the length in bytes.
    static std::size_t writeCallback(char* data, std::size_t, std::size_t size, void* self) {
        return static_cast<Job*>(self)->onWrite(data, size);
    }

    // Loop thread.
    std::size_t onHeader(std::string_view line) override {
        if (!headLineWithinLimit(line.size())) return 0;
        std::lock_guard lock(mutex);
        if (headDone) return line.size();  // trailers after a chunked body
        // Each status line starts an empty head, so headers of an interim reply such as 100 never
        // mix with the final ones.
        if (line.starts_with("HTTP/")) {
            // libcurl has checked the status line; its code is all we keep.
            reading = {};
            reading.status = statusCodeOf(line);
            return line.size();
        }
        const QByteArray text = QByteArray(line.data(), static_cast<qsizetype>(line.size())).trimmed();
        if (text.isEmpty()) {
            if (reading.status < 200) return line.size();  // an interim reply: the final one follows
            if (!acceptable(reading)) {
                refuse(QNetworkReply::ProtocolFailure);
                return 0;
            }
            head = std::move(reading);
            headDone = true;
            headArrived();
            // The connection carries another request only once the caller
            // has taken this body: a reply it refuses ends the attempt, and
            // a host may keep that connection open and silent.
            keepConnection(false);
            // Comes after `head` and `headDone` are set, so the woken caller finds a complete head
            // once it gets the lock.
            headReady.finish();
            return line.size();
        }
        const qsizetype colon = text.indexOf(':');
        if (colon <= 0) return line.size();
        // Splits at the first colon only: `ETag: "a:b"` keeps "a:b" whole as its value.
        reading.headers.append({text.first(colon).trimmed(), text.sliced(colon + 1).trimmed()});
        return line.size();
    }

    // Framing libcurl would take that we do not: lengths that are not one
    // plain number, or codings other than chunked (none was asked for).
    static bool acceptable(const ResponseHead& read) {
        std::optional<std::int64_t> length;
        for (const auto& [name, value] : read.headers) {
            if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                const auto parsed = contentLength(value);
                // Repeated lengths pass if they agree: 10 and 10 do, 10 and 12 do not. A single
                // field reading `10, 10` fails in contentLength because of the comma.
                if (!parsed || (length && *length != *parsed)) return false;
                length = parsed;
            } else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
                for (const QByteArray& coding : value.split(',')) {
                    if (coding.trimmed().toLower() != "chunked") return false;
                }
            }
        }
        return true;
    }

    // A piece answered with a pause is not lost: libcurl keeps it and delivers it again after the
    // transfer resumes.
    std::size_t onWrite(char* data, std::size_t size) {
        if (!writing) {
            std::lock_guard lock(mutex);
            // Checking `pipeline` and setting `waitingForBody` under one lock means that attach()
            // either sees the pause and resumes, or has its pipeline found here. Apart, a pause
            // could go unnoticed and last forever.
            if (!pipeline) {
                // The caller has not asked for the body yet.
                waitingForBody = true;
                pausedByUs();
                return CURL_WRITEFUNC_PAUSE;
            }
            writing = pipeline;  // attached once: no lock for every later piece
            // Undoes what onHeader set. A reply without body bytes never gets here and keeps that
            // setting.
            keepConnection(true);
        }
        switch (writing->write(data, size)) {
        case BodyPipeline::Take::all:
            return size;
        case BodyPipeline::Take::pause:
            pausedByUs();
            return CURL_WRITEFUNC_PAUSE;
        case BodyPipeline::Take::refuse:
            break;
        }
        refuse(QNetworkReply::OperationCanceledError);
        return 0;
    }

    void ended(std::optional<Error> why) override {
        std::shared_ptr<BodyPipeline> body;
        {
            std::lock_guard lock(mutex);
            over = true;
            failure = why;
            // Without this a transfer that fails before its head is complete would leave head()
            // waiting forever. Once the head is done the promise has already been finished.
            if (!headDone) headReady.finish();
            body = pipeline;
        }
        if (body) body->readerEnded(why);
    }

    // The caller's thread: attaches the body's pipeline.
    std::shared_ptr<BodyPipeline> attach(std::shared_ptr<BodySink> sink, std::size_t buffered) {
        auto self = std::static_pointer_cast<LoopTransfer>(shared_from_this());
        // The job owns the pipeline, so callbacks holding the job strongly would form a cycle and
        // neither would be freed.
        std::weak_ptr<LoopTransfer> weak = self;
        auto body = std::make_shared<BodyPipeline>(
            std::move(sink), buffered,
            [weak] {
                if (auto t = weak.lock()) resumeTransfer(t);
            },
            [weak] {
                if (auto t = weak.lock()) stopTransfer(t, QNetworkReply::OperationCanceledError);
            });
        bool resume = false;
        // The outer optional says whether the transfer had already ended, the inner one with which
        // failure, none meaning success.
        std::optional<std::optional<Error>> endedWith;
        {
            std::lock_guard lock(mutex);
            pipeline = body;
            resume = waitingForBody;
            // ended() ran before there was a pipeline to tell, so its result is passed on below.
            // If it runs later, it finds the pipeline itself.
            if (over) endedWith = failure;
        }
        body->startWorkers();
        if (endedWith) body->readerEnded(*endedWith);
        else if (resume) resumeTransfer(self);
        return body;
    }

    std::mutex mutex;
    // Loop thread only.
    ResponseHead reading;
    std::shared_ptr<BodyPipeline> writing;
    // Guarded by `mutex`.
    ResponseHead head;
    bool headDone = false;
    bool waitingForBody = false;
    // Set by ended(); until then an empty `failure` says nothing about success.
    bool over = false;
    bool cancelled = false;
    std::optional<Error> failure;
    std::shared_ptr<BodyPipeline> pipeline;
    QPromise<void> headReady;
};

// When a header is repeated, the first one received is returned.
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
        // The lock is released before cancel(), which takes the same non-recursive mutex.
        std::lock_guard lock(job_->mutex);
        running = !job_->over;
    }
    if (running) job_->cancel();
}

void StreamingGet::cancel() { job_->cancel(); }

QCoro::Task<ResponseHead> StreamingGet::head() {
    // The frame keeps its own reference, so the job outlives this object if that is destroyed
    // during the wait.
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
    // Checked first, so a cancelled job throws even if its head arrived in full.
    if (job->cancelled) throw MediaNetworkError(QNetworkReply::OperationCanceledError);
    if (!job->headDone) throw MediaNetworkError(job->failure.value_or(QNetworkReply::UnknownNetworkError));
    co_return job->head;
}

QCoro::Task<std::int64_t> StreamingGet::body(std::shared_ptr<BodySink> sink, std::size_t buffered,
                                             std::function<void(std::int64_t)> progress) {
    const std::shared_ptr<Job> job = job_;
    const std::shared_ptr<BodyPipeline> pipeline = job->attach(std::move(sink), buffered);
    const std::function<bool()> cancelled = cancelled_;
    std::exception_ptr callbackFailure;
    // Starts below any real count, so that a count of 0 is reported too.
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
    // The wait can end between two ticks; this last call reports the final count.
    tick();
    // The most specific cause goes first. A throwing callback also cancels the job, and a refused
    // piece is recorded as a cancelled operation, so the checks further down would hide the real
    // error.
    if (callbackFailure) std::rethrow_exception(callbackFailure);
    if (pipeline->sinkError()) std::rethrow_exception(pipeline->sinkError());
    std::lock_guard lock(job->mutex);
    if (job->cancelled) throw MediaNetworkError(QNetworkReply::OperationCanceledError);
    if (job->failure) throw MediaNetworkError(*job->failure);
    co_return pipeline->length();
}

}  // namespace kavro
