#pragma once
// One HTTP/1.1 PUT whose body is a byte range of a file, sent over a TLS
// connection of our own (kavro_media/tls_connection.h) kept alive in the
// client's pool between requests. Qt's network access manager hands upload
// data to its HTTP thread in 16 KiB round trips, which caps a large upload
// far below what the link carries; here the file range is read in large
// chunks and written straight into the socket by a sender thread with a
// bounded amount in flight, so memory stays flat whatever the size.
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QCoroTask>
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

namespace kavro {

class HttpClient;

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

// The parts of one upload, sent strictly one after another. The part after
// the one in flight can be made ready ahead: the sender thread starts it on
// the same connection the moment the part that ends where it begins is
// answered with a 2xx status, without a round trip through the caller's
// thread. It is sent in no other case.
class PartSequence {
public:
    explicit PartSequence(HttpClient* client);
    // A part made ready and not yet sent never goes; one still running stops.
    ~PartSequence();
    PartSequence(const PartSequence&) = delete;
    PartSequence& operator=(const PartSequence&) = delete;

    // Makes bytes [start, end) of `path` ready to follow the part that ends
    // at `start`, replacing any part made ready before. Anything wrong with
    // it is left for `put` of the same range to report.
    void prepareNext(const QNetworkRequest& request, const QString& path, qint64 start, qint64 end);
    // As streamingPut; takes over the part made ready for this range when
    // the sender has started it.
    QCoro::Task<int> put(QNetworkRequest request, QString path, qint64 start, qint64 end,
                         std::function<void(qint64 sent)> onSent);

    struct State;

private:
    QPointer<HttpClient> client_;
    std::shared_ptr<State> state_;
};

}  // namespace kavro
