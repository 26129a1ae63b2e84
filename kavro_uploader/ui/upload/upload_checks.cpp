/*
 * Runs a list of asynchronous file checks through a small number of coroutine workers and collects
 * the results by position. runMediaChecks fills a shared pool and starts the workers; each takes
 * the next index until the list ends or the run is stopped, and the last one to finish wakes the
 * waiting caller.
 */
#include "kavro_uploader/ui/upload/upload_checks.h"

#include <QThread>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "kavro_common/coro.h"
#include "kavro_uploader/media_process.h"

namespace kavro::ui {

namespace {

// What the workers of one run share. Lives on the UI thread: the workers are
// coroutines that take turns there, so the counters need no lock.
struct CheckPool {
    std::vector<MediaCheck> checks;
    std::vector<MediaCheckOutcome> outcomes;
    MediaCheckRun check;
    std::function<bool()> stopped;
    std::size_t next = 0;
    int running = 0;
    RaceSignal allEnded;
};

// Takes the next unchecked file until none is left or the run is stopped.
QCoro::Task<void> checkWorker(std::shared_ptr<CheckPool> pool) {
    while (pool->next < pool->checks.size() && !pool->stopped()) {
        // Claimed before the co_await, so no other worker can take the same index while this one
        // waits.
        const std::size_t index = pool->next++;
        const MediaCheck entry = pool->checks[index];
        try {
            auto checking = pool->check(entry.file, entry.category);
            pool->outcomes[index].result = co_await std::move(checking);
        } catch (...) {
            // Kept with its file, so one failing check does not end the worker.
            pool->outcomes[index].error = std::current_exception();
        }
    }
    if (--pool->running == 0) pool->allEnded.settle();
}

}  // namespace

int mediaCheckWorkers(int cores, qint64 physicalMemoryBytes) {
    // With memory for 3.5 helpers and 8 cores this gives 3. An unknown size, passed as 0, gives
    // one worker.
    const qint64 byMemory = physicalMemoryBytes > 0 ? physicalMemoryBytes / kHelperFootprintCap : 1;
    return static_cast<int>(std::max<qint64>(1, std::min<qint64>(cores, byMemory)));
}

int mediaCheckWorkers() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const qint64 memory = pages > 0 && pageSize > 0 ? qint64(pages) * pageSize : 0;
    return mediaCheckWorkers(QThread::idealThreadCount(), memory);
}

QCoro::Task<std::vector<MediaCheckOutcome>> runMediaChecks(std::vector<MediaCheck> checks, int workers,
                                                           MediaCheckRun check, std::function<bool()> stopped) {
    auto pool = std::make_shared<CheckPool>();
    pool->outcomes.resize(checks.size());
    pool->checks = std::move(checks);
    pool->check = std::move(check);
    pool->stopped = std::move(stopped);
    // Eight workers for three files become three; an empty list still gets one, which ends at once
    // and settles the signal.
    const int count = static_cast<int>(std::clamp<std::size_t>(std::size_t(std::max(1, workers)), 1,
                                                               std::max<std::size_t>(1, pool->checks.size())));
    // Set to the full count before the first start: a worker may end inside startDetached and
    // would otherwise settle the signal too early.
    pool->running = count;
    for (int i = 0; i < count; ++i) startDetached(checkWorker(pool), QStringLiteral("Media check"));
    // If the workers have already ended, the signal is past and waiting for it would never return.
    if (!pool->allEnded.isSettled()) co_await qCoro(&pool->allEnded, &RaceSignal::settled);
    co_return std::move(pool->outcomes);
}

}  // namespace kavro::ui
