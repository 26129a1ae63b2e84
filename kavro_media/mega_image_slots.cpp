#include "kavro_media/mega_image_slots.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kavro {

void ImageSlots::giveBack() {
    if (waiters_.empty()) {
        --held_;
        return;
    }
    // The slot passes to the newest waiter without being counted free, so a
    // load starting before that waiter runs queues behind it.
    std::shared_ptr<Waiter> next = std::move(waiters_.back());
    waiters_.pop_back();
    // Resumed from the event loop, never inside the giver's own frame.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [next] {
            if (next->resumed) return;
            next->resumed = true;
            next->handle.resume();
        },
        Qt::QueuedConnection);
}

}  // namespace kavro
