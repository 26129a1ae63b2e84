#include "kavro_common/memory_release.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_usage.h"
#include "testsupport/run_task.h"

namespace kavro {
namespace {

// Counts its copies and records where and in which order each owner (not a
// moved-from shell) is destroyed.
struct Tracked {
    static inline std::atomic<int> copies{0};
    static inline std::mutex mutex;
    static inline std::vector<std::pair<int, QThread*>> destroyed;

    int id = 0;
    explicit Tracked(int i) : id(i) {}
    Tracked(const Tracked& other) : id(other.id) { ++copies; }
    Tracked(Tracked&& other) noexcept : id(std::exchange(other.id, 0)) {}
    Tracked& operator=(const Tracked&) = delete;
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() {
        if (id == 0) return;
        const std::lock_guard lock(mutex);
        destroyed.emplace_back(id, QThread::currentThread());
    }
};

bool releasesDone() { return detail::releaser().waitForDone(10000); }

// What is handed over is freed once, on the releasing thread, in the order it
// came, and never copied on the way (a copy would be freed after the trim
// that was meant to give its memory back).
TEST(MemoryRelease, WhatIsHandedOverIsFreedOnceOnTheReleasingThreadWithoutACopy) {
    Tracked::copies = 0;
    Tracked::destroyed.clear();
    for (int id = 1; id <= 3; ++id) releaseInBackground(Tracked(id));
    ASSERT_TRUE(releasesDone());
    EXPECT_EQ(Tracked::copies, 0);
    ASSERT_EQ(Tracked::destroyed.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Tracked::destroyed[std::size_t(i)].first, i + 1);
        EXPECT_NE(Tracked::destroyed[std::size_t(i)].second, QThread::currentThread());
    }
}

// A load under way does not hold frees back: the next load waits for them
// before it builds, so they must be done while this one still runs.
TEST(MemoryRelease, AReleaseIsNotHeldBackByALoadUnderWay) {
    Tracked::destroyed.clear();
    const LoadUnderWay load;
    releaseInBackground(Tracked(7));
    ASSERT_TRUE(releasesDone());
    ASSERT_EQ(Tracked::destroyed.size(), 1u);
    EXPECT_EQ(Tracked::destroyed.front().first, 7);
}

double rssMib() { return double(bench::statusKib("VmRSS")) / 1024.0; }

// Under AddressSanitizer malloc is the sanitizer's, which glibc cannot trim.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_GLIBC_MALLOC() GTEST_SKIP() << "the sanitizer's allocator keeps what is freed"
#else
#define SKIP_WITHOUT_GLIBC_MALLOC() (void)0
#endif

// 64 MiB of small records freed while a load is under way, with one record
// after them kept so that the allocator keeps the freed room (as a load's
// records freed among those that outlive it).
struct FreedRecords {
    void* kept = nullptr;
    FreedRecords() {
        std::vector<void*> records(64 * 1024);
        for (void*& record : records) {
            record = std::malloc(1000);
            std::memset(record, 1, 1000);
        }
        kept = std::malloc(1000);
        for (void* record : records) std::free(record);
    }
    ~FreedRecords() { std::free(kept); }
};

// What a load freed stays with the process while loads follow one another
// (the next one reuses it instead of faulting it in again) and is given back
// once the app has been idle for a while.
TEST(MemoryRelease, WhatALoadFreedIsGivenBackOnceIdleNotBetweenLoads) {
    SKIP_WITHOUT_GLIBC_MALLOC();
    setIdleBeforeGivingBack(std::chrono::milliseconds(400));
    const std::uint64_t before = timesGivenBack();
    std::optional<LoadUnderWay> load(std::in_place);
    const double start = rssMib();
    FreedRecords freed;
    ASSERT_GT(rssMib(), start + 48) << "the allocator gave the room back by itself";
    // The next load starts before the app is idle: nothing is given back
    // meanwhile, however long it runs.
    load.reset();
    load.emplace();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(timesGivenBack(), before);
    EXPECT_GT(rssMib(), start + 48);
    load.reset();
    ASSERT_TRUE(test::waitBlocking([&] { return timesGivenBack() > before; }));
    EXPECT_LT(rssMib(), start + 16);
    setIdleBeforeGivingBack(kIdleBeforeGivingBack);
}

// Signing out gives back at once, after what was handed over before it, and
// caches that loads keep let go of their memory first.
TEST(MemoryRelease, SignOutGivesBackWithoutWaitingForIdle) {
    SKIP_WITHOUT_GLIBC_MALLOC();
    setIdleBeforeGivingBack(std::chrono::hours(1));
    static std::atomic<int> dropped{0};
    whenGivingBack([] { ++dropped; });
    const int droppedBefore = dropped;
    const std::uint64_t before = timesGivenBack();
    const double start = rssMib();
    {
        FreedRecords freed;
        releaseInBackground(std::vector<char>(1000));
        ASSERT_GT(rssMib(), start + 48);
        giveBackSoon();
        ASSERT_TRUE(test::waitBlocking([&] { return timesGivenBack() > before; }));
    }
    EXPECT_GT(dropped, droppedBefore);
    EXPECT_LT(rssMib(), start + 16);
    setIdleBeforeGivingBack(kIdleBeforeGivingBack);
}

// Giving back locks one arena at a time while it returns that arena's free
// pages. With the allocator set up as the app sets it, no other thread ever
// allocates from the UI thread's arena (glibc's main arena, the program's
// break), however many threads run at once: a load's memory is never in the
// arena the UI thread waits for.
TEST(MemoryRelease, NoOtherThreadAllocatesFromTheUiThreadsArena) {
    SKIP_WITHOUT_GLIBC_MALLOC();
    configureAllocator();
    const auto inTheBreak = [](const void* block) {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            if (!line.ends_with("[heap]")) continue;
            const std::uintptr_t from = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
            const std::uintptr_t to = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
            const auto at = reinterpret_cast<std::uintptr_t>(block);
            return at >= from && at < to;
        }
        return false;
    };
    void* own = std::malloc(4096);
    ASSERT_TRUE(inTheBreak(own)) << "this thread's blocks come from the break";
    constexpr int kThreads = 48;  // far more than the cores of any machine it runs on
    std::vector<void*> blocks(kThreads);
    std::barrier allAlive(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            blocks[std::size_t(i)] = std::malloc(4096);
            allAlive.arrive_and_wait();  // none ends and leaves its arena to the next
        });
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_FALSE(inTheBreak(blocks[std::size_t(i)])) << "thread " << i;
        std::free(blocks[std::size_t(i)]);
    }
    std::free(own);
}

}  // namespace
}  // namespace kavro
