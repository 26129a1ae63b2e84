#pragma once
// Reading a QNetworkReply from a coroutine: an owner that aborts an unfinished
// reply, an awaitable that wakes when bytes, the end or the reply's
// destruction arrive, and the test for errors that only restate an HTTP status.
#include <QCoreApplication>
#include <QNetworkReply>
#include <QPointer>
#include <array>
#include <coroutine>
#include <memory>

namespace kavro {

struct AbortAndDeleteLater {
    void operator()(QNetworkReply* reply) const {
        if (!reply) return;
        if (!reply->isFinished()) reply->abort();
        reply->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, AbortAndDeleteLater>;

// Resumes when the reply has bytes to read, has finished or is gone. The
// coroutine resumes from the event loop, never inside the reply's own signal
// emission, so that aborting or dropping the reply there is safe.
class ReplyActivity {
public:
    explicit ReplyActivity(QNetworkReply* reply) : reply_(reply) {}
    // Moved only before it suspends, while it holds no connections.
    ReplyActivity(ReplyActivity&& other) noexcept : reply_(other.reply_) {}
    ReplyActivity& operator=(ReplyActivity&&) = delete;
    ~ReplyActivity() {
        disconnectAll();
        if (pending_) *pending_ = false;  // the frame is going away: never resume it
    }

    bool await_ready() const { return !reply_ || reply_->bytesAvailable() > 0 || reply_->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
        pending_ = std::make_shared<bool>(true);
        auto wake = [this, handle, pending = pending_] {
            disconnectAll();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [handle, pending] {
                    if (!*pending) return;
                    *pending = false;
                    handle.resume();
                },
                Qt::QueuedConnection);
        };
        QNetworkReply* reply = reply_.data();
        connections_ = {QObject::connect(reply, &QNetworkReply::readyRead, wake),
                        QObject::connect(reply, &QNetworkReply::finished, wake),
                        QObject::connect(reply, &QObject::destroyed, wake)};
    }
    void await_resume() const {}

private:
    void disconnectAll() {
        for (auto& c : connections_) QObject::disconnect(c);
    }

    QPointer<QNetworkReply> reply_;
    std::array<QMetaObject::Connection, 3> connections_;
    std::shared_ptr<bool> pending_;
};

// Errors that Qt derives from an HTTP status: the response itself arrived.
inline bool isHttpStatusError(QNetworkReply::NetworkError code) {
    const int c = static_cast<int>(code);
    return (c >= 201 && c <= 299) || (c >= 401 && c <= 499) || code == QNetworkReply::ProtocolInvalidOperationError;
}

}  // namespace kavro
