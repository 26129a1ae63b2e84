#include "kavro_common/memory_release.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <mutex>
#include <vector>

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

}  // namespace
}  // namespace kavro
