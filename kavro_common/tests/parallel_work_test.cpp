#include "kavro_common/parallel_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>
#include <vector>

namespace kavro {
namespace {

// Sorted side by side and merged, the order is std::stable_sort's: equal
// keys keep the order they came in, whatever the number of pieces.
TEST(ParallelWork, StableSortMatchesTheStandardOne) {
    std::mt19937 random(7);
    for (const std::size_t count : {std::size_t(0), std::size_t(10), std::size_t(5000), std::size_t(100'003)}) {
        SCOPED_TRACE(count);
        std::vector<std::pair<int, std::size_t>> items;  // key with few values, first place
        for (std::size_t i = 0; i < count; ++i) items.emplace_back(int(random() % 97), i);
        auto expected = items;
        const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
        std::stable_sort(expected.begin(), expected.end(), byKey);
        parallelStableSort(items.begin(), items.end(), byKey);
        EXPECT_EQ(items, expected);
    }
}

TEST(ParallelWork, EveryItemIsWorkedOnOnce) {
    for (const std::size_t count : {std::size_t(1), std::size_t(63), std::size_t(64), std::size_t(10'007)}) {
        std::vector<std::atomic<int>> seen(count);
        forEachStretch(count, [&seen](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) ++seen[i];
        });
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& n) { return n == 1; })) << count;
    }
}

}  // namespace
}  // namespace kavro
