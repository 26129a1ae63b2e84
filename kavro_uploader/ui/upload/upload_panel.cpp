// The upload panel and the selection methods of the workspace screen that
// it drives.
#include "kavro_uploader/ui/upload/upload_panel.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>

#include "kavro_uploader/ui/keyboard/tab_order.h"
#include "kavro_uploader/ui/upload/info_button.h"
#include "kavro_uploader/ui/upload/tinted_frame.h"
#include "kavro_uploader/ui/upload/upload_category_card.h"
#include "kavro_uploader/ui/upload/upload_drop_zone.h"
#include "kavro_uploader/ui/upload/upload_icons.h"
#include "kavro_uploader/ui/upload/upload_list_composition.h"
#include "kavro_uploader/ui/upload/upload_presentation.h"
#include "kavro_uploader/ui/upload/upload_run_state.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

namespace {

QColor accentColor() { return QColor::fromRgba(kUploadAccent); }

QString areaTitle(_ProjectArea area) {
    return area == _ProjectArea::rawFiles ? QStringLiteral("RAW FILES") : QStringLiteral("SIGNATURE EDITS");
}

// Serves as an identifier, not as text for display: it ends the object names of the tab and of its
// formats button, as in uploadAreaTab-rawFiles.
QString areaName(_ProjectArea area) {
    return area == _ProjectArea::rawFiles ? QStringLiteral("rawFiles") : QStringLiteral("signatureEdits");
}

// Covers a whole run: _preparing is set while files are listed and checked, _uploading while they
// are sent. refresh() locks the tabs and cards by it, and the two selection methods at the end
// refuse to act.
bool busy(const _UploaderWorkspaceScreenState& state) { return state._uploading || state._preparing; }

// The counts of the tabs: the stored listing's, else the collection's own.
struct AreaCounts {
    std::int64_t signatureEdits = 0;
    std::int64_t rawPhotos = 0;
    std::int64_t rawVideos = 0;
};

// Starts from the selected collection's counts, or zeros without one, then lets the stored listing
// replace them one at a time. A collection with 12 photos and 3 videos whose listing gives 15
// photos and no video count yields 15 and 3.
AreaCounts areaCounts(const _UploaderWorkspaceScreenState& state) {
    AreaCounts counts;
    if (state._selectedProject) {
        counts.signatureEdits = state._selectedProject->signatureEditCount;
        counts.rawPhotos = state._selectedProject->rawPhotoCount;
        counts.rawVideos = state._selectedProject->rawVideoCount;
    }
    const DesktopProjectContents& stored = state._storedFiles;
    // An absent count falls back, but a stored 0 is a value and wins, so an emptied area shows 0
    // rather than the collection's older number.
    counts.signatureEdits = stored.signatureEditCount.value_or(counts.signatureEdits);
    counts.rawPhotos = stored.rawPhotoCount.value_or(counts.rawPhotos);
    counts.rawVideos = stored.rawVideoCount.value_or(counts.rawVideos);
    return counts;
}

}  // namespace

// ---- Area tab ------------------------------------------------------------------

UploadAreaTab::UploadAreaTab(_ProjectArea area, const TooltipKey& formatsKey, QWidget* parent)
    : SelectableTile(parent), area_(area) {
    setObjectName(QStringLiteral("uploadAreaTab-") + areaName(area));
    setMinimumHeight(84);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(14, 12, 14, 14);
    row_->setSpacing(12);

    auto* badge = new QLabel(this);
    badge->setFixedSize(40, 40);
    badge->setAlignment(Qt::AlignCenter);
    // Lets clicks on the badge fall through to the tab, as for the labels below. The formats
    // button does not get this attribute and so keeps its clicks to itself.
    badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    badge->setStyleSheet(QStringLiteral("background-color: rgba(200, 245, 106, 38); border-radius: 20px;"));
    badge->setPixmap(uploadIconPixmap(area == _ProjectArea::rawFiles ? UploadIcon::Camera : UploadIcon::AutoAwesome,
                                      21, accentColor()));
    row_->addWidget(badge, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    title_ = new QLabel(areaTitle(area), this);
    title_->setObjectName(QStringLiteral("uploadAreaTabTitle"));
    title_->setTextFormat(Qt::PlainText);
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    title_->setStyleSheet(QStringLiteral("font-weight: 800; font-size: 14px; letter-spacing: 0.8px;"));
    titleRow->addWidget(title_);
    info_ = new InfoButton(uploadFormatsLabel(area), uploadFormatsText(area), formatsKey, 28,
                           QStringLiteral("uploadFormatsInfo-") + areaName(area), this);
    titleRow->addWidget(info_);
    marker_ = new QLabel(QStringLiteral("✓"), this);
    marker_->setObjectName(QStringLiteral("uploadAreaSelectedMarker"));
    marker_->setAttribute(Qt::WA_TransparentForMouseEvents);
    marker_->setStyleSheet(QStringLiteral("color: #C8F56A; font-weight: 800;"));
    // Hidden explicitly, so that isVisibleTo() in setSelected() reports false until the tab is
    // first selected.
    marker_->hide();
    titleRow->addWidget(marker_);
    titleRow->addStretch();
    texts->addLayout(titleRow);
    subtitle_ = new QLabel(this);
    subtitle_->setObjectName(QStringLiteral("uploadAreaTabSubtitle"));
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setAttribute(Qt::WA_TransparentForMouseEvents);
    subtitle_->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 170); font-size: 12px;"));
    texts->addWidget(subtitle_);
    // The texts take the spare width, which pushes a widget appended later by setTrailing() to the
    // right end.
    row_->addLayout(texts, 1);
    // Comes last because it reads both labels. The subtitle is still empty here; setSubtitle()
    // renews the name once the counts are known.
    updateAccessibleName();
}

void UploadAreaTab::setSubtitle(const QString& subtitle) {
    // refresh() passes the subtitle on each run, so an unchanged text stops here without touching
    // the label or the accessible name.
    if (subtitle_->text() == subtitle) return;
    subtitle_->setText(subtitle);
    updateAccessibleName();
}

QString UploadAreaTab::subtitle() const { return subtitle_->text(); }

void UploadAreaTab::setSelected(bool selected) {
    // Asks isVisibleTo() because isVisible() is false while the panel itself is not shown, which
    // would make a selected tab look out of date. The marker is compared as well as the base
    // state, so a difference in either one is put right.
    if (isSelected() == selected && marker_->isVisibleTo(this) == selected) return;
    SelectableTile::setSelected(selected);
    marker_->setVisible(selected);
    update();
}

void UploadAreaTab::setTrailing(QWidget* widget) {
    // The layout makes the tab the widget's parent. Null is ignored, and a second call adds
    // another widget instead of replacing the first.
    if (widget) row_->addWidget(widget, 0, Qt::AlignVCenter);
}

void UploadAreaTab::updateAccessibleName() {
    // Joins both labels into one name for screen readers, for example "RAW FILES. 12 photos · 3
    // videos".
    setAccessibleName(title_->text() + QStringLiteral(". ") + subtitle_->text());
}

// Selection takes precedence over hovering, and a locked tab shows no hover fill, as it would not
// react to a click. The underline fills the bottom 3 pixels: at a height of 84 it starts at y =
// 81.
void UploadAreaTab::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isSelected()) {
        p.fillRect(rect(), QColor(255, 255, 255, 10));
        p.fillRect(QRect(0, height() - 3, width(), 3), accentColor());
    } else if (underMouse() && !isTapLocked()) {
        p.fillRect(rect(), QColor(255, 255, 255, 6));
    }
}

// ---- Panel ---------------------------------------------------------------------

UploadPanel::UploadPanel(UploaderWorkspaceScreen* screen, QWidget* parent) : QWidget(parent), screen_(screen) {
    setObjectName(QStringLiteral("uploadPanel"));
    // The screen must exist during construction, since it is used here without a check. Later
    // calls go through the guarded pointer and test it first.
    auto& state = screen->state();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* tabs = new QWidget(this);
    tabs->setObjectName(QStringLiteral("uploadAreaTabs"));
    tabRow_ = new QBoxLayout(QBoxLayout::LeftToRight, tabs);
    tabRow_->setContentsMargins(0, 0, 0, 0);
    tabRow_->setSpacing(0);
    signatureTab_ = new UploadAreaTab(_ProjectArea::signatureEdits, state._signatureFormatsKey, tabs);
    rawTab_ = new UploadAreaTab(_ProjectArea::rawFiles, state._rawFormatsKey, tabs);
    tabDivider_ = new QWidget(tabs);
    tabDivider_->setFixedWidth(1);
    tabDivider_->setStyleSheet(QStringLiteral("background-color: rgba(255, 255, 255, 30);"));
    tabRow_->addWidget(signatureTab_, 1);
    tabRow_->addWidget(tabDivider_);
    tabRow_->addWidget(rawTab_, 1);
    column->addWidget(tabs);
    for (UploadAreaTab* tab : {signatureTab_, rawTab_}) {
        // The click changes the workspace state and not the tab; the tab's look follows when
        // refresh() reads the new area.
        connect(tab, &QAbstractButton::clicked, this, [this, area = tab->area()] {
            if (screen_) screen_->_selectProjectArea(area);
        });
    }

    surface_ = new TintedFrame(this);
    surface_->setObjectName(QStringLiteral("uploadWorkspace"));
    surface_->setRadius(20);
    auto* surfaceLayout = new QVBoxLayout(surface_);
    surfaceLayout->setContentsMargins(14, 14, 14, 14);
    split_ = new QBoxLayout(QBoxLayout::LeftToRight);
    split_->setSpacing(14);
    cardColumn_ = new QWidget(surface_);
    cardColumn_->setObjectName(QStringLiteral("uploadCategoryCards"));
    cardLayout_ = new QVBoxLayout(cardColumn_);
    cardLayout_->setContentsMargins(0, 0, 0, 0);
    cardLayout_->setSpacing(8);
    split_->addWidget(cardColumn_, 0, Qt::AlignTop);
    dropZone_ = new UploadDropZone(screen, accentColor(), surface_);
    split_->addWidget(dropZone_, 1);
    surfaceLayout->addLayout(split_);
    column->addWidget(surface_);

    connect(screen, &UploaderWorkspaceScreen::rebuilt, this, [this](int parts) {
        // The parts are bit flags, and either of these two is enough. A rebuild that carries
        // neither leaves the panel as it is.
        if (parts & (UploaderWorkspaceScreen::Body | UploaderWorkspaceScreen::UploadPanel)) refresh();
    });
    // Needs the tabs, the card column and the split made above. The width is provisional, and
    // resizeEvent() arranges the panel again when a real size arrives.
    applyLayout(width());
    refresh();
}

UploadAreaTab* UploadPanel::tab(_ProjectArea area) const {
    return area == _ProjectArea::rawFiles ? rawTab_ : signatureTab_;
}

void UploadPanel::setRawSharingSwitch(QWidget* widget) {
    rawTab_->setTrailing(widget);
    // The switch is made outside the panel, so the tab stops have to be put in order again once it
    // has its place.
    orderTabStopsAsLaidOut(this);
}

void UploadPanel::rebuildCards() {
    const auto& state = screen_->state();
    // The cards are kept while the area stays the same, so a progress update does not replace
    // them. cardsBuilt_ forces the first build: cardsArea_ starts as signatureEdits and would
    // otherwise match with no card made.
    if (cardsBuilt_ && cardsArea_ == state._projectArea) return;
    // Deletion waits for the event loop, so a card is not destroyed while it may still be handling
    // an event. Clearing the list right after keeps refresh() from reaching the outgoing cards.
    for (UploadCategoryCard* card : cards_) card->deleteLater();
    cards_.clear();
    for (UploadCategory category : categoriesOf(state._projectArea)) {
        auto* card = new UploadCategoryCard(category, state._settingsKeys.at(category), cardColumn_);
        connect(card, &QAbstractButton::clicked, this, [this, category] {
            if (screen_) screen_->_selectCategory(category);
        });
        cardLayout_->addWidget(card);
        cards_.push_back(card);
    }
    cardsArea_ = state._projectArea;
    cardsBuilt_ = true;
}

// Sets the whole panel from the state, so it can be called at any time and repeatedly. Once the
// screen has gone it leaves the last look in place.
void UploadPanel::refresh() {
    if (!screen_) return;
    const auto& state = screen_->state();
    const AreaCounts counts = areaCounts(state);
    signatureTab_->setSubtitle(QString::number(counts.signatureEdits) + QStringLiteral(" professionally finished files"));
    rawTab_->setSubtitle(QString::number(counts.rawPhotos) + QStringLiteral(" photos · ") +
                         QString::number(counts.rawVideos) + QStringLiteral(" videos"));
    const bool locked = busy(state);
    for (UploadAreaTab* tab : {signatureTab_, rawTab_}) {
        tab->setSelected(tab->area() == state._projectArea);
        tab->setTapLocked(locked);
    }
    // Must precede the loop below: new cards get their selection and lock there.
    rebuildCards();
    for (UploadCategoryCard* card : cards_) {
        card->setSelected(card->category() == state._selectedCategory);
        card->setTapLocked(locked);
    }
    const QColor color = _uploadCategoryTheme(state._selectedCategory);
    surface_->setTint(color, _uploadCategoryGradient(state._selectedCategory, 1.0), 0.07, 0.25, 1);
    dropZone_->setAccent(color, _uploadCategoryGradient(state._selectedCategory, 1.0));
    dropZone_->refresh();
    // The cards, made after the drop zone, before it as they show beside it.
    orderTabStopsAsLaidOut(this);
}

int UploadPanel::tabsSideBySideWidth() const {
    // The 1 is the divider's width; the row has no spacing or margins to add. Tabs needing 220 and
    // 250 give 471, so they stand side by side at 471 and stack at 470.
    return signatureTab_->minimumSizeHint().width() + 1 + rawTab_->minimumSizeHint().width();
}

QSize UploadPanel::minimumSizeHint() const {
    // The narrow arrangement's width: a scrolling page may make the panel
    // that narrow, and the tabs and cards then stack.
    const int tabs = std::max(signatureTab_->minimumSizeHint().width(), rawTab_->minimumSizeHint().width());
    const QMargins margins = surface_->layout()->contentsMargins();
    // Stacked parts need the wider one's width, not the sum. With cards at 150 and a drop zone at
    // 300, the two margins of 14 make 328.
    const int surface = std::max(cardColumn_->minimumSizeHint().width(), dropZone_->minimumSizeHint().width()) +
                        margins.left() + margins.right();
    return {std::max(tabs, surface), QWidget::minimumSizeHint().height()};
}

// Decides two things independently: the tabs stack according to what their contents need, the
// cards according to the fixed limit. A panel can therefore have stacked tabs and cards beside the
// drop zone, or the reverse.
void UploadPanel::applyLayout(int width) {
    tabsStacked_ = width < tabsSideBySideWidth();
    tabRow_->setDirection(tabsStacked_ ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    // The thin line between them runs across the tabs' direction.
    tabDivider_->setMinimumSize(tabsStacked_ ? QSize(0, 1) : QSize(1, 0));
    tabDivider_->setMaximumSize(tabsStacked_ ? QSize(QWIDGETSIZE_MAX, 1) : QSize(1, QWIDGETSIZE_MAX));
    const bool beside = width >= kSideBySideWidth;
    beside_ = beside;
    split_->setDirection(beside ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    split_->setSpacing(beside ? 14 : 12);
    if (beside)
        cardColumn_->setFixedWidth(216);
    else {
        // Undoes setFixedWidth(), which sets minimum and maximum alike; otherwise the column would
        // stay 216 wide above the drop zone.
        cardColumn_->setMinimumWidth(0);
        cardColumn_->setMaximumWidth(QWIDGETSIZE_MAX);
    }
    // Beside the drop zone the column keeps its own height at the top. Stacked, an empty alignment
    // lets it fill the full width.
    split_->setAlignment(cardColumn_, beside ? Qt::AlignTop : Qt::Alignment());
}

void UploadPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int width = event->size().width();
    // Rearranges when a limit is crossed: going from 700 to 600 leaves the cards alone, going on
    // to 499 moves them. An old width below 0 means there was no earlier size, and the arrangement
    // is then applied whatever the flags say.
    if ((width >= kSideBySideWidth) != beside_ || (width < tabsSideBySideWidth()) != tabsStacked_ ||
        event->oldSize().width() < 0)
        applyLayout(width);
}

// ---- Screen methods --------------------------------------------------------------

QWidget* UploaderWorkspaceScreen::_projectAreaWorkspace() { return new kavro::ui::UploadPanel(this); }

// No parent is passed, so the caller has to place the drop zone in a layout or widget that will
// own it.
QWidget* UploaderWorkspaceScreen::_uploadDestinationControls(QColor accent) { return new UploadDropZone(this, accent); }

void UploaderWorkspaceScreen::_selectProjectArea(_ProjectArea area) {
    // A running upload finds its rows by index and file, so clearing them below in the middle of a
    // run would cut it off from its rows.
    if (busy(state_)) return;
    state_._projectArea = area;
    // The category has to move with the area, or no card of the new area would match and be
    // marked. Choosing the current area again also returns to its first category.
    state_._selectedCategory = firstCategoryOf(area);
    state_._uploadRows.clear();
    state_._errorText.reset();
    changed();
}

// Leaves the area as it is, so the category should be one of the current area's; the cards pass
// just those.
void UploaderWorkspaceScreen::_selectCategory(UploadCategory category) {
    if (busy(state_)) return;
    state_._selectedCategory = category;
    state_._uploadRows.clear();
    state_._errorText.reset();
    changed();
}

std::vector<const DesktopDownloadFile*> UploaderWorkspaceScreen::_storedFilesForCategory() const {
    return storedFilesForCategory(state_);
}

UploadRunState& UploaderWorkspaceScreen::uploadRunState() {
    // Made on first use. The upload coroutines call this first and then copy the shared pointer,
    // which keeps the run state alive when the screen closes before they end.
    if (!uploadRunState_) uploadRunState_ = std::make_shared<UploadRunState>();
    return *uploadRunState_;
}

}  // namespace kavro::ui
