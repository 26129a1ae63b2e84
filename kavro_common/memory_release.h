#pragma once
// Memory that loads let go of, freed away from them and given back to the
// system once the app is idle. A load of a large linked folder builds and
// frees hundreds of megabytes on worker threads; glibc keeps what was freed
// in the arena it came from.
//
// What a load replaces is freed at once on a thread of its own; a load builds
// only after what was handed over before it is gone (its new collections then
// do not fill the holes the old ones leave). What is free stays with the
// process between loads, so that a Refresh does not fault in again the pages
// the one before it gave back, and is given back once the app has been idle
// for a while (no load under way, nothing handed over).
//
// Giving back (malloc_trim) takes one arena at a time and holds its lock
// while it returns that arena's free pages: a tenth of a second and more for
// the arenas a large load used, longer still on a loaded machine. A thread
// that allocates from that arena meanwhile waits. So every thread keeps an
// arena of its own: the UI thread's (glibc's main arena) holds only what the
// UI thread itself allocated, giving a load's memory back never holds the
// lock the UI thread allocates under, and a load starting meanwhile waits at
// most for the one arena of each of its threads.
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

// Sets the allocator up for the app; called first thing in main, before any
// thread starts.
// - Arenas enough that no thread shares one (glibc hands out a shared arena
//   once its count is reached, eight per core, the UI thread's among them).
// - The size from which blocks are mapped on their own, fixed at 32 MiB. Left
//   to itself glibc raises it after the first large block is freed, and with
//   it how much free memory an arena keeps at its end (up to 64 MiB): the
//   process grew by a third over ten Refreshes of a folder of 30,000
//   collections. Fixed, an arena gives back its free end from 128 KiB on.
inline void configureAllocator() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    ::mallopt(M_ARENA_MAX, int(std::max(256u, cores * 16)));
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
