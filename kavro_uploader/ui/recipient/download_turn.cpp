/*
 * Suspends the caller until the turn ahead of it in the queue has completed.
 */
#include "kavro_uploader/ui/recipient/download_turn.h"

#include <QCoroSignal>

namespace kavro::ui {

QCoro::Task<void> awaitTurn(std::shared_ptr<QObject> previous) {
    auto* turn = qobject_cast<DownloadTurn*>(previous.get());
    // A finished turn will not signal again, so waiting on it would never end.
    if (!turn || turn->isDone()) co_return;
    co_await qCoro(turn, &DownloadTurn::completed);
}

}  // namespace kavro::ui
