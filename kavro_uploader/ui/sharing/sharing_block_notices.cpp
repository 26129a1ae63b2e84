/*
 * Keeps a banner in step with the accounts that have blocked the user. The constructor, a changed
 * refresh key and the retry button each start _load(), which drops the previous result, fetches
 * the pool and keeps just the connections blocked by the other side. render() then derives what is
 * visible from _notices and failed_ alone. Loads may overlap, so loads_ marks the newest run and
 * an older one ends without touching the state.
 */
#include "kavro_uploader/ui/sharing/sharing_block_notices.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_uploader/ui/sharing/sharing_icons.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

SharingBlockNotices::SharingBlockNotices(ConnectionsGateway gateway, std::uint64_t refreshKey, PoolAction openPool,
                                         QWidget* parent)
    : QWidget(parent), gateway_(std::move(gateway)), refreshKey_(refreshKey), openPool_(std::move(openPool)) {
    setObjectName(QStringLiteral("sharingBlockNotices"));
    const auto& scheme = theme::scheme();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    retry_ = makeTextButton(QStringLiteral("Retry sharing updates"), QStringLiteral("retrySharingUpdatesButton"));
    retry_->setIcon(sharingIcon(SharingIcon::Refresh, scheme.primary));
    connect(retry_, &QPushButton::clicked, this, [this] { startDetached(_load(), QStringLiteral("Block notices")); });
    layout->addWidget(retry_, 0, Qt::AlignLeft);

    auto* panel = new QFrame;
    panel_ = panel;
    panel->setObjectName(QStringLiteral("blockNoticePanel"));
    panel->setStyleSheet(QStringLiteral("QFrame#blockNoticePanel { border: 1px solid %1; border-radius: 18px; "
                                        "background-color: rgba(255, 183, 77, 18); }")
                             .arg(QColor::fromRgba(theme::kWarning).name()));
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(18, 16, 18, 14);
    row->setSpacing(14);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("blockNoticeIcon"));
    icon->setPixmap(sharingPixmap(SharingIcon::Block, 26, QColor::fromRgba(theme::kWarning)));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    lines_ = new QVBoxLayout;
    lines_->setSpacing(2);
    column->addLayout(lines_);
    column->addWidget(makeLabel(QStringLiteral("Shared collections and new sharing are unavailable between these "
                                               "accounts. Independent Personal Space copies and files already "
                                               "downloaded remain available."),
                                QStringLiteral("blockNoticeText"), QStringLiteral("secondary")));
    QPushButton* view = makeTextButton(QStringLiteral("View sharing pool"), QStringLiteral("viewSharingPoolButton"));
    connect(view, &QPushButton::clicked, this, [this] {
        // The action may be empty, and calling an empty std::function would throw.
        if (openPool_) startDetached(openPool_(), QStringLiteral("Sharing pool"));
    });
    column->addWidget(view, 0, Qt::AlignLeft);
    row->addLayout(column, 1);
    layout->addWidget(panel);

    render();
    startDetached(_load(), QStringLiteral("Block notices"));
}

void SharingBlockNotices::setRefreshKey(std::uint64_t key) {
    // Passing the same key again costs no request, so callers can hand it over on every update.
    if (key == refreshKey_) return;
    refreshKey_ = key;
    startDetached(_load(), QStringLiteral("Block notices"));
}

// Neither a result nor a failure means loading, a value in _notices means loaded, and failed_
// means the retry button shows. Both are reset first, so a retry hides its own button while it
// runs.
QCoro::Task<void> SharingBlockNotices::_load() {
    QPointer<SharingBlockNotices> self(this);
    const RunMarker::Token run = loads_.begin();
    _notices.reset();
    failed_ = false;
    render();
    // The coroutine frame keeps its own copy, because the widget and its gateway_ may be destroyed
    // while the request is pending.
    const ConnectionsGateway gateway = gateway_;
    try {
        auto loading = gateway.load();
        const Json reply = co_await std::move(loading);
        // Collected in a local, since no member may be touched until the widget is known to be
        // alive.
        std::vector<SharingConnection> blockedMe;
        for (SharingConnection& c : sharingConnectionsFrom(reply))
            if (c.blockedByOther) blockedMe.push_back(std::move(c));
        // The order matters: loads_ belongs to the widget, so self has to be checked before
        // isCurrent() reads it.
        if (!self || !loads_.isCurrent(run)) co_return;
        _notices = std::move(blockedMe);
    } catch (...) {
        // A late failure of a replaced run is dropped as well; otherwise it would put the retry
        // button over the newer run's result.
        if (!self || !loads_.isCurrent(run)) co_return;
        failed_ = true;
    }
    render();
}

// Rebuilds the lines from scratch. Deleting a layout item does not delete its widget, so each
// label is released separately.
void SharingBlockNotices::render() {
    while (QLayoutItem* item = lines_->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // An unset list (still loading) and an empty one (nobody has blocked the user) both hide the
    // panel.
    const bool showPanel = !failed_ && _notices && !_notices->empty();
    if (showPanel) {
        for (const SharingConnection& c : *_notices) {
            QLabel* line = makeLabel(c.blockerName() + QStringLiteral(" has blocked you."), QStringLiteral("blockNoticeLine"));
            QFont f = line->font();
            f.setWeight(QFont::Bold);
            line->setFont(f);
            lines_->addWidget(line);
        }
    }
    retry_->setVisible(failed_);
    panel_->setVisible(showPanel);
    // Only inside a page: a widget without a parent would open as a window.
    const bool visible = failed_ || showPanel;
    // Hiding is done with or without a parent; only showing needs one.
    if (!visible || parentWidget()) setVisible(visible);
}

}  // namespace kavro::ui
