#pragma once
// One HTTP/1.1 PUT whose body is a byte range of a file, run on the loop of
// large transfers (kavro_media/transfer_loop.h): libcurl reads the range in
// large chunks straight from the file and keeps the connection alive for the
// next request, so memory stays flat whatever the size.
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

// Connections the PUTs of this process have opened (reuse shows here).
extern std::atomic<qint64> streamingPutConnections;

// Sends bytes [start, end) of `path` to `request`'s address (as built by
// routedMediaRequest: target, Host header, peer name and TLS configuration;
// its Content-Type header is sent). Returns the HTTP status; the reply body
// is read and dropped. `onSent` gets the body bytes that left this process.
// Fails with TransportError (our own text) when no complete reply arrives,
// when a 2xx reply came before the whole range was sent (the store cannot
// have accepted bytes it never saw), and when `client` stops its transfers
// (or closes) meanwhile; with FileSystemError when the file is shorter than
// the range.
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
