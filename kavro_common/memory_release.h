#pragma once
// Memory that loads let go of, freed away from them and given back to the
// system once the app is idle. A load of a large linked folder builds and
// frees hundreds of megabytes on worker threads. glibc gives each thread that
// allocates an arena of its own (up to eight per core) and keeps in each what
// was freed there: every reload left its memory behind in whichever arenas
// its workers had, and the process grew with each Refresh and kept it after
// signing out.
//
// So the arenas are few; what a load replaces is freed at once on a thread of
// its own; a load builds only after what was handed over before it is gone
// (its new collections then do not fill the holes the old ones leave). What
// is free stays with the process between loads, so that a Refresh does not
// fault in again the pages the one before it gave back, and is given back
// once the app has been idle for a while (no load under way, nothing handed
// over): giving back also locks each arena for a while, which would stall a
// load's threads.
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kavro {

// Bounds the arenas to a few (half the cores, 2 to 4), so that what one load
// frees is what the next one reuses, and fixes the size from which blocks are
// mapped on their own (32 MiB). Left to itself glibc raises that size after
// the first large block is freed, and with it how much free memory an arena
// keeps at its end (up to 64 MiB): the process grew by a third over ten
// Refreshes of a folder of 30,000 collections. Fixed, an arena gives back
// its free end from 128 KiB on. Called first thing in main, before any
// thread starts; workers then share the arenas with little waiting.
inline void limitAllocatorArenas() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    ::mallopt(M_ARENA_MAX, int(std::clamp(cores / 2, 2u, 4u)));
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

// Held while a load runs (across its waits, on any thread): nothing is given
// back while one is under way.
class LoadUnderWay {
public:
    LoadUnderWay();
    ~LoadUnderWay();
    LoadUnderWay(const LoadUnderWay&) = delete;
    LoadUnderWay& operator=(const LoadUnderWay&) = delete;
};

// How long the app must be idle before memory is given back: longer than the
// pause between Refreshes pressed one after another.
inline constexpr std::chrono::milliseconds kIdleBeforeGivingBack{5000};
// Another idle time (tests); the next one counts from the next load's end.
void setIdleBeforeGivingBack(std::chrono::milliseconds idle);

// Runs `drop` on the releasing thread each time memory is given back, before
// it is: caches that loads keep for the next one let go of their memory.
void whenGivingBack(std::function<void()> drop);

// One `T` that a load keeps for the next one (a parser with its buffers, a
// reply's room), so that a Refresh does not fault in again what the one
// before it had; let go of when memory is given back. Lives as long as the
// process, never destroyed (made with new, held by a function's static): a
// give-back may come while the process ends.
template <typename T>
class KeptForNextLoad {
public:
    KeptForNextLoad() {
        whenGivingBack([this] {
            std::optional<T> gone;
            const std::lock_guard lock(mutex_);
            gone.swap(kept_);
        });
    }
    // The kept one, if any.
    std::optional<T> take() {
        std::optional<T> out;
        const std::lock_guard lock(mutex_);
        out.swap(kept_);
        return out;
    }
    // Keeps `value` unless one is kept already.
    void keep(T value) {
        const std::lock_guard lock(mutex_);
        if (!kept_) kept_.emplace(std::move(value));
    }

private:
    std::mutex mutex_;
    std::optional<T> kept_;
};

// Gives back what is free once everything handed over so far is freed,
// without waiting for the app to be idle (sign-out).
void giveBackSoon();

// How many times memory was given back so far (tests and benchmarks wait for
// the next one).
std::uint64_t timesGivenBack();

namespace detail {
// The one thread that frees, in the order things were handed over.
QThreadPool& releaser();
void released();  // counts as activity: the idle wait starts again
}  // namespace detail

// Frees what `held` owns on the releasing thread. `held` must own what it
// holds alone: the last hold of a shared object, a container moved in.
template <typename Held>
void releaseInBackground(Held held) {
    // Held in the call itself: QtConcurrent hands stored arguments on as
    // copies, which would copy what is to be freed and free it after.
    (void)QtConcurrent::run(&detail::releaser(), [last = std::move(held)]() mutable {
        { Held gone = std::move(last); }
        detail::released();
    });
}

// Until everything handed over so far has been freed (blocks; for a load
// about to build on a worker, and for tests and benchmarks).
void waitForReleases();

}  // namespace kavro
