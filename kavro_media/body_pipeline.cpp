/*
 * Cuts an incoming byte stream into pieces, queues them for detached threads and recycles the
 * buffers. write() fills current_ and moves it to full_ once its end is reached; work() pops it,
 * consumes it outside the lock and puts the buffer in free_. startWorkers() has to run, because
 * done() completes only when the last worker leaves.
 */
#include "kavro_media/body_pipeline.h"

#include <algorithm>
#include <pthread.h>
#include <thread>

namespace kavro {

BodyPipeline::BodyPipeline(std::shared_ptr<BodySink> sink, std::size_t buffered, std::function<void()> resumeReader,
                           std::function<void()> stopReader)
    : sink_(std::move(sink)), resumeReader_(std::move(resumeReader)), stopReader_(std::move(stopReader)) {
    // One buffer more than there are workers lets the loop fill a piece while each worker holds
    // one: with 4 workers the count is at least 5, however small `buffered` is.
    buffers_ = std::max<std::size_t>(buffered / kBodyPieceBytes, static_cast<std::size_t>(workers()) + 1);
    done_.start();
}

void BodyPipeline::startWorkers() {
    // Set to the full count before any thread starts, so a worker that leaves early cannot reach
    // zero while others are still to come. Each detached thread holds a shared_ptr that keeps the
    // pipeline alive.
    running_ = workers();
    for (int i = 0; i < workers(); ++i)
        std::thread([self = shared_from_this()] {
            pthread_setname_np(pthread_self(), "kavro-body");
            self->work();
        }).detach();
}

BodyPipeline::Take BodyPipeline::write(const char* data, std::size_t size) {
    std::unique_lock lock(mutex_);
    if (stopping()) return Take::refuse;
    // Checked before any byte is copied, so after a pause the caller still owns the whole block
    // and must offer it again. With 5 buffers allowed, 3 allocated and 1 free, up to 3 new pieces
    // may be opened.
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
        const std::size_t take = std::min<std::size_t>(size, static_cast<std::size_t>(currentEnd_ - offset_));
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

void BodyPipeline::readerEnded(std::optional<QNetworkReply::NetworkError> failure) {
    {
        std::lock_guard lock(mutex_);
        // The short last piece is queued under the same lock that sets readerDone_, so an empty
        // queue with readerDone_ set means nothing more will come.
        if (current_.buffer && current_.piece.size > 0 && !stopping()) handCurrent();
        readerFailure_ = failure;
        readerDone_ = true;
    }
    changed_.notify_all();
}

void BodyPipeline::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

std::int64_t BodyPipeline::pieceEndAt(std::int64_t offset) const {
    // At least one byte, so the loops advance, and at most one buffer, so the copy fits.
    return std::clamp(sink_->pieceEnd(offset), offset + 1, offset + static_cast<std::int64_t>(kBodyPieceBytes));
}

// New buffers `size` more bytes would need.
std::size_t BodyPipeline::buffersNeeded(std::size_t size) const {
    std::size_t needed = 0;
    std::int64_t at = offset_;
    // Without an open piece the end equals the position, so the first byte already counts a
    // buffer.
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

void BodyPipeline::handCurrent() {
    full_.push_back(std::move(current_));
    current_ = {};
}

void BodyPipeline::work() {
    for (;;) {
        Piece piece;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !full_.empty() || readerDone_ || stopping(); });
            // After readerDone_ the queue is still drained; when stopping, queued pieces are
            // dropped.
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
        // Both callbacks run without mutex_, which is not recursive, so they may call back into
        // the pipeline.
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

// The last worker out finishes the sink after a whole body, then tells the caller.
void BodyPipeline::leave() {
    bool finish = false;
    {
        std::lock_guard lock(mutex_);
        if (--running_ > 0) return;
        // Running out of workers is not enough: a failed or stopped body must not be finished as
        // if whole.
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

}  // namespace kavro
