// The storage summary card and its byte formatter, built from workspaces
// made in the test against a fixed clock.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "kavro_uploader/ui/workspace/desktop_storage_summary.h"

using namespace kavro;
using namespace kavro::ui;

namespace {

// Expiry times are set relative to this moment and the card is given the same one, so the results
// do not depend on the day the test runs.
const QDateTime kNow = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// Holds one card together with a count of its upgrade requests. The callback captures this, so
// upgrades is declared before widget and is already initialised when the card receives the
// callback.
struct Card {
    explicit Card(const UploaderWorkspace& workspace)
        : widget(workspace, [this] { ++upgrades; }, kNow) {}
    QString text(const char* name) const {
        auto* label = widget.findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QStringLiteral("<none>");
    }
    bool has(const char* name) const { return widget.findChild<QLabel*>(QString::fromLatin1(name)) != nullptr; }
    QProgressBar* bar() const { return widget.findChild<QProgressBar*>(QStringLiteral("storage-usage-progress")); }
    QPushButton* button() const { return widget.findChild<QPushButton*>(QStringLiteral("storageUpgradeButton")); }

    int upgrades = 0;
    DesktopStorageSummary widget;
};

// The provider and expiry are left at their defaults; the trial test sets them itself.
UploaderWorkspace workspace(const char* profileType, bool active, std::int64_t limit, std::int64_t stored,
                            std::int64_t reserved = 0) {
    UploaderWorkspace w;
    w.profileType = QString::fromLatin1(profileType);
    w.active = active;
    w.storageLimitBytes = limit;
    w.storedBytes = stored;
    w.reservedBytes = reserved;
    w.storageLabel = QStringLiteral("Plan label");
    return w;
}

}  // namespace

TEST(StorageSummaryTest, BytesUseDecimalUnitsWithATerabyteStep) {
    // The unit is chosen from the exact count and rounding comes afterwards: 999'999 is below
    // 1'000'000, so it stays in KB and 999.999 prints as 1000.0. KB and MB show one decimal, GB
    // and TB two, and counts below 1'000, negative ones included, stay in plain bytes.
    const std::pair<std::int64_t, const char*> cases[] = {
        {-5, "-5 B"},           {0, "0 B"},          {999, "999 B"},
        {1'000, "1.0 KB"},      {1'500, "1.5 KB"},   {999'999, "1000.0 KB"},
        {1'234'567, "1.2 MB"},  {2'000'000'000, "2.00 GB"},
        {999'999'999'999, "1000.00 GB"},  // kept: rounds up without moving to TB
        {1'000'000'000'000, "1.00 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(DesktopStorageSummary::_bytes(bytes), QString::fromLatin1(text)) << bytes;
}

TEST(StorageSummaryTest, RecipientWithoutAPlan) {
    for (const std::int64_t stored : {0LL, 4'000LL}) {
        // A limit of 50 GB is passed with active false, so the expected total of 0 B shows that an
        // inactive plan's limit is ignored.
        Card card(workspace("client", false, 50'000'000'000, stored));
        EXPECT_EQ(card.text("storageTitle"), QStringLiteral("Personal storage"));
        EXPECT_EQ(card.text("storagePlan"), QStringLiteral("No storage plan"));
        EXPECT_EQ(card.text("storage-total"), QStringLiteral("0 B"));
        EXPECT_EQ(card.text("storage-used"), DesktopStorageSummary::_bytes(stored));
        EXPECT_EQ(card.text("storage-remaining"), QStringLiteral("0 B"));
        // With a total of zero there is no fraction to show, so the bar is empty for 0 stored
        // bytes and completely full for 4'000.
        EXPECT_EQ(card.bar()->value(), stored > 0 ? card.bar()->maximum() : 0);
        EXPECT_EQ(card.text("storageRenewText"),
                  QStringLiteral("Personal Space requires a storage purchase. Shared projects can still be downloaded "
                                 "to your computer."));
        EXPECT_EQ(card.button()->text(), QStringLiteral("Buy storage in mobile app"));
        // The click runs the callback before returning, so the count can be read at once. Each
        // pass builds a new Card, which is why the count is 1 both times.
        card.button()->click();
        EXPECT_EQ(card.upgrades, 1);
    }
}

TEST(StorageSummaryTest, ProfessionalTrialBeforeAndAfterItsEnd) {
    UploaderWorkspace trial = workspace("photographer", true, 15'000'000'000, 0);
    trial.provider = QStringLiteral("kavro_trial");
    // 216'000 seconds are 2.5 days, and the card is expected to say 3, so a part of a day counts
    // as a whole one.
    trial.expiresAt = kNow.addSecs(60 * 60 * 60);  // 2.5 days
    {
        Card card(trial);
        EXPECT_EQ(card.text("storageTitle"), QStringLiteral("Professional storage"));
        EXPECT_EQ(card.text("storagePlan"), QStringLiteral("Plan label"));
        EXPECT_TRUE(card.text("storageTrialNotice").startsWith(QStringLiteral("Your free trial includes 15 GB for 30 days.")));
        EXPECT_EQ(card.text("storageTrialDays"), QStringLiteral("3 trial days remaining"));
        EXPECT_EQ(card.text("storage-total"), QStringLiteral("15.00 GB"));
        EXPECT_FALSE(card.has("storageRenewText"));
        EXPECT_EQ(card.button()->text(), QStringLiteral("Upgrade your storage plan"));
    }
    // One second past the end is enough. The workspace is still marked active and still carries
    // its plan label, so the expiry alone has to switch the card to the state without a plan.
    trial.expiresAt = kNow.addSecs(-1);
    Card expired(trial);
    EXPECT_FALSE(expired.has("storageTrialNotice"));
    EXPECT_EQ(expired.text("storagePlan"), QStringLiteral("No storage plan"));
    EXPECT_EQ(expired.text("storageRenewText"),
              QStringLiteral("Choose or renew a storage plan in the mobile app to continue uploading."));
    EXPECT_EQ(expired.button()->text(), QStringLiteral("Buy storage in mobile app"));
}

TEST(StorageSummaryTest, FreePlanOverItsLimitWarns) {
    // stored + reserved: one byte over, exactly at the limit.
    for (const auto& [stored, over] :
         {std::pair<std::int64_t, bool>{248'765'434, true}, {248'765'433, false}}) {
        // Reserved bytes count towards the limit: 248'765'434 + 1'234'567 is 250'000'001, one
        // over, while 248'765'433 gives exactly 250'000'000, which is still allowed.
        UploaderWorkspace free = workspace("client", true, 250'000'000, stored, 1'234'567);
        Card card(free);
        EXPECT_EQ(card.has("storageOverLimitNotice"), over) << stored;
        EXPECT_EQ(card.bar()->property("overLimit").toBool(), over);
        if (over) {
            EXPECT_TRUE(card.text("storageOverLimitNotice").startsWith(QStringLiteral("Uploads are paused because")));
        }
        // The reserved line appears in both cases, whether or not the limit is passed; 1'234'567
        // bytes read as 1.2 MB.
        EXPECT_EQ(card.text("storageReserved"), QStringLiteral("1.2 MB reserved for transfers in progress."));
    }
    // Nothing is reserved here, so the line is expected to be absent, not to show 0 B.
    Card none(workspace("client", true, 250'000'000, 10));
    EXPECT_FALSE(none.has("storageReserved"));
}
