#include "kavro_media/mega_http.h"

#include <QPointer>
#include <QTimer>

#include "kavro_common/app_lifetime.h"
#include "kavro_common/errors.h"
#include "kavro_media/media_http.h"
#include "kavro_media/media_route.h"
#include "kavro_media/reply_activity.h"

namespace kavro {

OwnedMegaHttpClient::OwnedMegaHttpClient() : manager_(new QNetworkAccessManager) {
    deleteWithApplication(manager_);
}

OwnedMegaHttpClient::~OwnedMegaHttpClient() {
    close();
    delete manager_.data();
}

QNetworkAccessManager& OwnedMegaHttpClient::network() {
    if (closed_ || !manager_) throw MediaNetworkError(QNetworkReply::OperationCanceledError);
    return *manager_;
}

void OwnedMegaHttpClient::close() {
    closed_ = true;
    if (!manager_) return;
    for (QNetworkReply* reply : manager_->findChildren<QNetworkReply*>())
        if (!reply->isFinished()) reply->abort();
}

QCoro::Task<MegaReply> megaPost(MegaHttpClient& client, QUrl address, QByteArray body, QByteArray contentType,
                                qint64 maximumBytes, std::chrono::milliseconds timeout, KavroConfig config) {
    QNetworkRequest request = routedMediaRequest(address, config);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    ReplyPtr reply(client.network().post(request, body));
    client.track(reply.get());
    reply->setReadBufferSize(256 * 1024);

    // The whole reply within `timeout`: the timer aborts it.
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, reply.get(), [&timedOut, r = reply.get()] {
        timedOut = true;
        r->abort();
    });
    timer.start(timeout);

    QPointer<QNetworkReply> alive(reply.get());
    MegaReply out;
    for (;;) {
        co_await ReplyActivity(reply.get());
        if (!alive) {
            (void)reply.release();  // deleted by its manager
            throw MediaNetworkError(QNetworkReply::OperationCanceledError);
        }
        while (reply->bytesAvailable() > 0) {
            if (out.body.size() + reply->bytesAvailable() > maximumBytes) {
                reply->abort();
                throw FormatError(kMediaResponseTooLarge);
            }
            out.body += reply->readAll();
        }
        if (reply->isFinished()) break;
    }
    if (timedOut) throw TimeoutError("The photo service did not answer in time.");
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (!status.isValid() || (error != QNetworkReply::NoError && !isHttpStatusError(error)))
        throw MediaNetworkError(error == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError : error);
    out.status = status.toInt();
    co_return out;
}

}  // namespace kavro
