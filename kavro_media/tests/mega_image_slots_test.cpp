#include "kavro_media/mega_image_slots.h"

#include <QCoroTask>
#include <gtest/gtest.h>

#include <vector>

#include "testsupport/run_task.h"

namespace kavro {
namespace {

using kavro::test::waitUntil;

// Takes a slot, notes that it runs, and holds the slot until told.
QCoro::Task<void> load(ImageSlots* pool, int id, std::vector<int>* started) {
    co_await pool->take();
    started->push_back(id);
}

TEST(ImageSlots, ASlotGoesStraightToTheNewestWaiter) {
    ImageSlots pool(3);
    std::vector<int> started;
    for (int id = 1; id <= 5; ++id) load(&pool, id, &started);
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(pool.held(), 3);
    EXPECT_EQ(pool.waiting(), 2);

    // The freed slot belongs to load 5 before it even runs: load 6, which
    // starts in between, queues instead of slipping in.
    pool.giveBack();
    load(&pool, 6, &started);
    EXPECT_EQ(pool.held(), 3);
    EXPECT_TRUE(waitUntil([&] { return started.size() == 4; }));
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 5}));

    pool.giveBack();
    EXPECT_TRUE(waitUntil([&] { return started.size() == 5; }));
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 5, 6}));
    pool.giveBack();
    EXPECT_TRUE(waitUntil([&] { return started.size() == 6; }));
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 5, 6, 4}));

    for (int i = 0; i < 3; ++i) pool.giveBack();
    EXPECT_EQ(pool.held(), 0);
    EXPECT_EQ(pool.waiting(), 0);
}

}  // namespace
}  // namespace kavro
