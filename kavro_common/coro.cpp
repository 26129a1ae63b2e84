#include "kavro_common/coro.h"

#include "kavro_common/debug_print.h"

namespace kavro {
namespace {

QCoro::Task<void> guarded(QCoro::Task<void> task, QString label) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        debugPrint(label + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    } catch (...) {
        debugPrint(label + QStringLiteral(": unknown error"));
    }
}

}  // namespace

void startDetached(QCoro::Task<void> task, QString label) {
    // The coroutine runs on; its frame is freed when it finishes.
    guarded(std::move(task), std::move(label));
}

}  // namespace kavro
