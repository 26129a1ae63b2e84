/*
 * Builds the lasting widgets once and brings everything that depends on the screen's state up to
 * date in refresh(). Clicks start coroutines of the screen, and their results are read back from
 * the screen's state: the page keeps no collection of its own, just the id of the one whose panel
 * it built last. refresh() hands the workspace to the ladder, then rebuildPanel() either shows the
 * page for no selection or builds a whole new panel and swaps it into the scroll area. The
 * ladder's width is handled apart from this, from the window's width, when the page is resized or
 * shown.
 */
#include "kavro_uploader/ui/workspace/collections_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/collections/collection_header.h"
#include "kavro_uploader/ui/collections/collections_icons.h"
#include "kavro_uploader/ui/collections/project_ladder.h"
#include "kavro_uploader/ui/keyboard/key_regions.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/error_retry.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

namespace {

// Both buttons for a new collection go through here. A click handler is not a coroutine and cannot
// await the task, so it is started detached.
void startAddProject(UploaderWorkspaceScreen* screen) {
    startDetached(screen->_addProject(), QStringLiteral("Creating a collection failed"));
}

}  // namespace

// The lasting widgets must all exist before the closing fitLadder() and refresh(), since those use
// the member pointers, which have no initial values in the class. Widgets made without a parent
// get one when they enter a layout or the scroll area, and Qt deletes them with that parent.
CollectionsPage::CollectionsPage(UploaderWorkspaceScreen* screen, QWidget* parent) : WorkspaceBodyPage(screen, parent) {
    setObjectName(QStringLiteral("collectionsPage"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // Left: the ladder.
    ladderPane_ = new QWidget;
    ladderPane_->setObjectName(QStringLiteral("collectionsLadderPane"));
    markKeyRegion(ladderPane_);
    auto* left = new QVBoxLayout(ladderPane_);
    left->setContentsMargins(14, 18, 10, 0);
    left->setSpacing(8);
    auto* heading = new QHBoxLayout;
    heading->setContentsMargins(8, 0, 4, 0);
    QLabel* title = makeLabel(QStringLiteral("COLLECTIONS"), QStringLiteral("collectionsHeading"), QStringLiteral("secondary"));
    QFont f = title->font();
    f.setPixelSize(12);
    f.setWeight(QFont::Black);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
    title->setFont(f);
    heading->addWidget(title, 1);
    auto* add = new QPushButton;
    add->setObjectName(QStringLiteral("newCollectionButton"));
    add->setToolTip(QStringLiteral("New collection"));
    add->setAccessibleName(QStringLiteral("New collection"));
    add->setIcon(collectionIcon(CollectionGlyph::Add, theme::scheme().onPrimary, 22));
    add->setIconSize(QSize(22, 22));
    add->setFixedSize(38, 38);
    add->setCursor(Qt::PointingHandCursor);
    // The radius of 19 is half the fixed size of 38, which makes the button a circle; change the
    // two together.
    add->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 19px; }"
                                      "QPushButton:hover { background: %2; }")
                           .arg(theme::scheme().primary.name(), theme::scheme().primary.lighter(112).name()));
    // The constructor's parameter hides the accessor screen(), so the lambda has to reach it
    // through this.
    connect(add, &QPushButton::clicked, this, [this] { startAddProject(this->screen()); });
    heading->addWidget(add);
    left->addLayout(heading);
    ladder_ = new ProjectLadder;
    connect(ladder_, &ProjectLadder::entryPressed, this, [this](int r) { pressEntry(r); });
    left->addWidget(ladder_, 1);
    // Has the same stretch of 1 as the ladder because it takes the ladder's place: refresh() shows
    // exactly one of the two.
    emptyLadder_ = makeLabel(QStringLiteral("No collections yet. Select + to create your first collection."),
                             QStringLiteral("collectionsEmptyText"), QStringLiteral("secondary"));
    emptyLadder_->setAlignment(Qt::AlignCenter);
    emptyLadder_->setContentsMargins(12, 0, 12, 0);
    left->addWidget(emptyLadder_, 1);
    row->addWidget(ladderPane_);

    // Right: the selected collection, separated by a thin line.
    auto* rule = new QFrame;
    rule->setObjectName(QStringLiteral("collectionsPaneRule"));
    rule->setFixedWidth(1);
    rule->setStyleSheet(QStringLiteral("background-color: rgba(255, 255, 255, 26);"));
    row->addWidget(rule);
    auto* rightHolder = new QWidget;
    rightHolder->setObjectName(QStringLiteral("collectionsPanePage"));
    markKeyRegion(rightHolder);
    right_ = new QStackedLayout(rightHolder);
    row->addWidget(rightHolder, 1);

    nothingSelected_ = new QWidget;
    nothingSelected_->setObjectName(QStringLiteral("noCollectionSelected"));
    auto* centre = new QVBoxLayout(nothingSelected_);
    centre->addStretch();
    auto* folder = new QLabel;
    folder->setObjectName(QStringLiteral("noCollectionIcon"));
    folder->setPixmap(collectionGlyphPixmap(CollectionGlyph::NewFolder, 72, theme::scheme().primary));
    centre->addWidget(folder, 0, Qt::AlignHCenter);
    centre->setSpacing(18);
    QLabel* prompt = makeLabel(QStringLiteral("Create a collection to begin uploading."),
                               QStringLiteral("noCollectionText"));
    QFont pf = prompt->font();
    pf.setPixelSize(18);
    pf.setWeight(QFont::DemiBold);
    prompt->setFont(pf);
    prompt->setAlignment(Qt::AlignCenter);
    // Half the one-line width plus 40 leaves the text room to wrap without becoming a narrow
    // column: a line of 300 pixels gives a minimum of 190. The measurement depends on the font, so
    // it has to follow setFont().
    prompt->setMinimumWidth(prompt->fontMetrics().horizontalAdvance(prompt->text()) / 2 + 40);
    centre->addWidget(prompt);
    QPushButton* create = makeFilledButton(QStringLiteral("New collection"), QStringLiteral("noCollectionNewButton"));
    create->setIcon(collectionIcon(CollectionGlyph::Add, theme::scheme().onPrimary));
    create->setStyleSheet(QStringLiteral("QPushButton { padding: 10px 20px; }"));
    connect(create, &QPushButton::clicked, this, [this] { startAddProject(this->screen()); });
    centre->addWidget(create, 0, Qt::AlignHCenter);
    // The screen's error has no upload area to show it while nothing is
    // selected (a collection created but not yet loaded, for one).
    noSelectionError_ = makeLabel({}, QStringLiteral("noCollectionError"), QStringLiteral("error"));
    noSelectionError_->setAlignment(Qt::AlignCenter);
    noSelectionError_->setContentsMargins(40, 0, 40, 0);
    noSelectionError_->hide();
    centre->addWidget(noSelectionError_);
    noSelectionRetry_ = makeErrorRetryButton(screen);
    centre->addWidget(noSelectionRetry_, 0, Qt::AlignHCenter);
    centre->addStretch();
    right_->addWidget(nothingSelected_);

    panelScroll_ = new QScrollArea;
    panelScroll_->setObjectName(QStringLiteral("projectPanelScroll"));
    panelScroll_->setWidgetResizable(true);
    panelScroll_->setFrameShape(QFrame::NoFrame);
    // The panel fits from the window's smallest width on; should a long
    // text still make it wider, it scrolls rather than being cut off.
    panelScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    panelScroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    panelScroll_->viewport()->setAutoFillBackground(false);
    right_->addWidget(panelScroll_);

    fitLadder();
    refresh();
}

// Can be called at any time after construction, as it derives everything from the current state.
// With no selected project the ladder gets an empty id, and the right side falls back to the
// prompt.
void CollectionsPage::refresh() {
    const auto& state = screen()->state();
    const std::optional<QString> selectedId =
        state._selectedProject ? std::optional<QString>(state._selectedProject->id) : std::nullopt;
    ladder_->show(state._workspace, selectedId);
    // A missing workspace counts as empty just like one without projects, so the hint text
    // replaces the ladder in both cases.
    const bool empty = !state._workspace || state._workspace->projects.empty();
    ladder_->setVisible(!empty);
    emptyLadder_->setVisible(empty);
    rebuildPanel();
}

// Makes a new panel on each call instead of updating the old one, so nothing in it can show stale
// data; what has to survive a rebuild, such as the scroll position, must be carried over by hand.
// The error label and its button belong to the lasting page and are updated first, before the
// early return.
void CollectionsPage::rebuildPanel() {
    const auto& state = screen()->state();
    noSelectionError_->setText(state._errorText.value_or(QString()));
    noSelectionError_->setVisible(state._errorText.has_value());
    refreshErrorRetryButton(noSelectionRetry_, *screen());
    if (!state._selectedProject) {
        // The panel stays in the scroll area until the event loop deletes it. panel_ is a QPointer
        // and then becomes null by itself, so a later refresh without a selection does not touch a
        // deleted widget.
        if (panel_) panel_->deleteLater();
        // Without an id the next panel starts at the top, even if the same collection is selected
        // again.
        panelProjectId_.reset();
        right_->setCurrentWidget(nothingSelected_);
        return;
    }
    // This refers into the screen's state and is read again near the end for its id, so nothing
    // called in between, _uploadArea() included, may replace the selection.
    const UploaderProject& project = *state._selectedProject;
    // The same collection keeps its scroll position across rebuilds.
    const int scroll = panelProjectId_ == project.id ? panelScroll_->verticalScrollBar()->value() : 0;
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("projectPanel"));
    auto* outer = new QVBoxLayout(panel);
    outer->setContentsMargins(24, 22, 24, 24);
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("projectCard"));
    // The selector names the card, which keeps its border and radius off the other frames inside
    // it, such as the divider.
    card->setStyleSheet(QStringLiteral("QFrame#projectCard { background: %1; border: 1px solid rgba(255,255,255,20); "
                                       "border-radius: 22px; }")
                            .arg(theme::scheme().surfaceContainer.name()));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 22, 24, 24);
    column->setSpacing(18);
    column->addWidget(new CollectionHeader(screen(), project, card));
    auto* divider = new QFrame;
    divider->setObjectName(QStringLiteral("projectCardDivider"));
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background-color: rgba(255, 255, 255, 26);"));
    column->addWidget(divider);
    // The upload area (the screen's upload-area slot).
    uploadArea_ = screen()->_uploadArea();
    // The slot may be empty, in which case the card holds just the header and the divider. Once
    // added, the widget belongs to the panel and goes away with it, which clears uploadArea_
    // unless a newer one is already set.
    if (uploadArea_) column->addWidget(uploadArea_);
    outer->addWidget(card);
    outer->addStretch();

    // setWidget() would delete the previous panel at once. Taking it out first allows
    // deleteLater() instead, which matters when the rebuild was started by a signal from a widget
    // inside that panel.
    QWidget* old = panelScroll_->takeWidget();
    panelScroll_->setWidget(panel);
    panel_ = panel;
    if (old) old->deleteLater();
    panelProjectId_ = project.id;
    right_->setCurrentWidget(panelScroll_);
    // Comes after the swap because the scroll bar now has to describe the new panel; a value
    // beyond its range is limited to the range.
    panelScroll_->verticalScrollBar()->setValue(scroll);
}

// A row without a project behind it is ignored. The selection is not changed here: the screen's
// coroutine does that, and the page shows it at the next refresh().
void CollectionsPage::pressEntry(int row) {
    const UploaderProject* project = ladder_->ladderModel()->projectAt(row);
    if (!project) return;
    startDetached(screen()->_selectProject(*project), QStringLiteral("Selecting the collection failed"));
}

// Takes 27 percent of the window's width, kept within 160 to 330: a window of 1000 gives 270, one
// of 500 gives 160 instead of 135, and one of 1400 gives 330 instead of 378.
void CollectionsPage::fitLadder() {
    const QWidget* frame = window();
    // window() returns the page itself while it has no parent window; the page's own width is used
    // then.
    const int windowWidth = frame && frame != this ? frame->width() : width();
    ladderPane_->setFixedWidth(std::clamp(static_cast<int>(windowWidth * kLadderShare), kLadderMinimum, kLadderMaximum));
}

void CollectionsPage::resizeEvent(QResizeEvent* event) {
    WorkspaceBodyPage::resizeEvent(event);
    fitLadder();
}

// The page may have been built before it was placed in its window, so the width found by the
// constructor can be out of date by the time it is shown.
void CollectionsPage::showEvent(QShowEvent* event) {
    WorkspaceBodyPage::showEvent(event);
    fitLadder();
}

}  // namespace kavro::ui
