#pragma once
// The application's one image cache. Every picture a screen shows from an
// address (thumbnails, previews, the account photo) is loaded here:
//   - network addresses only when `checkedMediaUri` approves them, fetched
//     with the bounded media request (no redirects, capped body);
//   - `file:` addresses only for regular files directly inside the preview
//     folder the caller names (the client's own, `CreatorBackend::previewDirectory`);
//     anything else is refused before any request or read.
// Bytes are decoded on a worker by the bounded decoders and cut and scaled
// into an `ImageBox`, so what is kept never grows with the source. Decoded
// images are kept under a byte budget, least recently used dropped first.
// Concurrent requests for the same address and box share one load; failures
// are not remembered, so a later request tries again.
//
// Lives on the UI thread. `ImageCache::instance()` is the application's
// cache; `evictAll()` empties it (sign-out and sharing changes call it).
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QCoroTask>
#include <list>
#include <memory>
#include <optional>

#include "kavro_uploader/ui/images/image_decode.h"

class QNetworkAccessManager;

namespace kavro::ui {

namespace detail {
class PendingImage;
}

class ImageCache : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kDefaultByteBudget = 96LL * 1024 * 1024;
    // The largest encoded file or response read for one image.
    static constexpr qint64 kMaximumSourceBytes = 160LL * 1024 * 1024;

    explicit ImageCache(qint64 byteBudget = kDefaultByteBudget, QObject* parent = nullptr);
    ~ImageCache() override;

    // The application's cache, created on first use on the UI thread.
    static ImageCache& instance();

    // The image at `address` within `box`, from memory or loaded now; none
    // when the address is not allowed, the request fails or the bytes do not
    // decode. Never raises. Callers check that they still exist afterwards.
    QCoro::Task<std::optional<QImage>> load(QUrl address, ImageBox box, std::optional<QString> previewFolder = {});

    // The kept image, without loading; marks it recently used.
    std::optional<QImage> cached(const QUrl& address, ImageBox box);

    // Drops every kept image. Loads already running still answer their
    // callers but keep nothing; later requests load afresh.
    void evictAll();

    qint64 byteBudget() const { return byteBudget_; }
    qint64 bytesUsed() const { return bytesUsed_; }
    int imageCount() const { return static_cast<int>(entries_.size()); }
    // Loads started since creation (requests that reached the network or disk).
    int loadsStarted() const { return loadsStarted_; }

signals:
    // An image was stored; views showing that address may repaint.
    void imageReady(const QUrl& address);

private:
    struct Entry {
        QString key;
        QImage image;
        qint64 bytes = 0;
    };
    static QString keyFor(const QUrl& address, ImageBox box);
    QCoro::Task<void> run(QUrl address, ImageBox box, QString key, std::shared_ptr<detail::PendingImage> pending);
    QCoro::Task<std::optional<QByteArray>> fetch(QUrl address);
    void store(const QString& key, const QUrl& address, const QImage& image);
    void trimTo(qint64 budget);
    QNetworkAccessManager& network();

    qint64 byteBudget_;
    qint64 bytesUsed_ = 0;
    int loadsStarted_ = 0;
    quint64 generation_ = 0;
    std::list<Entry> entries_;  // most recently used first
    QHash<QString, std::list<Entry>::iterator> index_;
    QHash<QString, std::shared_ptr<detail::PendingImage>> pending_;
    QPointer<QNetworkAccessManager> network_;  // gone with the application at the latest
};

namespace detail {

// One load in flight; every caller of the same image awaits it.
class PendingImage : public QObject {
    Q_OBJECT
public:
    void finish(std::optional<QImage> image) {
        result = std::move(image);
        done = true;
        emit finished();
    }
    std::optional<QImage> result;
    bool done = false;
signals:
    void finished();
};

}  // namespace detail

}  // namespace kavro::ui
