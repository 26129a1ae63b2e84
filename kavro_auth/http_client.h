#pragma once
// The HTTP client of one backend client instance: a QNetworkAccessManager that
// never follows redirects, reads replies under a byte limit, and can be closed
// (which aborts what is in flight and refuses new requests). Transport
// failures become our own texts: Qt's errorString() names the URL, which may
// carry keys or signed addresses.
#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QCoroTask>

#include <utility>

#include "kavro_common/errors.h"

namespace kavro {

// A request that did not produce a whole HTTP reply (no connection, TLS
// failure, aborted, client closed, or a body cut off after its status). Its
// text is a user-facing sentence of ours and never contains the address.
class TransportError : public KavroError {
public:
    explicit TransportError(const std::string& message, QNetworkReply::NetworkError code = QNetworkReply::UnknownNetworkError,
                            int status = 0)
        : KavroError(message, message), code_(code), status_(status) {}
    QNetworkReply::NetworkError code() const noexcept { return code_; }
    // The status of a reply whose body then broke off; 0 when none arrived.
    int status() const noexcept { return status_; }

private:
    QNetworkReply::NetworkError code_;
    int status_;
};

// Our sentence for a Qt network error (never Qt's own string).
std::string transportErrorMessage(QNetworkReply::NetworkError code);

struct HttpResponse {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray header(const QByteArray& name) const;  // case-insensitive, empty when absent
};

class HttpClient : public QObject {
    Q_OBJECT
public:
    explicit HttpClient(QObject* parent = nullptr);
    ~HttpClient() override;

    static constexpr qint64 kDefaultMaxBody = 16 * 1024 * 1024;

    // Sends one request and reads the whole reply. Any HTTP status is a reply
    // (the caller judges it); a body above `maxBody` fails with a transport
    // error. Redirects are returned, not followed. A request a large
    // transfer waits on (`forTransfer`) is cancelled as the transfers stop.
    QCoro::Task<HttpResponse> send(QNetworkRequest request, QByteArray verb, QByteArray body = {},
                                   qint64 maxBody = kDefaultMaxBody, bool forTransfer = false);

    // For streaming users (uploads, downloads): the manager and the tracking
    // that lets close() abort their replies. Fails when closed.
    QNetworkAccessManager* network();
    void track(QNetworkReply* reply);

    // Aborts every tracked reply and stops the transfers; later requests fail
    // with a transport error.
    void close();

    // Ends the large transfers that run beside this client's own requests
    // (uploads and downloads, which do not run on Qt's network) and the
    // requests they wait on, and keeps new ones from starting, while its
    // other requests still go: a sign-out ends them at once and still tells
    // the service.
    void stopTransfers();
    bool areTransfersStopped() const { return transfersStopped_; }

signals:
    // Once, at the first stopTransfers() or close(): large transfers end on it.
    void transfersStopped();

private:
    QPointer<QNetworkAccessManager> manager_;  // gone with the application at the latest
    QSet<QNetworkReply*> inFlight_;
    QSet<QNetworkReply*> forTransfers_;
    bool closed_ = false;
    bool transfersStopped_ = false;
};

}  // namespace kavro
