#pragma once
// The HTTP clients of the linked-folder reader. Each image request and each
// download runs on a client of its own, so that one can be closed (which
// aborts its requests) without touching the others; the folder listing runs
// on the backend's client, which sign-out closes.
#include <QByteArray>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QNetworkReply>
#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

#include "kavro_common/config.h"

namespace kavro {

class MegaHttpClient {
public:
    virtual ~MegaHttpClient() = default;
    // The manager to send through; raises a transport error once closed.
    virtual QNetworkAccessManager& network() = 0;
    // Replies that close() must abort.
    virtual void track(QNetworkReply* reply) = 0;
    virtual void close() = 0;
};

// A client with a manager of its own; close() aborts every reply it made.
class OwnedMegaHttpClient : public MegaHttpClient {
public:
    OwnedMegaHttpClient();
    ~OwnedMegaHttpClient() override;
    QNetworkAccessManager& network() override;
    void track(QNetworkReply*) override {}  // its replies are the manager's children
    void close() override;

private:
    QPointer<QNetworkAccessManager> manager_;  // gone with the application at the latest
    bool closed_ = false;
};

using MegaClientFactory = std::function<std::shared_ptr<MegaHttpClient>()>;

// POSTs `body` to `address` (an approved host, routed like every media
// request) and reads the whole reply under `maximumBytes` and `timeout`.
// Returns the status and body; transport failures raise MediaNetworkError,
// the time-out a TimeoutError. The reply is read into `into` (its content
// dropped) where its room suffices, so that a buffer can serve one listing
// after another.
struct MegaReply {
    int status = 0;
    QByteArray body;  // with room for kMegaReplyPadding bytes behind it when its length was announced
};
inline constexpr qsizetype kMegaReplyPadding = 64;
QCoro::Task<MegaReply> megaPost(MegaHttpClient& client, QUrl address, QByteArray body, QByteArray contentType,
                                qint64 maximumBytes, std::chrono::milliseconds timeout, KavroConfig config,
                                QByteArray into = {});

}  // namespace kavro
