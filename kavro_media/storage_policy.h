#pragma once
// The storage allowance of an account: whether storage may be used, the
// figures the storage summary shows, and the texts of the storage policy.
// Every rule that reads the plan against the clock lives here.
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace kavro {

// The free plan's allowance, 250 MB in decimal units like every figure shown.
inline constexpr std::int64_t kFreeStorageAllowanceBytes = 250'000'000;

struct StorageAllowance {
    bool active = false;                 // the subscription is active
    std::int64_t storageLimitBytes = 0;
    std::optional<QDateTime> expiresAt;  // none: does not expire
    std::int64_t storedBytes = 0;
    std::int64_t reservedBytes = 0;      // held for pending uploads

    // Storage may be used while the subscription is active and has not
    // expired: `expiresAt` is absent or still in the future.
    bool canUseStorage(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
    // The free plan: usable storage whose limit is the free allowance (a
    // positive limit of at most 250 MB).
    bool isFree(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;

    // The limit when storage may be used, else 0.
    std::int64_t totalStorageBytes(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
    // Total minus stored and reserved, clamped to 0 .. total.
    std::int64_t remainingStorageBytes(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
    // 0.0 .. 1.0; without usable storage full as soon as anything is held.
    double storageUsedFraction(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
    // Stored plus reserved exceed the usable limit (nothing held is never over).
    bool isOverLimit(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
};

// Whole days left until `deadline`, rounded up; 0 once it has passed.
int remainingStorageDays(const QDateTime& deadline, const QDateTime& now = QDateTime::currentDateTimeUtc());

// The notice of a free-plan account over its allowance, with the grace days
// left when there are any.
QString freeStorageOverLimitNotice(const std::optional<QDateTime>& graceEndsAt,
                                   const QDateTime& now = QDateTime::currentDateTimeUtc());

// The trial notice naming the trial's allowance in GB ("15", "2.5").
QString professionalTrialNotice(std::int64_t storageLimitBytes);

}  // namespace kavro
