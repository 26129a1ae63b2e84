/*
 * Works out what an account may still store and words the notices about it. canUseStorage settles
 * whether the plan counts at a given time, and heldBytes adds stored and reserved bytes; the
 * summary figures combine the two. Once a plan has lapsed its limit counts as 0, while the held
 * bytes still count in full.
 */
#include "kavro_media/storage_policy.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kavro {

bool StorageAllowance::canUseStorage(const QDateTime& now) const {
    if (!active) return false;
    // An expiry equal to `now` has already passed.
    return !expiresAt || *expiresAt > now;
}

bool StorageAllowance::isFree(const QDateTime& now) const {
    return canUseStorage(now) && storageLimitBytes > 0 && storageLimitBytes <= kFreeStorageAllowanceBytes;
}

std::int64_t StorageAllowance::totalStorageBytes(const QDateTime& now) const {
    // A negative limit becomes 0, which also keeps the clamp in remainingStorageBytes valid: its
    // upper bound must not lie below its lower one.
    return canUseStorage(now) ? std::max<std::int64_t>(storageLimitBytes, 0) : 0;
}

namespace {
// Saturating sum: counts come from the service and are not trusted to be small.
std::int64_t heldBytes(std::int64_t stored, std::int64_t reserved) {
    std::int64_t sum = 0;
    // Two numbers overflow only when they share a sign, so the sign of `reserved` alone tells
    // which end to stop at.
    if (__builtin_add_overflow(stored, reserved, &sum)) return reserved > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}
}  // namespace

std::int64_t StorageAllowance::remainingStorageBytes(const QDateTime& now) const {
    const std::int64_t total = totalStorageBytes(now);
    const std::int64_t held = heldBytes(storedBytes, reservedBytes);
    std::int64_t left = 0;
    if (__builtin_sub_overflow(total, held, &left)) left = held > 0 ? 0 : total;
    // With a limit of 250,000,000 and 300,000,000 held, the difference of -50,000,000 becomes 0. A
    // negative held count cannot lift the result above the total.
    return std::clamp<std::int64_t>(left, 0, total);
}

double StorageAllowance::storageUsedFraction(const QDateTime& now) const {
    const std::int64_t held = heldBytes(storedBytes, reservedBytes);
    if (canUseStorage(now) && storageLimitBytes > 0) {
        return std::clamp(static_cast<double>(held) / static_cast<double>(storageLimitBytes), 0.0, 1.0);
    }
    return held >= 1 ? 1.0 : 0.0;
}

bool StorageAllowance::isOverLimit(const QDateTime& now) const {
    const std::int64_t usable = canUseStorage(now) ? storageLimitBytes : 0;
    // Holding exactly the limit is not over it; without usable storage a single byte is.
    return usable < heldBytes(storedBytes, reservedBytes);
}

int remainingStorageDays(const QDateTime& deadline, const QDateTime& now) {
    // Whole seconds, truncated toward zero, then days rounded up.
    const qint64 seconds = now.msecsTo(deadline) / 1000;
    if (seconds <= 0) return 0;
    // 86,401 seconds give 172,800 / 86,400 = 2 days, and 86,400 give 1.
    const qint64 days = (seconds + 86'399) / 86'400;
    return static_cast<int>(std::min<qint64>(days, INT32_MAX));
}

QString freeStorageOverLimitNotice(const std::optional<QDateTime>& graceEndsAt, const QDateTime& now) {
    const int days = graceEndsAt ? remainingStorageDays(*graceEndsAt, now) : 0;
    QString text = QStringLiteral("Uploads are paused because your stored files and pending uploads exceed 250 MB. ");
    if (days >= 1) {
        text += QStringLiteral("You have %1 days remaining in your grace period to free space or upgrade. ").arg(days);
    }
    text += QStringLiteral(
        "Permanently delete files, cancel pending uploads, or purchase more storage to resume. "
        "Files in Trash still count. Your files will not be automatically deleted.");
    return text;
}

QString professionalTrialNotice(std::int64_t storageLimitBytes) {
    const double gigabytes = static_cast<double>(storageLimitBytes) / 1'000'000'000.0;
    QString number;
    // Whole numbers go through an integer because to_chars takes the shorter form, which for
    // 100000 is 1e+05.
    if (std::isfinite(gigabytes) && gigabytes == std::trunc(gigabytes) && std::fabs(gigabytes) < 1e15) {
        number = QString::number(static_cast<qint64>(gigabytes));
    } else {
        // Shortest form that reads back as the same number.
        char buffer[64];
        // to_chars writes no terminating NUL, so the length comes from result.ptr.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, gigabytes);
        number = QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
    }
    return QStringLiteral("Your free trial includes ") + number +
           QStringLiteral(" GB for 30 days. Afterwards, you\u2019ll move to the free 250 MB plan. "
                          "You can purchase more storage anytime.");
}

}  // namespace kavro
