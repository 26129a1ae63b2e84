#pragma once
// One large HTTP/1.1 GET on the loop of large transfers (transfer_loop.h),
// its body handed in pieces to a sink whose work (decrypting, hashing,
// writing) runs on worker threads of its own. Between the network and the
// sink's workers lies a bounded pool of buffers: when the workers fall
// behind, the transfer pauses and TCP holds the sender back, so memory stays
// flat whatever the size.
//
// The caller's thread only waits: for the status and headers, then for the
// end of the body, looking at the progress and at its cancellation check on
// a short timer meanwhile. Nothing mutable is shared with it except atomics
// and what a finished worker leaves behind.
#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QCoroTask>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

struct ResponseHead {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    // The first header of that name (case-insensitive), or none.
    std::optional<QByteArray> header(const QByteArray& name) const;
};

// A piece of the body: `size` bytes that start `offset` bytes into it. The
// sink may change the bytes in place.
struct BodyPiece {
    std::int64_t offset = 0;
    char* data = nullptr;
    std::size_t size = 0;
};

// Where a body goes. Every method runs on a worker thread, never on the
// caller's; a failure is thrown (any exception type) and ends the transfer.
class BodySink {
public:
    virtual ~BodySink() = default;
    // How many pieces are worked on at once: 1 keeps them in order on one
    // worker; more hands them to that many workers in any order.
    virtual int workers() const { return 1; }
    // The end of the piece that starts at `offset` (pieces may follow the
    // sink's own boundaries); at most kBodyPieceBytes past `offset`. A piece
    // ends sooner only where the body ends.
    virtual std::int64_t pieceEnd(std::int64_t offset) const;
    virtual void consume(BodyPiece& piece) = 0;
    // Once, after the last piece of a body that arrived whole.
    virtual void finish() {}
};

inline constexpr std::size_t kBodyPieceBytes = 1 << 20;

class StreamingGet {
public:
    // `request` is a routed media request (media_route.h): its address, Host
    // header, peer name and CA list are used; `headers` go out as well.
    // `cancelled` is asked on the caller's thread while anything is waited for.
    StreamingGet(const QNetworkRequest& request, QList<QPair<QByteArray, QByteArray>> headers,
                 std::function<bool()> cancelled);
    // Ends a transfer still running without waiting for it.
    ~StreamingGet();
    // Ends the transfer now, from any thread, without waiting for the next
    // look at `cancelled`; what waits on it raises cancellation.
    void cancel();
    StreamingGet(const StreamingGet&) = delete;
    StreamingGet& operator=(const StreamingGet&) = delete;

    // Connects, sends the request and waits for the final status and headers.
    // Transport failures, time-outs, a head over 64 KiB (interim replies
    // included), transfer codings other than chunked and cancellation raise
    // MediaNetworkError.
    QCoro::Task<ResponseHead> head();

    // Streams the body into `sink` with at most `buffered` bytes between the
    // reader and the sink's workers, and returns the body's length once every
    // piece is consumed. `progress` gets the bytes consumed so far, on the
    // caller's thread. A sink failure passes on as it was thrown; a body that
    // breaks off or a cancellation raise MediaNetworkError. The sink is not
    // touched again once this returns or throws.
    QCoro::Task<std::int64_t> body(std::shared_ptr<BodySink> sink, std::size_t buffered,
                                   std::function<void(std::int64_t)> progress);

    struct Job;

private:
    std::shared_ptr<Job> job_;
    std::function<bool()> cancelled_;
};

}  // namespace kavro
