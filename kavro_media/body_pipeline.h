#pragma once
// The buffers between a large download's network reads and its sink's
// workers. The loop thread fills pieces; workers consume them and hand the
// buffers back. When none is free the loop pauses the transfer until a
// worker returns one, so TCP holds the sender back and memory stays flat
// whatever the size.
#include <QFuture>
#include <QNetworkReply>
#include <QPromise>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kavro_media/streaming_get.h"

namespace kavro {

class BodyPipeline : public std::enable_shared_from_this<BodyPipeline> {
public:
    enum class Take { all, pause, refuse };

    // At most `buffered` bytes (and never fewer buffers than the sink's
    // workers and one more) between the reader and the workers.
    // `resumeReader` lets a paused reader go on; `stopReader` ends the
    // transfer after a sink failure. Both are called from worker threads.
    BodyPipeline(std::shared_ptr<BodySink> sink, std::size_t buffered, std::function<void()> resumeReader,
                 std::function<void()> stopReader);

    void startWorkers();
    // Loop thread: takes all `size` bytes, or none and asks for a pause.
    Take write(const char* data, std::size_t size);
    // Loop thread: the body ended, whole or not. What arrived before a
    // break still goes to the sink (a resumable download keeps it).
    void readerEnded(std::optional<QNetworkReply::NetworkError> failure);
    // Any thread: workers stop at their next piece, the sink is not finished.
    void stop();

    // Finished when the last worker has left (after finishing the sink when
    // the body arrived whole).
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
    std::int64_t pieceEndAt(std::int64_t offset) const;
    std::size_t buffersNeeded(std::size_t size) const;
    void handCurrent();
    void work();
    void leave();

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
    std::optional<QNetworkReply::NetworkError> readerFailure_;
    bool stopped_ = false;
    std::exception_ptr sinkError_;
    int running_ = 0;
    std::atomic<std::int64_t> consumed_{0};
    QPromise<void> done_;
};

}  // namespace kavro
