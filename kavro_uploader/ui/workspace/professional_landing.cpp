/*
 * Builds the landing once as a scrolling column of fixed slots, then fills those slots from the
 * loaded workspace in refresh(). A refresh replaces the storage summary and the four cards, but
 * keeps the notices widget and hands it a new key. Card widths follow the width of the cards area:
 * layoutCards runs after each refill and, through the event filter, on each resize of that area.
 * Clicks go back to the screen through a guarded pointer, since the screen may be gone by then.
 */
#include "kavro_uploader/ui/workspace/professional_landing.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/keyboard/key_regions.h"
#include "kavro_uploader/ui/sharing/sharing_block_notices.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/desktop_storage_summary.h"
#include "kavro_uploader/ui/workspace/flow_layout.h"
#include "kavro_uploader/ui/workspace/landing_card.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

QString collectionsCardSubtitle(std::size_t collections) {
    return QString::number(collections) + QStringLiteral(" collections \u00B7 Upload and deliver your work");
}

// Only a count of 1 takes the singular: 1 gives "1 person", while 0 and 2 give "0 people" and "2
// people".
QString poolCardSubtitle(std::size_t recipients) {
    return QString::number(recipients) + (recipients == 1 ? QStringLiteral(" person") : QStringLiteral(" people")) +
           QStringLiteral(" \u00B7 Manage everyone you share with");
}

ProfessionalLanding::ProfessionalLanding(UploaderWorkspaceScreen* screen, QWidget* parent)
    : WorkspaceBodyPage(screen, parent) {
    setObjectName(QStringLiteral("professionalLanding"));
    markKeyRegion(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("landingScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* holder = new QWidget;
    auto* centre = new QHBoxLayout(holder);
    centre->setContentsMargins(28, 28, 28, 36);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("landingContent"));
    // The content takes all the width up to 1000 pixels, and the stretches on both sides share
    // what is left. In a holder 1256 wide the margins leave 1200, so the content gets 1000 and
    // each side 100.
    content->setMaximumWidth(1000);
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    centre->addStretch(0);
    centre->addWidget(content, 1);
    centre->addStretch(0);
    scroll->setWidget(holder);

    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    summarySlot_ = new QWidget;
    summarySlot_->setObjectName(QStringLiteral("storageSummarySlot"));
    auto* summaryLayout = new QVBoxLayout(summarySlot_);
    summaryLayout->setContentsMargins(0, 0, 0, 0);
    column_->addWidget(summarySlot_);
    column_->addSpacing(14);
    // The notices about accounts that blocked this user.
    noticesSlot_ = new QWidget;
    noticesSlot_->setObjectName(QStringLiteral("blockNoticesSlot"));
    auto* noticesLayout = new QVBoxLayout(noticesSlot_);
    noticesLayout->setContentsMargins(0, 0, 0, 0);
    column_->addWidget(noticesSlot_);
    column_->addSpacing(14);

    QLabel* heading = makeLabel(QStringLiteral("Professional workspace"), QStringLiteral("landingHeading"));
    QFont hf = heading->font();
    hf.setPixelSize(30);
    hf.setWeight(QFont::Black);
    heading->setFont(hf);
    column_->addWidget(heading);
    column_->addSpacing(4);
    column_->addWidget(
        makeLabel(QStringLiteral("Choose where you want to work."), QStringLiteral("landingSubheading"), QStringLiteral("secondary")));
    column_->addSpacing(20);

    cards_ = new QWidget;
    cards_->setObjectName(QStringLiteral("landingCards"));
    new FlowLayout(cards_, 18);
    // The width of the cards depends on the width of this area, which the page's own resize event
    // does not give, so the area itself is watched.
    cards_->installEventFilter(this);
    column_->addWidget(cards_);
    column_->addStretch(1);
    // Comes last because it uses the slots and the cards area made above.
    refresh();
}

void ProfessionalLanding::refresh() {
    UploaderWorkspaceScreen* s = screen();
    const auto workspace = s->state()._workspace;
    // Without a workspace the page stays as it is; on the first call that means no cards and no
    // notices, so their pointers stay null.
    if (!workspace) return;

    // deleteLater keeps the old summary alive until control is back in the event loop, so a
    // refresh set off by its own button does not destroy it under its handler. Direct children are
    // enough, as each takes its own children with it.
    for (QWidget* old : summarySlot_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) old->deleteLater();
    QPointer<UploaderWorkspaceScreen> guard(s);
    auto* summary = new DesktopStorageSummary(
        *workspace,
        [guard] {
            if (guard) startDetached(guard->_showStoragePlans(), QStringLiteral("Storage plans failed"));
        },
        s->timings().now());
    summarySlot_->layout()->addWidget(summary);

    // Kept across loads: a new refresh key reloads them.
    if (!notices_) {
        notices_ = s->_sharingBlockNotices();
        noticesSlot_->layout()->addWidget(notices_);
    } else {
        // The key is a hash of the account's uid, its sharing revision and the workspace's
        // generation. A newly assigned workspace has a new generation and so changes the key; a
        // refresh with the same three values passes the same key.
        notices_->setRefreshKey(s->_blockNoticesKey());
    }

    // The subtitles carry counts, so the cards are made anew. The old ones leave the layout at
    // once, since until their delayed deletion it would otherwise place them beside the new ones.
    for (LandingCard* card : {collections_, pool_, instagram_, watermark_})
        if (card) {
            cards_->layout()->removeWidget(card);
            card->deleteLater();
        }
    collections_ = new LandingCard(QStringLiteral("Collections"), collectionsCardSubtitle(workspace->projects.size()),
                                   Icon::Timeline, [guard] { if (guard) guard->showProjects(); },
                                   QStringLiteral("collectionsCard"));
    pool_ = new LandingCard(QStringLiteral("Recipient Pool"), poolCardSubtitle(workspace->clients.size()), Icon::Group,
                            [guard] {
                                // _openClientPool is a coroutine that a click cannot wait for, so
                                // it is started detached, with a text for its failure.
                                if (guard) startDetached(guard->_openClientPool(), QStringLiteral("Recipient pool failed"));
                            },
                            QStringLiteral("recipientPoolCard"));
    instagram_ = new LandingCard(QStringLiteral("Instagram Publishing"),
                                 QStringLiteral("Set captions, hashtags, mentions and credits"), Icon::Instagram,
                                 [guard] {
                                     if (guard)
                                         startDetached(guard->_openInstagramSettings(),
                                                       QStringLiteral("Instagram settings failed"));
                                 },
                                 QStringLiteral("instagramCard"));
    watermark_ = new LandingCard(QStringLiteral("Delivery Watermark"),
                                 QStringLiteral("Control logo, text, position and transparency"), Icon::Watermark,
                                 [guard] {
                                     if (guard)
                                         startDetached(guard->_openWatermarkSettings(),
                                                       QStringLiteral("Watermark settings failed"));
                                 },
                                 QStringLiteral("watermarkCard"));
    // The order of this list is the order of the cards on the page.
    for (LandingCard* card : {collections_, pool_, instagram_, watermark_}) cards_->layout()->addWidget(card);
    // The new cards have no fixed width yet, and the area may keep its size, in which case no
    // resize event would set it.
    layoutCards(cards_->width());
}

void ProfessionalLanding::layoutCards(int available) {
    if (available <= 0) return;
    const int width = landingCardWidth(available);
    // A resize can come before the first workspace is loaded, when the cards are still null.
    for (LandingCard* card : {collections_, pool_, instagram_, watermark_})
        if (card) card->setFixedWidth(width);
    // New widths can change how many cards fit in a row and so the height of the area; the layout
    // drops what it worked out and the column is told to ask again.
    cards_->layout()->invalidate();
    cards_->updateGeometry();
}

bool ProfessionalLanding::eventFilter(QObject* watched, QEvent* event) {
    // The resize is only observed; the base class decides whether the event goes on.
    if (watched == cards_ && event->type() == QEvent::Resize) layoutCards(cards_->width());
    return WorkspaceBodyPage::eventFilter(watched, event);
}

}  // namespace kavro::ui
