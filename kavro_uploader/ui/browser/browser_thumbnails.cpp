/*
 * Loads file thumbnails on demand for painting, with a limit on how many run at once. image()
 * answers from what is at hand or queues the file, pump() starts queued loads while slots are
 * free, and load() fetches the address and the picture, then emits changed so that the item can be
 * drawn again. The per-file entry keeps a file from being queued or loaded twice at the same time.
 */
#include "kavro_uploader/ui/browser/browser_thumbnails.h"

#include <QPointer>

#include "kavro_common/coro.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/images/image_cache.h"

namespace kavro::ui {

BrowserThumbnails::BrowserThumbnails(std::shared_ptr<CreatorBackend> backend, QString projectId,
                                     std::function<bool(const QString&)> inView, QObject* parent)
    : QObject(parent), backend_(std::move(backend)), projectId_(std::move(projectId)), inView_(std::move(inView)) {}

// The address request is kept in the entry, so a later load of the same file reuses it.
std::shared_ptr<PendingAddress> BrowserThumbnails::_thumbnail(const DesktopDownloadFile& file) {
    Entry& entry = entries_[file.id];
    if (!entry.address) {
        ++addressRequests_;
        entry.address = PendingAddress::request(backend_, file, projectId_, PendingAddress::Kind::Thumbnail);
    }
    return entry.address;
}

std::optional<QImage> BrowserThumbnails::image(const DesktopDownloadFile& file) {
    Entry& entry = entries_[file.id];
    // A failed file is not tried again by this object.
    if (entry.failed) return std::nullopt;
    if (entry.unkept) return entry.unkept;
    if (entry.address && entry.address->isDone() && entry.address->address()) {
        // The cache may have dropped the image since it was loaded, in which case the file is
        // queued again below.
        if (auto image = ImageCache::instance().cached(*entry.address->address(), ImageBox::thumbnail())) return image;
    }
    if (!entry.queued && !entry.loading) {
        entry.queued = true;
        queue_.push_back(file);
        pump();
    }
    return std::nullopt;
}

void BrowserThumbnails::pump() {
    while (running_ < kMaximumLoads && !queue_.empty()) {
        // The newest request goes first, so files drawn last are not held up by those scrolled
        // past.
        DesktopDownloadFile file = std::move(queue_.back());
        queue_.pop_back();
        Entry& entry = entries_[file.id];
        entry.queued = false;
        if (inView_ && !inView_(file.id)) continue;  // asked again when drawn again
        entry.loading = true;
        peakRunning_ = std::max(peakRunning_, ++running_);
        startDetached(load(std::move(file)), QStringLiteral("Browser thumbnail"));
    }
}

QCoro::Task<void> BrowserThumbnails::load(DesktopDownloadFile file) {
    // This object may be destroyed while the coroutine is suspended, so `self` is checked after
    // each wait and the backend is held by its own pointer.
    QPointer<BrowserThumbnails> self(this);
    const std::shared_ptr<CreatorBackend> backend = backend_;
    const std::optional<QUrl> address = co_await awaitAddress(_thumbnail(file));
    std::optional<QImage> image;
    if (self && address) {
        // Read only now: the backend makes its preview folder while answering.
        const std::optional<QString> previewFolder = backend->previewDirectory;
        image = co_await ImageCache::instance().load(*address, ImageBox::thumbnail(), previewFolder);
    }
    if (!self) co_return;
    Entry& entry = self->entries_[file.id];
    entry.loading = false;
    entry.failed = !image;
    // An image the cache would not keep (larger than its whole budget) stays
    // here, or every redraw would load it again.
    if (image && !ImageCache::instance().cached(*address, ImageBox::thumbnail())) entry.unkept = image;
    // The slot is freed before the signal, so a redraw that calls image() from a slot can already
    // start the next load.
    --self->running_;
    emit self->changed(file.id);
    self->pump();
}

}  // namespace kavro::ui
