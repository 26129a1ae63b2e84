#pragma once
// Memory that loads let go of, freed away from them and given back to the
// system. A load of a large linked folder builds and frees hundreds of
// megabytes on worker threads. glibc gives each thread that allocates an
// arena of its own (up to eight per core) and keeps in each what was freed
// there: every reload left its memory behind in whichever arenas its workers
// had, and the process grew with each Refresh and kept it after signing out.
//
// So the arenas are few; what a load replaces is freed at once on a thread of
// its own; a load builds only after what was handed over before it is gone
// (its new collections then do not fill the holes the old ones leave); and
// what is free is given back once no load is under way (giving back locks
// each arena for a while, which would stall a load's threads).
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <malloc.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace kavro {

// Bounds the arenas to a few (half the cores, 2 to 4), so that what one load
// frees is what the next one reuses. Called first thing in main, before any
// thread starts; workers then share the arenas with little waiting.
inline void limitAllocatorArenas() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    ::mallopt(M_ARENA_MAX, int(std::clamp(cores / 2, 2u, 4u)));
}

// Held while a load runs (across its waits, on any thread): what the load
// freed on its way, and what was freed meanwhile, is given back after the
// last one ends.
class LoadUnderWay {
public:
    LoadUnderWay();
    ~LoadUnderWay();
    LoadUnderWay(const LoadUnderWay&) = delete;
    LoadUnderWay& operator=(const LoadUnderWay&) = delete;
};

namespace detail {
// The one thread that frees, in the order things were handed over.
QThreadPool& releaser();
void released();  // gives back what is free now, or once no load is under way
}  // namespace detail

// Frees what `held` owns on the releasing thread, then gives back what the
// allocator holds freed. `held` must own what it holds alone: the last hold
// of a shared object, a container moved in.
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
