/*
 * Checks how a storage allowance turns into what the user may do and is told: whether the plan is
 * usable, how much is left, how many days remain and which notice appears. The time is passed into
 * the time-dependent calls as kNow, so results never hang on the real clock. Whether the plan is
 * usable comes first, since an inactive one has a total of 0 whatever its limit says. The notices
 * then put byte counts and remaining days into fixed sentences.
 */
#include <gtest/gtest.h>

#include "kavro_media/storage_policy.h"

using namespace kavro;

namespace {

const QDateTime kNow(QDate(2026, 1, 10), QTime(12, 0), Qt::UTC);

// Builds an active plan without expiry; tests change single fields to reach the other states.
StorageAllowance plan(std::int64_t limit, std::int64_t stored, std::int64_t reserved = 0) {
    StorageAllowance a;
    a.active = true;
    a.storageLimitBytes = limit;
    a.storedBytes = stored;
    a.reservedBytes = reserved;
    return a;
}

TEST(StoragePolicy, CanUseStorageFollowsActiveAndExpiry) {
    auto a = plan(15'000'000'000, 0);
    EXPECT_TRUE(a.canUseStorage(kNow));  // no expiry
    a.expiresAt = kNow.addSecs(1);
    EXPECT_TRUE(a.canUseStorage(kNow));
    // The expiry moment itself is already outside the plan: one second ahead is usable, equal is
    // not.
    a.expiresAt = kNow;
    EXPECT_FALSE(a.canUseStorage(kNow));  // expiry reached
    // Clears the expiry so that the inactive flag alone explains the refusal.
    a.expiresAt.reset();
    a.active = false;
    EXPECT_FALSE(a.canUseStorage(kNow));
}

TEST(StoragePolicy, FreePlanIsTheUsable250MbAllowance) {
    EXPECT_TRUE(plan(250'000'000, 0).isFree(kNow));
    EXPECT_TRUE(plan(100'000'000, 0).isFree(kNow));
    // The limit is inclusive, so one byte more is no longer free. A limit of 0 isn't free either.
    EXPECT_FALSE(plan(250'000'001, 0).isFree(kNow));
    EXPECT_FALSE(plan(0, 0).isFree(kNow));
    auto lapsed = plan(250'000'000, 0);
    lapsed.active = false;
    EXPECT_FALSE(lapsed.isFree(kNow));
}

TEST(StoragePolicy, Figures) {
    // Over the limit: nothing remains and the bar is full.
    const auto over = plan(250'000'000, 300'000'000);
    EXPECT_EQ(over.totalStorageBytes(kNow), 250'000'000);
    EXPECT_EQ(over.remainingStorageBytes(kNow), 0);
    // 300 MB of 250 MB would be 1.2, and the fraction is capped at 1.
    EXPECT_DOUBLE_EQ(over.storageUsedFraction(kNow), 1.0);
    EXPECT_TRUE(over.isOverLimit(kNow));

    const auto half = plan(1'000, 300, 200);
    // Reserved bytes count like stored ones: 1,000 - (300 + 200) = 500.
    EXPECT_EQ(half.remainingStorageBytes(kNow), 500);
    EXPECT_DOUBLE_EQ(half.storageUsedFraction(kNow), 0.5);
    EXPECT_FALSE(plan(1'000, 600, 400).isOverLimit(kNow));  // exactly at the limit

    // Without a usable plan: total 0, bar full once anything is held.
    auto none = plan(15'000'000'000, 0);
    none.active = false;
    EXPECT_EQ(none.totalStorageBytes(kNow), 0);
    // With a total of 0 there is nothing to divide by, so an empty allowance has to give 0.0 by a
    // rule of its own.
    EXPECT_DOUBLE_EQ(none.storageUsedFraction(kNow), 0.0);
    EXPECT_FALSE(none.isOverLimit(kNow));
    none.reservedBytes = 1;
    EXPECT_DOUBLE_EQ(none.storageUsedFraction(kNow), 1.0);
    EXPECT_EQ(none.remainingStorageBytes(kNow), 0);
    EXPECT_TRUE(none.isOverLimit(kNow));

    // Hostile counts neither overflow nor leave the range.
    const auto huge = plan(INT64_MAX, INT64_MAX, INT64_MAX);
    // Adding stored and reserved bytes directly would overflow a signed 64-bit value here, so the
    // sum has to be limited.
    EXPECT_EQ(huge.remainingStorageBytes(kNow), 0);
    EXPECT_DOUBLE_EQ(huge.storageUsedFraction(kNow), 1.0);
    // A negative count is taken as 0; otherwise 6,000 bytes would remain of a 1,000-byte plan.
    EXPECT_EQ(plan(1'000, -5'000, 0).remainingStorageBytes(kNow), 1'000);
}

TEST(StoragePolicy, RemainingDaysRoundUp) {
    struct Row {
        qint64 seconds;
        int days;
    };
    // Each started day counts in full: 25 hours give 2, and 86,401 seconds give 2 where 86,400
    // give 1. Past times give 0, not a negative number.
    const Row rows[] = {{25 * 3600, 2}, {3600, 1}, {static_cast<qint64>(2.5 * 86400), 3}, {86400, 1},
                        {86401, 2},     {0, 0},    {-3600, 0}};
    for (const auto& r : rows) EXPECT_EQ(remainingStorageDays(kNow.addSecs(r.seconds), kNow), r.days) << r.seconds;
    // Less than a whole second ahead truncates to none.
    EXPECT_EQ(remainingStorageDays(kNow.addMSecs(999), kNow), 0);
}

TEST(StoragePolicy, OverLimitNotice) {
    const QString head = "Uploads are paused because your stored files and pending uploads exceed 250 MB. ";
    const QString tail =
        "Permanently delete files, cancel pending uploads, or purchase more storage to resume. "
        "Files in Trash still count. Your files will not be automatically deleted.";
    // A missing and a passed deadline read the same: the sentence about the grace period is left
    // out.
    EXPECT_EQ(freeStorageOverLimitNotice(std::nullopt, kNow), head + tail);
    EXPECT_EQ(freeStorageOverLimitNotice(kNow.addSecs(-60), kNow), head + tail);
    EXPECT_EQ(freeStorageOverLimitNotice(kNow.addSecs(3600), kNow),
              head + "You have 1 days remaining in your grace period to free space or upgrade. " + tail);
    // 25 hours become 2 days, the same rounding up as in remainingStorageDays.
    EXPECT_EQ(freeStorageOverLimitNotice(kNow.addSecs(25 * 3600), kNow),
              head + "You have 2 days remaining in your grace period to free space or upgrade. " + tail);
}

TEST(StoragePolicy, TrialNotice) {
    const auto notice = [](const char* gb) {
        return QStringLiteral("Your free trial includes ") + gb +
               QStringLiteral(" GB for 30 days. Afterwards, you\u2019ll move to the free 250 MB plan. "
                              "You can purchase more storage anytime.");
    };
    // A GB is 1,000,000,000 bytes here, and decimals appear only as far as needed: 15, 2.5, 1.234.
    EXPECT_EQ(professionalTrialNotice(15'000'000'000), notice("15"));
    EXPECT_EQ(professionalTrialNotice(2'500'000'000), notice("2.5"));
    EXPECT_EQ(professionalTrialNotice(1'234'000'000), notice("1.234"));
    EXPECT_EQ(professionalTrialNotice(0), notice("0"));
}

}  // namespace
