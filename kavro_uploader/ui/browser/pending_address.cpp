/*
 * Turns one backend request for a file's image address into a shared object that several views can
 * hold and wait on. The request runs as a detached coroutine, so callers may receive the object
 * before its address is known.
 */
#include "kavro_uploader/ui/browser/pending_address.h"

#include <QCoroSignal>

#include "kavro_common/coro.h"
#include "kavro_uploader/backend.h"

namespace kavro::ui {
namespace {

// Takes its arguments by value because the coroutine can outlive the caller; its copy of the
// shared pointer keeps the object alive until finish().
QCoro::Task<void> fetchAddress(std::shared_ptr<CreatorBackend> backend, DesktopDownloadFile file, QString projectId,
                               PendingAddress::Kind kind, std::shared_ptr<PendingAddress> pending) {
    std::optional<QUrl> address;
    try {
        if (kind == PendingAddress::Kind::Thumbnail)
            address = co_await backend->projectFileThumbnailUrl(file, projectId);
        else
            address = co_await backend->projectFilePreviewUrl(file, projectId);
    } catch (...) {
        address.reset();  // the view shows its placeholder; nothing is reported
    }
    pending->finish(std::move(address));
}

}  // namespace

std::shared_ptr<PendingAddress> PendingAddress::request(std::shared_ptr<CreatorBackend> backend,
                                                        DesktopDownloadFile file, QString projectId, Kind kind) {
    auto pending = std::make_shared<PendingAddress>();
    startDetached(fetchAddress(std::move(backend), std::move(file), std::move(projectId), kind, pending),
                  QStringLiteral("Image address"));
    return pending;
}

std::shared_ptr<PendingAddress> PendingAddress::ready(std::optional<QUrl> address) {
    auto pending = std::make_shared<PendingAddress>();
    pending->finish(std::move(address));
    return pending;
}

void PendingAddress::finish(std::optional<QUrl> address) {
    // The first result stands: a second call neither replaces the address nor signals again.
    if (done_) return;
    address_ = std::move(address);
    done_ = true;
    emit finished();
}

QCoro::Task<std::optional<QUrl>> awaitAddress(std::shared_ptr<PendingAddress> pending) {
    if (!pending) co_return std::nullopt;
    // The signal fires once, so waiting for it after completion would hang; hence the isDone()
    // check first.
    if (!pending->isDone()) co_await qCoro(pending.get(), &PendingAddress::finished);
    std::optional<QUrl> address = pending->address();
    co_return address;
}

}  // namespace kavro::ui
