/*
 * Answers image requests from memory, from a load already running, or from a new one. A request is
 * vetted, looked up among the kept images, then joined to the pending load of its key or made to
 * start one. The detached load reads or fetches, decodes on a worker, stores the picture and last
 * wakes its waiters. The recency list owns the entries, while the hash holds iterators into it, so
 * both change together with the byte count. A generation number keeps loads begun before an
 * eviction from storing afterwards.
 */
#include "kavro_uploader/ui/images/image_cache.h"

#include <QCoreApplication>
#include <QFuture>
#include <QNetworkAccessManager>
#include <QtConcurrent>
#include <QCoroFuture>
#include <QCoroSignal>

#include "kavro_common/app_lifetime.h"
#include "kavro_common/coro.h"
#include "kavro_media/media_http.h"
#include "kavro_media/proxy_guard.h"
#include "kavro_uploader/backend.h"

namespace kavro::ui {
ImageCache::ImageCache(qint64 byteBudget, QObject* parent) : QObject(parent), byteBudget_(byteBudget) {}

ImageCache::~ImageCache() = default;

ImageCache& ImageCache::instance() {
    // The application owns the cache as its child. The QPointer turns null once that child is
    // deleted, so no dangling pointer is followed here.
    static QPointer<ImageCache> cache;
    if (!cache) cache = new ImageCache(kDefaultByteBudget, QCoreApplication::instance());
    return *cache;
}

// The box is part of the key, so one picture kept at two sizes makes two entries: a thumbnail's
// key starts with "420x1260c ", a preview's with "2048x2048f ".
QString ImageCache::keyFor(const QUrl& address, ImageBox box) {
    return QStringLiteral("%1x%2%3 ").arg(box.width).arg(box.height).arg(box.cropToHeight ? 'c' : 'f') +
           address.toString(QUrl::FullyEncoded);
}

QCoro::Task<std::optional<QImage>> ImageCache::load(QUrl address, ImageBox box, std::optional<QString> previewFolder) {
    const std::optional<QUrl> allowed = CreatorBackend::showableImageUrl(address, previewFolder);
    if (!allowed || box.width < 1 || box.height < 1) co_return std::nullopt;
    if (std::optional<QImage> hit = cached(*allowed, box)) co_return hit;
    const QString key = keyFor(*allowed, box);
    // This copy keeps the pending object alive across the wait, even when evictAll drops it from
    // the hash or the cache itself goes.
    std::shared_ptr<detail::PendingImage> pending = pending_.value(key);
    if (!pending) {
        pending = std::make_shared<detail::PendingImage>();
        pending_.insert(key, pending);
        ++loadsStarted_;
        startDetached(run(*allowed, box, key, pending), QStringLiteral("Image load"));
    }
    // A load that has already finished will not emit again, so waiting without this test could
    // last forever.
    if (!pending->done) co_await qCoro(pending.get(), &detail::PendingImage::finished);
    std::optional<QImage> result = pending->result;
    co_return result;
}

std::optional<QImage> ImageCache::cached(const QUrl& address, ImageBox box) {
    const auto found = index_.constFind(keyFor(address, box));
    if (found == index_.cend()) return std::nullopt;
    // splice only relinks the node, so the iterators held in the index stay valid.
    entries_.splice(entries_.begin(), entries_, *found);
    return (*found)->image;
}

QCoro::Task<void> ImageCache::run(QUrl address, ImageBox box, QString key,
                                  std::shared_ptr<detail::PendingImage> pending) {
    // The cache may be deleted during any co_await below. Members are touched afterwards only
    // through this pointer.
    QPointer<ImageCache> self(this);
    const quint64 generation = generation_;
    std::optional<QImage> image;
    try {
        if (address.isLocalFile()) {
            QFuture<std::optional<QImage>> work =
                QtConcurrent::run(readAndDecodeInBox, address.toLocalFile(), kMaximumSourceBytes, box);
            image = co_await work;
        } else {
            const std::optional<QByteArray> bytes = co_await fetch(address);
            if (self && bytes) {
                QFuture<std::optional<QImage>> work = QtConcurrent::run(decodeImageInBox, *bytes, box);
                image = co_await work;
            }
        }
    } catch (...) {
        image.reset();  // a failed load shows as no image; nothing is reported
    }
    if (self) {
        // After evictAll a newer load may be pending under the same key, and that one must stay
        // registered.
        if (self->pending_.value(key) == pending) self->pending_.remove(key);
        if (image && generation == self->generation_) self->store(key, address, *image);
    }
    // Reached on success, failure and deletion of the cache alike, since the waiters resume only
    // on this signal. It comes after the store, so a waiter that asks again can find the image
    // kept.
    pending->finish(std::move(image));
}

QCoro::Task<std::optional<QByteArray>> ImageCache::fetch(QUrl address) {
    const MediaResponse response = co_await boundedMediaRequest(network(), address, kMaximumSourceBytes);
    if (response.statusCode != 200) co_return std::nullopt;
    co_return response.body;
}

void ImageCache::store(const QString& key, const QUrl& address, const QImage& image) {
    if (const auto old = index_.constFind(key); old != index_.cend()) {
        bytesUsed_ -= (*old)->bytes;
        entries_.erase(*old);
        index_.remove(key);
    }
    // Decoded size, not file size: a full 420 × 1260 thumbnail at 4 bytes a pixel takes 2,116,800
    // bytes, so 47 of them fit in the default budget.
    const qint64 bytes = image.sizeInBytes();
    if (bytes > byteBudget_) return;  // shown to its callers, never kept
    entries_.push_front(Entry{key, image, bytes});
    index_.insert(key, entries_.begin());
    bytesUsed_ += bytes;
    trimTo(byteBudget_);
    emit imageReady(address);
}

void ImageCache::trimTo(qint64 budget) {
    // Drops from the least recently used end. An image just stored sits at the front and fits the
    // budget alone, so it survives its own trim.
    while (bytesUsed_ > budget && !entries_.empty()) {
        bytesUsed_ -= entries_.back().bytes;
        index_.remove(entries_.back().key);
        entries_.pop_back();
    }
}

void ImageCache::evictAll() {
    ++generation_;
    entries_.clear();
    index_.clear();
    // Running loads hold their own reference and still answer their waiters. Forgetting them here
    // makes the next request start a new load.
    pending_.clear();
    bytesUsed_ = 0;
}

QNetworkAccessManager& ImageCache::network() {
    if (!network_) {
        network_ = new QNetworkAccessManager(this);
        guardProxyCredentials(*network_);
        // The cache is the application's child and would take its manager
        // down only after the application, whose TLS layer the manager's
        // closing sockets still call into.
        deleteWithApplication(network_);
    }
    return *network_;
}

}  // namespace kavro::ui
