/*
 * Builds the storage card in one pass in the constructor and keeps nothing of the workspace
 * afterwards, so changed figures need a new card. A few values worked out first, whether the plan
 * is usable, whether the profile is professional and whether the limit is exceeded, decide which
 * notices, colours and texts appear. All time-dependent questions are asked with the same `now`,
 * which keeps the parts of one card consistent with each other. The button leads back to the owner
 * through the stored callback.
 */
#include "kavro_uploader/ui/workspace/desktop_storage_summary.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_media/storage_policy.h"
#include "kavro_uploader/ui/icons.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/flow_layout.h"

namespace kavro::ui {
namespace {

// The caption also forms the object names: "Total" gives storage-total-figure for the box,
// storage-total-caption for the caption and storage-total for the number. Rewording a caption
// therefore renames the widgets. The fixed width of 160 lines the figures up in columns when they
// wrap.
QWidget* figure(const QString& caption, const QString& value) {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("storage-") + caption.toLower() + QStringLiteral("-figure"));
    box->setFixedWidth(160);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(makeLabel(caption, QStringLiteral("storage-") + caption.toLower() + QStringLiteral("-caption"),
                                QStringLiteral("secondary")));
    QLabel* number = makeLabel(value, QStringLiteral("storage-") + caption.toLower());
    QFont f = number->font();
    f.setPixelSize(22);
    f.setWeight(QFont::Bold);
    number->setFont(f);
    number->setWordWrap(false);
    column->addWidget(number);
    return box;
}

}  // namespace

// The unit is chosen from the exact count and the rounding comes afterwards: 2'345'678'901 is
// below the terabyte step and becomes "2.35 GB", while 999'999 is still in the kilobyte step and
// becomes "1000.0 KB". Counts below 1'000 are printed whole, without decimals.
QString DesktopStorageSummary::_bytes(std::int64_t n) {
    const double value = static_cast<double>(n);
    if (n < 1'000) return QString::number(n) + QStringLiteral(" B");
    if (n < 1'000'000) return QString::number(value / 1e3, 'f', 1) + QStringLiteral(" KB");
    if (n < 1'000'000'000) return QString::number(value / 1e6, 'f', 1) + QStringLiteral(" MB");
    if (n < 1'000'000'000'000) return QString::number(value / 1e9, 'f', 2) + QStringLiteral(" GB");
    return QString::number(value / 1e12, 'f', 2) + QStringLiteral(" TB");
}

DesktopStorageSummary::DesktopStorageSummary(const UploaderWorkspace& workspace, std::function<void()> upgrade,
                                             QDateTime now, QWidget* parent)
    : QFrame(parent), upgrade_(std::move(upgrade)) {
    setObjectName(QStringLiteral("desktop-storage-summary"));
    setProperty("kavroCard", true);
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QFrame#desktop-storage-summary { background-color: %1; border-radius: 22px; }")
                      .arg(theme::scheme().surfaceContainer.name()));
    const StorageAllowance storage = workspace.storage();
    const bool usable = storage.canUseStorage(now);
    const bool professional = workspace.profileType == QLatin1String("photographer");
    // A plan that cannot be used grants nothing, so its nominal limit must not count. A single
    // stored or reserved byte is then already over the limit.
    const std::int64_t usableLimit = usable ? workspace.storageLimitBytes : 0;
    // Reserved bytes count as if already stored. Reaching the limit exactly is still allowed: with
    // a limit of 100, 60 stored and 40 reserved is not over, but 41 reserved is.
    const bool overLimit = usableLimit < workspace.storedBytes + workspace.reservedBytes;
    const QColor warning = QColor::fromRgba(theme::kWarning);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(10);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    auto* cloud = new QLabel;
    cloud->setPixmap(iconPixmap(Icon::Cloud, 24, theme::scheme().primary));
    titleRow->addWidget(cloud);
    QLabel* title = makeLabel(professional ? QStringLiteral("Professional storage") : QStringLiteral("Personal storage"),
                              QStringLiteral("storageTitle"));
    QFont tf = title->font();
    tf.setPixelSize(18);
    tf.setWeight(QFont::Bold);
    title->setFont(tf);
    titleRow->addWidget(title, 1);
    column->addLayout(titleRow);

    column->addWidget(makeLabel(usable ? workspace.storageLabel : QStringLiteral("No storage plan"),
                                QStringLiteral("storagePlan"), QStringLiteral("secondary")));

    // The trial notice needs all three conditions, so an expired trial does not show it; that case
    // gets the "No storage plan" line and the renewal text instead.
    if (professional && usable && workspace.provider == QStringLiteral("kavro_trial")) {
        column->addWidget(makeLabel(professionalTrialNotice(workspace.storageLimitBytes),
                                    QStringLiteral("storageTrialNotice")));
        // The expiry is optional; without one the notice stands alone, with no count of days.
        if (workspace.expiresAt)
            column->addWidget(makeLabel(QString::number(remainingStorageDays(*workspace.expiresAt, now)) +
                                            QStringLiteral(" trial days remaining"),
                                        QStringLiteral("storageTrialDays"), QStringLiteral("secondary")));
    }

    // Being over the limit is explained in words just for free storage. For other plans it shows
    // in the colour of the bar alone.
    if (storage.isFree(now) && overLimit)
        column->addWidget(makeLabel(freeStorageOverLimitNotice(workspace.graceEndsAt, now),
                                    QStringLiteral("storageOverLimitNotice"), QStringLiteral("error")));

    auto* figures = new QWidget;
    // Three boxes of 160 with gaps of 12 need 504 pixels in a row; in a narrower card the last
    // ones move to the next row.
    auto* flow = new FlowLayout(figures, 12);
    flow->addWidget(figure(QStringLiteral("Total"), _bytes(storage.totalStorageBytes(now))));
    flow->addWidget(figure(QStringLiteral("Used"), _bytes(workspace.storedBytes)));
    flow->addWidget(figure(QStringLiteral("Remaining"), _bytes(storage.remainingStorageBytes(now))));
    column->addWidget(figures);

    auto* bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("storage-usage-progress"));
    bar->setAccessibleName(QStringLiteral("Storage used"));
    bar->setRange(0, 1000);
    // The range of 1000 gives the bar steps of a tenth of a percent: a fraction of 0.4567 becomes
    // 457. The fraction has to lie within 0 and 1, because QProgressBar ignores a value outside
    // its range.
    bar->setValue(static_cast<int>(std::lround(storage.storageUsedFraction(now) * 1000)));
    bar->setTextVisible(false);
    bar->setFixedHeight(7);
    bar->setProperty("overLimit", overLimit);
    const QColor fill = overLimit ? warning : theme::scheme().primary;
    bar->setStyleSheet(QStringLiteral("QProgressBar { background-color: rgba(255,255,255,31); border: none; "
                                      "border-radius: 3px; } QProgressBar::chunk { background-color: %1; "
                                      "border-radius: 3px; }")
                           .arg(fill.name()));
    column->addWidget(bar);

    // The line is left out when nothing is reserved, so the card does not show "0 B reserved".
    if (workspace.reservedBytes > 0)
        column->addWidget(makeLabel(_bytes(workspace.reservedBytes) +
                                        QStringLiteral(" reserved for transfers in progress."),
                                    QStringLiteral("storageReserved"), QStringLiteral("secondary")));
    if (!usable)
        column->addWidget(makeLabel(
            professional ? QStringLiteral("Choose or renew a storage plan in the mobile app to continue uploading.")
                         : QStringLiteral("Personal Space requires a storage purchase. Shared projects can still be "
                                          "downloaded to your computer."),
            QStringLiteral("storageRenewText")));

    // Wording and icon depend on whether the plan is usable, but both forms run the same callback.
    QPushButton* action = makeTextButton(usable ? QStringLiteral("Upgrade your storage plan")
                                                : QStringLiteral("Buy storage in mobile app"),
                                         QStringLiteral("storageUpgradeButton"));
    action->setIcon(makeIcon(usable ? Icon::Tune : Icon::ShoppingBag, theme::scheme().primary));
    connect(action, &QPushButton::clicked, this, [this] {
        // The owner may pass an empty function, and calling an empty std::function throws.
        if (upgrade_) upgrade_();
    });
    column->addWidget(action, 0, Qt::AlignLeft);
}

}  // namespace kavro::ui
