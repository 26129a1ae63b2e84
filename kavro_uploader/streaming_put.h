#pragma once
// One HTTP/1.1 PUT whose body is a byte range of a file, sent over a TLS
// connection kept alive in the client's pool between requests. Qt's network
// access manager hands upload data to its HTTP thread in 16 KiB round trips,
// which caps a large upload far below what the link carries; here the file
// range is read in large chunks and written straight into the socket with a
// bounded amount in flight, so memory stays flat whatever the size.
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QCoroTask>
#include <atomic>
#include <coroutine>
#include <functional>
#include <string_view>
#include <utility>

namespace kavro {

class HttpClient;

// Wakes the coroutine that drives a socket; any socket event fires it. A
// wake-up that comes while the coroutine runs is kept for its next wait.
class SocketWaker : public QObject {
public:
    void fire() {
        pending_ = true;
        if (auto handle = std::exchange(waiting_, nullptr)) handle.resume();
    }
    auto next() {
        struct Awaiter {
            SocketWaker* waker;
            bool await_ready() const noexcept { return std::exchange(waker->pending_, false); }
            void await_suspend(std::coroutine_handle<> handle) noexcept { waker->waiting_ = handle; }
            void await_resume() const noexcept { waker->pending_ = false; }
        };
        return Awaiter{this};
    }

private:
    std::coroutine_handle<> waiting_;
    bool pending_ = false;
};

// A media type as HTTP defines it: type "/" subtype, then parameters
// (`; name=token` or `; name="quoted"`), ASCII only and no control
// characters, so the value can never end the header line it is written on.
bool isMediaType(std::string_view text);

// TLS connections streamingPut has opened in this process (reuse shows here).
extern std::atomic<qint64> streamingPutConnections;

// Sends bytes [start, end) of `path` to `request`'s address (as built by
// routedMediaRequest: target, Host header, peer name and TLS configuration;
// its Content-Type header is sent). Returns the HTTP status; the reply body
// is read and dropped. `onSent` gets the body bytes that left this process.
// Fails with TransportError (our own text) when no complete reply arrives,
// also when `client` is closed meanwhile, and with FileSystemError when the
// file is shorter than the range. A reused connection that fails before any
// reply byte is replaced by a fresh one once (the server may have closed it
// while idle).
QCoro::Task<int> streamingPut(HttpClient* client, QNetworkRequest request, QString path, qint64 start, qint64 end,
                              std::function<void(qint64 sent)> onSent);

}  // namespace kavro
