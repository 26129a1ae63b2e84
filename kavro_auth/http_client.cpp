/*
 * Sends HTTP requests as coroutines and turns connection failures into TransportError with a
 * sentence for the user. HTTP error statuses are returned as ordinary responses. Each reply is
 * tracked while it runs, and replies marked as transfers are tracked a second time, so
 * stopTransfers() can abort those alone while close() aborts everything. Both set their flag
 * before aborting, because send() reads the flags when it resumes to report a cancellation.
 */
#include "kavro_auth/http_client.h"

#include <QCoroNetworkReply>

#include <utility>

#include "kavro_common/app_lifetime.h"
#include "kavro_media/proxy_guard.h"

namespace kavro {

std::string transportErrorMessage(QNetworkReply::NetworkError code) {
    // Proxy failures have their own wording; the switch handles only codes for which this returns
    // null.
    if (const char* proxy = proxyFailureSentence(code)) return proxy;
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return "Kavro Haven could not reach its service. Check the internet connection and try again.";
    case QNetworkReply::RemoteHostClosedError:
        return "The connection to the service was interrupted. Try again.";
    case QNetworkReply::TimeoutError:
        return "The connection to the service timed out. Try again.";
    case QNetworkReply::OperationCanceledError:
        return "The request was cancelled.";
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return "A secure connection to the service could not be established.";
    default:
        return "The connection to the service failed. Try again.";
    }
}

namespace {

// A failure of the connection itself (the network or a proxy), or a reply
// that broke the protocol, as opposed to an HTTP status Qt also reports.
bool isConnectionFailure(QNetworkReply::NetworkError code) {
    // Qt numbers network and proxy errors below ContentAccessDenied and HTTP status errors from
    // there on. HostNotFoundError (3) counts as a connection failure, ContentNotFoundError (203)
    // does not.
    return (code > QNetworkReply::NoError && code < QNetworkReply::ContentAccessDenied) ||
           code == QNetworkReply::ProtocolFailure;
}

}  // namespace

QByteArray HttpResponse::header(const QByteArray& name) const {
    // The name is matched without regard to case and the first match wins. A missing header gives
    // a null QByteArray.
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

HttpClient::HttpClient(QObject* parent) : QObject(parent), manager_(new QNetworkAccessManager(this)) {
    // Redirects are not followed; a 3xx status reaches the caller as a response.
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    guardProxyCredentials(*manager_);
    deleteWithApplication(manager_);
}

HttpClient::~HttpClient() { close(); }

QNetworkAccessManager* HttpClient::network() {
    if (closed_ || !manager_)
        throw TransportError("The connection to the service was closed.", QNetworkReply::OperationCanceledError);
    return manager_;
}

void HttpClient::track(QNetworkReply* reply) {
    if (closed_) {
        reply->abort();
        return;
    }
    inFlight_.insert(reply);
    // A reply can be deleted without finishing, so both signals remove it. After destruction the
    // pointer serves only as a key.
    connect(reply, &QObject::destroyed, this, [this, reply] { inFlight_.remove(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { inFlight_.remove(reply); });
}


void HttpClient::close() {
    closed_ = true;
    // abort() emits finished at once, and that handler edits inFlight_, so the loop runs over a
    // copy.
    const auto replies = inFlight_;
    inFlight_.clear();
    for (QNetworkReply* reply : replies) reply->abort();
    stopTransfers();
}

void HttpClient::stopTransfers() {
    // Only the first call has an effect, so transfersStopped is emitted at most once, also when
    // close() follows.
    if (std::exchange(transfersStopped_, true)) return;
    const auto replies = std::exchange(forTransfers_, {});
    for (QNetworkReply* reply : replies) reply->abort();
    emit transfersStopped();
}

QCoro::Task<HttpResponse> HttpClient::send(QNetworkRequest request, QByteArray verb, QByteArray body, qint64 maxBody,
                                           bool forTransfer) {
    // Set on the request as well, because its own attribute would override the manager's policy.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkAccessManager* manager = network();
    // network() refuses only a closed client. After stopTransfers() ordinary requests still go
    // out, but new transfers are turned away here.
    if (forTransfer && transfersStopped_)
        throw TransportError(transportErrorMessage(QNetworkReply::OperationCanceledError),
                             QNetworkReply::OperationCanceledError);
    // The reply may be deleted while the coroutine waits; the QPointer then becomes null instead
    // of dangling.
    QPointer<QNetworkReply> reply = manager->sendCustomRequest(request, verb, body);
    track(reply);
    if (forTransfer && reply) {
        forTransfers_.insert(reply);
        const auto forget = [this, r = reply.data()] { forTransfers_.remove(r); };
        connect(reply, &QObject::destroyed, this, forget);
        connect(reply, &QNetworkReply::finished, this, forget);
    }
    QByteArray received;
    bool tooLarge = false;
    // Read as data arrives so that an oversized reply is cut off early.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [r = reply.data(), &received, &tooLarge, maxBody] {
        received += r->readAll();
        // A body of exactly maxBody bytes is accepted; one byte more aborts the reply.
        if (received.size() > maxBody) {
            tooLarge = true;
            r->abort();
        }
    });
    co_await static_cast<QNetworkReply*>(reply.data());
    if (!reply) throw TransportError("The connection to the service was closed.", QNetworkReply::OperationCanceledError);
    // Deletion is deferred because the coroutine may be resuming inside one of the reply's own
    // signals. From here on every way out releases the reply.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply.data(),
                                                                  [](QNetworkReply* r) { r->deleteLater(); });
    QObject::disconnect(reply, &QNetworkReply::readyRead, nullptr, nullptr);
    // Tested before the error code, since our own abort would otherwise be reported as a cancelled
    // request.
    if (tooLarge) throw TransportError("The service's reply was too large.");
    // Fetches bytes that arrived after the last readyRead, so the limit has to be checked again.
    received += reply->readAll();
    if (received.size() > maxBody) throw TransportError("The service's reply was too large.");
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Without a status no HTTP answer arrived. An abort by close() or stopTransfers() is reported
    // as cancelled, whatever error Qt recorded.
    if (!status.isValid()) {
        const bool cancelled = closed_ || (forTransfer && transfersStopped_);
        const auto code = cancelled ? QNetworkReply::OperationCanceledError : replyError(*reply);
        throw TransportError(transportErrorMessage(code), code);
    }
    // A status, then a body that did not arrive whole: the connection failed.
    if (const auto code = closed_ ? QNetworkReply::OperationCanceledError : replyError(*reply); isConnectionFailure(code))
        throw TransportError(transportErrorMessage(code), code, status.toInt());
    HttpResponse response;
    response.status = status.toInt();
    response.body = std::move(received);
    response.headers = reply->rawHeaderPairs();
    co_return response;
}

}  // namespace kavro
