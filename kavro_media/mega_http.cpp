/*
 * Posts a request through a Qt network manager and gathers the reply in memory under a byte cap
 * and a time limit. megaPost borrows the manager from the client, then alternates between waiting
 * for reply activity and draining what has arrived, and sorts the outcome into time-out, transport
 * failure or HTTP answer. Closing the owned client aborts the manager's unfinished replies, which
 * wakes a waiting megaPost with an error.
 */
#include "kavro_media/mega_http.h"

#include <QPointer>
#include <QTimer>
#include <QCoroTimer>

#include <algorithm>

#include "kavro_common/app_lifetime.h"
#include "kavro_common/errors.h"
#include "kavro_media/media_http.h"
#include "kavro_media/media_route.h"
#include "kavro_media/proxy_guard.h"
#include "kavro_media/reply_activity.h"

namespace kavro {
namespace {
// After this much the read loop hands control back, so a large reply cannot starve timers and
// other coroutines on the same thread.
constexpr qint64 kMegaReadPerTurn = 4 * 1024 * 1024;
}  // namespace

OwnedMegaHttpClient::OwnedMegaHttpClient() : manager_(new QNetworkAccessManager) {
    guardProxyCredentials(*manager_);
    deleteWithApplication(manager_);
}

OwnedMegaHttpClient::~OwnedMegaHttpClient() {
    // Aborting comes first, while the replies still exist. If the application has already deleted
    // the manager, the QPointer is null and both steps do nothing.
    close();
    delete manager_.data();
}

QNetworkAccessManager& OwnedMegaHttpClient::network() {
    if (closed_ || !manager_) throw MediaNetworkError(QNetworkReply::OperationCanceledError);
    return *manager_;
}

void OwnedMegaHttpClient::close() {
    // Set before the aborts: abort() emits finished at once, and code run by it that asks for
    // network() must get the error, not a manager to send through.
    closed_ = true;
    if (!manager_) return;
    for (QNetworkReply* reply : manager_->findChildren<QNetworkReply*>())
        if (!reply->isFinished()) reply->abort();
}

QCoro::Task<MegaReply> megaPost(MegaHttpClient& client, QUrl address, QByteArray body, QByteArray contentType,
                                qint64 maximumBytes, std::chrono::milliseconds timeout, KavroConfig config,
                                QByteArray into) {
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
        // Set before abort(), which makes the reply finish with a cancellation error; the flag is
        // what tells a time-out from a closed client later.
        timedOut = true;
        r->abort();
    });
    timer.start(timeout);

    // The manager owns the reply too and may be deleted while this coroutine is suspended. Without
    // this check ReplyPtr would delete the reply a second time.
    QPointer<QNetworkReply> alive(reply.get());
    MegaReply out;
    out.body = std::move(into);
    out.body.truncate(0);  // keeps its room
    bool sized = false;
    bool buffered = false;  // bytes left behind at the last turn's end
    for (;;) {
        if (buffered) {
            // A fast host refills the reply as quickly as it is read: the
            // event loop has its turn between a few megabytes.
            auto turn = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await std::move(turn);
        } else {
            co_await ReplyActivity(reply.get());
        }
        if (!alive) {
            (void)reply.release();  // deleted by its manager
            throw MediaNetworkError(QNetworkReply::OperationCanceledError);
        }
        if (!sized && reply->bytesAvailable() > 0) {
            // A listing may be tens of megabytes: read into room made once
            // for the length the reply announces, with kMegaReplyPadding
            // more for the parser, which reads ahead of a document's end.
            sized = true;
            bool known = false;
            const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
            if (known && length > 0 && length <= maximumBytes) out.body.reserve(length + kMegaReplyPadding);
        }
        qint64 readNow = 0;
        while (reply->bytesAvailable() > 0 && readNow < kMegaReadPerTurn) {
            const qint64 available = std::min(reply->bytesAvailable(), kMegaReadPerTurn - readNow);
            // Tested before the buffer grows: with a cap of 100 bytes, 90 read and 20 waiting, 110
            // exceeds it and none of the 20 is copied.
            if (out.body.size() + available > maximumBytes) {
                reply->abort();
                throw FormatError(kMediaResponseTooLarge);
            }
            const qsizetype at = out.body.size();
            out.body.resize(at + available);
            const qint64 got = reply->read(out.body.data() + at, available);
            // Cuts the body back to what was really read; a failed read returns -1 and adds
            // nothing.
            out.body.resize(at + std::max<qint64>(got, 0));
            if (got <= 0) break;
            readNow += got;
        }
        buffered = reply->bytesAvailable() > 0;
        // A finished reply can still hold unread bytes, so the loop ends when both conditions are
        // met.
        if (!buffered && reply->isFinished()) break;
    }
    if (timedOut) throw TimeoutError("The photo service did not answer in time.");
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = replyError(*reply);
    // Qt reports statuses such as 404 as errors as well. Those are answers and go back to the
    // caller with their body; a reply without a status is a transport failure even when Qt names
    // no error.
    if (!status.isValid() || (error != QNetworkReply::NoError && !isHttpStatusError(error)))
        throw MediaNetworkError(error == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError : error);
    out.status = status.toInt();
    co_return out;
}

}  // namespace kavro
