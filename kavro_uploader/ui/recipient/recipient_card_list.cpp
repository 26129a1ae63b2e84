#include "kavro_uploader/ui/recipient/recipient_card_list.h"

#include <QApplication>
#include <QKeyEvent>
#include <QScopedValueRollback>
#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <tuple>
#include <utility>

#include "kavro_uploader/ui/recipient/project_card.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {
namespace {

// The list's margins, and the gaps between its blocks and grids.
constexpr int kLeft = 28, kTopMargin = 24, kRight = 28, kBottom = 28;
constexpr int kAfterTop = 10;
constexpr int kAfterPrivate = 36;
constexpr int kAfterMiddle = 10;
// What else Tab or a keyboard scroll must not leave above or below a card.
constexpr int kVisibleMargin = 16;
// How many collections before the one at the top of the view a reload looks
// for when that one is gone.
constexpr int kPredecessors = 256;

// What decides which lines a card shows, and so its height: the kind of its
// collection (shown as personal in the private grid too), then the state.
enum Shape : std::uint8_t {
    ShapePrivate = SortedCollections::Private,
    ShapePersonal = SortedCollections::Personal,
    ShapeCreated = SortedCollections::Dated,
    ShapeLinked = SortedCollections::Linked,
    ShapeStatus = 0x10,    // a download's status or the last outcome
    ShapeProgress = 0x20,  // a started download's bar
};
constexpr std::uint8_t kStateShape = ShapeStatus | ShapeProgress;

int clampToInt(qint64 value) { return static_cast<int>(std::clamp<qint64>(value, INT_MIN / 2, INT_MAX / 2)); }

int blockHeight(QWidget* block, int width) {
    const int height = block->hasHeightForWidth() ? block->heightForWidth(width) : block->sizeHint().height();
    return std::max({height, block->minimumHeight(), 0});
}

// The widgets of a block that Tab reaches, top to bottom, left to right.
std::vector<QWidget*> blockTabStops(QWidget* block) {
    std::vector<std::pair<QPoint, QWidget*>> found;
    for (QWidget* w : block->findChildren<QWidget*>()) {
        if (!(w->focusPolicy() & Qt::TabFocus)) continue;
        const QPoint at = w->mapTo(block, QPoint(0, 0));
        found.emplace_back(QPoint(at.x(), at.y()), w);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first.y() != b.first.y() ? a.first.y() < b.first.y() : a.first.x() < b.first.x();
    });
    std::vector<QWidget*> stops;
    for (const auto& [at, w] : found) stops.push_back(w);
    return stops;
}

bool takesKeyboard(const QWidget* w, const QWidget* list) {
    return w->isEnabled() && w->isVisibleTo(list) && (w->focusPolicy() & Qt::TabFocus);
}

}  // namespace

RecipientCardList::RecipientCardList(UploaderWorkspaceScreen* screen, QWidget* top, QWidget* middle, QWidget* parent)
    : QAbstractScrollArea(parent), screen_(screen), top_(top), middle_(middle) {
    setObjectName(QStringLiteral("recipientList"));
    setAccessibleName(QStringLiteral("Collections"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QAbstractScrollArea#recipientList { background: transparent; }"));
    verticalScrollBar()->setSingleStep(48);
    top_->setParent(viewport());
    middle_->setParent(viewport());
    top_->show();
    middle_->show();
}

RecipientCardList::~RecipientCardList() { releaseWorkspace(std::move(sorted_)); }

int RecipientCardList::contentWidth() const { return std::max(1, viewport()->width() - kLeft - kRight); }

bool RecipientCardList::personal(int grid, const Entry& entry) const {
    return grid == Private || (entry.shape & ShapePersonal);
}

bool RecipientCardList::canUseStorage() const {
    const _UploaderWorkspaceScreenState& state = screen_->state();
    return state._workspace && state._workspace->canUseStorage(screen_->timings().now());
}

// ---- The collections and the state ---------------------------------------------

void RecipientCardList::setCollections(std::shared_ptr<const SortedCollections> sorted) {
    if (sorted == sorted_) return;
    if (!pendingAnchor_) pendingAnchor_ = lastingAnchor();
    for (Rows& rows : grids_) rows.entries.clear();
    stateMarked_.clear();
    indexInGrid_.clear();
    if (sorted) {
        // Only the order and the kinds are read: no record is touched.
        const std::size_t count = sorted->size();
        indexInGrid_.resize(count);
        grids_[Shared].entries.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t kind = sorted->kindAt(i);
            const int grid = (kind & SortedCollections::Private) ? Private : Shared;
            Rows& rows = grids_[grid];
            indexInGrid_[i] = static_cast<int>(rows.entries.size());
            Entry entry;
            entry.project = sorted->order()[i];
            entry.shape = grid == Private ? (kind | ShapePersonal) : kind;
            rows.entries.push_back(entry);
        }
    }
    std::shared_ptr<const SortedCollections> previous = std::move(sorted_);
    sorted_ = std::move(sorted);

    // The cards made stay with their collections where those are still
    // listed; the others go back to the spares.
    std::vector<Made> kept;
    QWidget* focused = QApplication::focusWidget();
    const QScopedValueRollback placing(placing_, true);
    const std::vector<Made> before = std::move(made_);
    made_.clear();
    for (const Made& made : before) {
        const auto place = locate(made.card->projectId());
        const bool taken = place && std::any_of(kept.begin(), kept.end(), [&](const Made& k) {
                               return k.grid == place->first && k.index == place->second;
                           });
        if (place && !taken) {
            kept.push_back({made.card, place->first, place->second});
        } else {
            // Its collection is gone: the keyboard stays in the list.
            if (focused && made.card->isAncestorOf(focused)) setFocus(Qt::OtherFocusReason);
            release(made.card);
        }
    }
    made_ = std::move(kept);
    releaseWorkspace(std::move(previous));
}

void RecipientCardList::clear() {
    pendingFocus_.reset();  // the keyboard is on the page shown instead
    revealFocus_ = false;
    if (!sorted_) return;
    if (!pendingAnchor_) pendingAnchor_ = lastingAnchor();
    {
        const QScopedValueRollback placing(placing_, true);
        const std::vector<Made> before = std::move(made_);
        made_.clear();
        for (const Made& made : before) release(made.card);
    }
    for (Rows& rows : grids_) rows.entries.clear();
    stateMarked_.clear();
    indexInGrid_.clear();
    releaseWorkspace(std::move(sorted_));
    computeLayout();
    updateRange();
}

std::optional<std::pair<int, int>> RecipientCardList::locate(const QString& projectId) const {
    if (!sorted_) return std::nullopt;
    const int index = sorted_->indexOf(projectId);
    if (index < 0) return std::nullopt;
    const int grid = (sorted_->kindAt(static_cast<std::size_t>(index)) & SortedCollections::Private) ? Private : Shared;
    return std::make_pair(grid, indexInGrid_[static_cast<std::size_t>(index)]);
}

void RecipientCardList::markState() {
    for (const auto& [grid, index] : stateMarked_)
        grids_[grid].entries[static_cast<std::size_t>(index)].shape &= static_cast<std::uint8_t>(~kStateShape);
    stateMarked_.clear();
    const _UploaderWorkspaceScreenState& state = screen_->state();
    const auto mark = [this](const QString& id, std::uint8_t bits) {
        if (const auto place = locate(id)) {
            grids_[place->first].entries[static_cast<std::size_t>(place->second)].shape |= bits;
            stateMarked_.push_back(*place);
        }
    };
    // Only the few collections that the state names differ from their kind.
    for (const auto& [id, download] : state._downloads)
        mark(id, download->started ? ShapeStatus | ShapeProgress : ShapeStatus);
    for (auto it = state._downloadMessages.constBegin(); it != state._downloadMessages.constEnd(); ++it)
        if (!state._downloads.count(it.key())) mark(it.key(), ShapeStatus);
}

void RecipientCardList::refreshCards() {
    markState();
    const _UploaderWorkspaceScreenState& state = screen_->state();
    const bool storage = canUseStorage();
    {
        // A card that disables its focused button moves the keyboard on,
        // which may scroll: the cards are placed afterwards.
        const QScopedValueRollback placing(placing_, true);
        for (const Made& made : std::vector<Made>(made_)) {
            const Entry& entry = grids_[made.grid].entries[static_cast<std::size_t>(made.index)];
            made.card->update(*entry.project, personal(made.grid, entry),
                              ProjectCardState::of(state, entry.project->id, storage));
        }
    }
    relayout();
}

// ---- Heights ----------------------------------------------------------------------------

int RecipientCardList::measure(ProjectCard* card) const {
    const int height = card->hasHeightForWidth() ? card->heightForWidth(ProjectCard::kWidth) : -1;
    return std::max(1, height > 0 ? height : card->sizeHint().height());
}

int RecipientCardList::estimate(std::uint8_t shape) {
    int& known = estimates_[shape & 0x3F];
    if (known > 0) return known;
    if (!measuring_) {
        // Never shown: it only measures.
        measuring_ = new ProjectCard(screen_, QString(), viewport());
        measuring_->hide();
        measuring_->setObjectName(QStringLiteral("projectCardMeasure"));
        measuring_->ensurePolished();
    }
    UploaderProject project;
    project.id = (shape & ShapeLinked) ? QStringLiteral("linked:m:m") : QStringLiteral("m");
    project.name = QStringLiteral("M");
    project.creatorName = QStringLiteral("M");
    project.privateCollection = shape & ShapePrivate;
    project.spaceType = (shape & ShapePersonal) ? QStringLiteral("personal") : QStringLiteral("creator");
    if (shape & ShapeCreated) project.createdAt = QDateTime(QDate(2025, 1, 1), QTime(12, 0));
    ProjectCardState state;
    state.canUseStorage = true;
    state.queued = state.started = shape & ShapeProgress;
    if (shape & ShapeStatus) state.status = QStringLiteral("M");
    measuring_->update(project, shape & ShapePersonal, state);
    known = measure(measuring_);
    return known;
}

int RecipientCardList::heightOf(const Entry& entry) {
    return entry.measured > 0 && entry.measuredShape == entry.shape ? entry.measured : estimate(entry.shape);
}

// ---- Layout ---------------------------------------------------------------------------

void RecipientCardList::computeLayout() {
    const int width = contentWidth();
    topHeight_ = blockHeight(top_, width);
    middleHeight_ = blockHeight(middle_, width);
    qint64 y = kTopMargin + topHeight_ + kAfterTop;
    for (int g = 0; g < 2; ++g) {
        Rows& rows = grids_[g];
        rows.top = y;
        rows.columns = std::max(1, (width + kGap) / (ProjectCard::kWidth + kGap));
        const std::size_t count = rows.entries.size();
        const std::size_t columns = static_cast<std::size_t>(rows.columns);
        const std::size_t rowCount = (count + columns - 1) / columns;
        rows.rowTop.assign(rowCount + 1, 0);
        for (std::size_t r = 0; r < rowCount; ++r) {
            int tallest = 0;
            for (std::size_t i = r * columns; i < std::min(count, (r + 1) * columns); ++i)
                tallest = std::max(tallest, heightOf(rows.entries[i]));
            rows.rowTop[r + 1] = rows.rowTop[r] + tallest + kGap;
        }
        rows.height = rowCount > 0 ? rows.rowTop[rowCount] - kGap : 0;
        y += rows.height;
        if (g == Private) {
            y += kAfterPrivate;
            middleTop_ = y;
            y += middleHeight_ + kAfterMiddle;
        }
    }
    total_ = y + kBottom;
}

void RecipientCardList::updateRange() {
    QScrollBar* bar = verticalScrollBar();
    const int height = viewport()->height();
    const QScopedValueRollback adjusting(adjusting_, true);
    bar->setPageStep(std::max(1, height));
    bar->setRange(0, clampToInt(std::max<qint64>(0, total_ - height)));
}

RecipientCardList::Anchor RecipientCardList::anchor(bool keepEnd) const {
    const QScrollBar* bar = verticalScrollBar();
    const qint64 value = bar->value();
    Anchor at;
    if (value <= 0) return at;
    if (keepEnd && value >= bar->maximum()) {
        at.piece = Anchor::End;
        return at;
    }
    if (value < grids_[Private].top) {
        at.piece = Anchor::TopBlock;
        at.within = value;
        return at;
    }
    if (value >= middleTop_ && value < grids_[Shared].top) {
        at.piece = Anchor::MiddleBlock;
        at.within = value - middleTop_;
        return at;
    }
    const int grid = value < middleTop_ ? Private : Shared;
    const Rows& rows = grids_[grid];
    if (rows.entries.empty() || rows.rowTop.size() < 2) {
        at.piece = grid == Private ? Anchor::TopBlock : Anchor::MiddleBlock;
        at.within = grid == Private ? value : value - middleTop_;
        return at;
    }
    const auto after = std::upper_bound(rows.rowTop.begin(), rows.rowTop.end() - 1, value - rows.top);
    std::size_t row = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, after - rows.rowTop.begin() - 1));
    // In the gap below a row, the next row is the first in view (and the
    // view's top a little above it).
    if (row + 2 < rows.rowTop.size() && value - rows.top >= rows.rowTop[row + 1] - kGap) ++row;
    at.piece = Anchor::Cards;
    at.collections = {rows.entries[std::min(rows.entries.size() - 1, row * std::size_t(rows.columns))].project->id};
    at.within = value - rows.top - rows.rowTop[row];
    return at;
}

RecipientCardList::Anchor RecipientCardList::lastingAnchor() const {
    // At the end too, the collections in view stay where they are.
    Anchor at = anchor(false);
    const auto place = at.piece == Anchor::Cards ? locate(at.collections.front()) : std::nullopt;
    if (!place) return at;
    // In the list's order: the private collections come before the shared ones.
    int grid = place->first, index = place->second;
    while (at.collections.size() <= kPredecessors) {
        while (--index < 0 && grid == Shared) {
            grid = Private;
            index = count(Private);
        }
        if (index < 0) break;
        at.collections << grids_[grid].entries[static_cast<std::size_t>(index)].project->id;
    }
    return at;
}

void RecipientCardList::restore(const Anchor& at) {
    QScrollBar* bar = verticalScrollBar();
    qint64 value = bar->value();
    switch (at.piece) {
        case Anchor::Top: value = 0; break;
        case Anchor::End: value = bar->maximum(); break;
        case Anchor::TopBlock: value = at.within; break;
        case Anchor::MiddleBlock: value = middleTop_ + at.within; break;
        case Anchor::Cards:
            // The first of its collections still listed; none: the view stays.
            for (const QString& id : at.collections) {
                const auto place = locate(id);
                if (!place) continue;
                const Rows& rows = grids_[place->first];
                const std::size_t row = static_cast<std::size_t>(place->second / rows.columns);
                const qint64 rowHeight = rows.rowTop[row + 1] - rows.rowTop[row];
                value = rows.top + rows.rowTop[row] + std::min(at.within, rowHeight);
                break;
            }
            break;
    }
    const QScopedValueRollback adjusting(adjusting_, true);
    bar->setValue(clampToInt(value));
}

void RecipientCardList::relayout() {
    Anchor at = pendingAnchor_ ? *pendingAnchor_ : anchor();
    // Hidden, the list may not have its size yet: a place taken over waits
    // for the list to be shown.
    if (isVisible()) pendingAnchor_.reset();
    {
        const QScopedValueRollback placing(placing_, true);
        // A card measured anew may change its row, and a card that let go of
        // the keyboard may have scrolled the list: laid out again, a few
        // times at most.
        for (int round = 0; round < 4; ++round) {
            computeLayout();
            updateRange();
            restore(at);
            moved_ = false;
            const bool grew = placeCards();
            if (!grew && !moved_) break;
            // What the keyboard moved to stays in view.
            if (moved_) at = anchor();
        }
    }
    applyTabOrder();
    if (isVisible()) restoreFocus();
}

RecipientListPlace RecipientCardList::place() const {
    RecipientListPlace place;
    place.anchor = pendingAnchor_ ? *pendingAnchor_ : lastingAnchor();
    if (pendingFocus_) {
        std::tie(place.focusedCollection, place.focusedControl) = *pendingFocus_;
        return place;
    }
    QWidget* focused = window()->focusWidget();
    if (!focused || focused == viewport() || !viewport()->isAncestorOf(focused)) return place;
    place.focusedControl = focused->objectName();
    for (const Made& made : made_)
        if (made.card->isAncestorOf(focused)) place.focusedCollection = made.card->projectId();
    return place;
}

void RecipientCardList::setPlace(RecipientListPlace place) {
    pendingAnchor_ = std::move(place.anchor);
    pendingFocus_.reset();
    revealFocus_ = false;
    if (!place.focusedControl.isEmpty())
        pendingFocus_.emplace(std::move(place.focusedCollection), std::move(place.focusedControl));
}

void RecipientCardList::focusCardWhenShown(const QString& projectId) {
    pendingFocus_.emplace(projectId, QString());
    revealFocus_ = true;
    if (isVisible()) restoreFocus();
}

void RecipientCardList::restoreFocus() {
    if (!pendingFocus_) return;
    const auto [id, control] = *std::exchange(pendingFocus_, std::nullopt);
    const bool reveal = std::exchange(revealFocus_, false);
    if (id.isEmpty()) {
        // A control of the blocks around the cards.
        QWidget* named = findChild<QWidget*>(control);
        if (named && takesKeyboard(named, this)) named->setFocus(Qt::OtherFocusReason);
        return;
    }
    QWidget* target = this;  // its collection is gone: the keyboard stays in the list
    if (ProjectCard* card = this->card(id)) {
        QWidget* named = control.isEmpty() ? nullptr : card->findChild<QWidget*>(control);
        if (named && takesKeyboard(named, this)) {
            target = named;
        } else {
            // The control is gone or off: the first one of the card that takes it.
            for (QWidget* stop : card->tabStops())
                if (takesKeyboard(stop, this)) {
                    target = stop;
                    break;
                }
        }
    }
    target->setFocus(Qt::OtherFocusReason);
    if (reveal && target != this) ensureVisible(target);
}

// ---- Cards --------------------------------------------------------------------------------

void RecipientCardList::release(ProjectCard* card) {
    card->hide();
    card->bind(QString());
    spare_.push_back(card);
}

ProjectCard* RecipientCardList::takeCard(const QString& projectId) {
    if (!spare_.empty()) {
        ProjectCard* card = spare_.back();
        spare_.pop_back();
        card->bind(projectId);
        return card;
    }
    auto* card = new ProjectCard(screen_, projectId, viewport());
    card->ensurePolished();
    return card;
}

bool RecipientCardList::placeCards() {
    const qint64 offset = verticalScrollBar()->value();
    const int viewHeight = viewport()->height();
    const int width = contentWidth();
    top_->setGeometry(kLeft, clampToInt(kTopMargin - offset), width, static_cast<int>(topHeight_));
    middle_->setGeometry(kLeft, clampToInt(middleTop_ - offset), width, static_cast<int>(middleHeight_));

    // The rows in view and one more row on each side: Tab from the last
    // card in view reaches a made one, and a wheel step finds the next row
    // made.
    const qint64 low = offset, high = offset + viewHeight;
    std::array<std::pair<std::size_t, std::size_t>, 2> wanted{};  // [first, last) per grid
    for (int g = 0; g < 2; ++g) {
        const Rows& rows = grids_[g];
        const std::size_t rowCount = rows.rowTop.size() - 1;
        if (rows.entries.empty() || rows.top + rows.height < low || rows.top > high) continue;
        const auto first = std::upper_bound(rows.rowTop.begin(), rows.rowTop.end() - 1, low - rows.top);
        const auto last = std::lower_bound(rows.rowTop.begin(), rows.rowTop.end() - 1, high - rows.top);
        std::size_t r0 = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, first - rows.rowTop.begin() - 1));
        std::size_t r1 = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, last - rows.rowTop.begin() - 1));
        r0 = r0 > 0 ? r0 - 1 : 0;
        r1 = std::min(rowCount - 1, r1 + 1);
        const std::size_t columns = static_cast<std::size_t>(rows.columns);
        wanted[g] = {r0 * columns, std::min(rows.entries.size(), (r1 + 1) * columns)};
    }

    // Cards already made for wanted collections stay; the one holding the
    // keyboard, or about to get it back, stays too, wherever it is; the
    // others are bound again.
    QWidget* focused = QApplication::focusWidget();
    std::array<std::vector<ProjectCard*>, 2> cardsAt;
    for (int g = 0; g < 2; ++g) cardsAt[g].assign(wanted[g].second - wanted[g].first, nullptr);
    std::vector<Made> kept;
    std::vector<ProjectCard*> unwanted;
    for (const Made& made : made_) {
        const auto [first, last] = wanted[made.grid];
        const std::size_t index = static_cast<std::size_t>(made.index);
        if (index >= first && index < last && !cardsAt[made.grid][index - first]) {
            cardsAt[made.grid][index - first] = made.card;
        } else if (holdsKeyboard(made.card, focused)) {
            kept.push_back(made);
        } else {
            unwanted.push_back(made.card);
        }
    }
    for (ProjectCard* card : unwanted) release(card);
    if (pendingFocus_ && !pendingFocus_->first.isEmpty() && std::none_of(made_.begin(), made_.end(), [&](const Made& m) {
            return m.card->projectId() == pendingFocus_->first;
        })) {
        if (const auto at = locate(pendingFocus_->first)) {
            const auto [first, last] = wanted[at->first];
            const std::size_t index = static_cast<std::size_t>(at->second);
            if (index < first || index >= last) kept.push_back({takeCard(pendingFocus_->first), at->first, at->second});
        }
    }

    const _UploaderWorkspaceScreenState& state = screen_->state();
    const bool storage = canUseStorage();
    bool heightsChanged = false;
    std::vector<Made> made;
    for (int g = 0; g < 2; ++g) {
        Rows& rows = grids_[g];
        for (std::size_t k = 0; k < cardsAt[g].size(); ++k) {
            const std::size_t index = wanted[g].first + k;
            Entry& entry = rows.entries[index];
            ProjectCard* card = cardsAt[g][k];
            if (!card) card = takeCard(entry.project->id);
            card->update(*entry.project, personal(g, entry), ProjectCardState::of(state, entry.project->id, storage));
            made.push_back({card, g, static_cast<int>(index)});
        }
    }
    for (const Made& k : kept) {
        const Entry& entry = grids_[k.grid].entries[static_cast<std::size_t>(k.index)];
        k.card->update(*entry.project, personal(k.grid, entry), ProjectCardState::of(state, entry.project->id, storage));
        made.push_back(k);
    }
    std::sort(made.begin(), made.end(),
              [](const Made& a, const Made& b) { return a.grid != b.grid ? a.grid < b.grid : a.index < b.index; });
    made_ = std::move(made);

    for (const Made& m : made_) {
        Rows& rows = grids_[m.grid];
        Entry& entry = rows.entries[static_cast<std::size_t>(m.index)];
        const int before = heightOf(entry);
        entry.measured = measure(m.card);
        entry.measuredShape = entry.shape;
        if (entry.measured != before) heightsChanged = true;
        const int row = m.index / rows.columns, column = m.index % rows.columns;
        m.card->setGeometry(kLeft + column * (ProjectCard::kWidth + kGap),
                            clampToInt(rows.top + rows.rowTop[static_cast<std::size_t>(row)] - offset),
                            ProjectCard::kWidth, entry.measured);
        m.card->show();
    }
    return heightsChanged;
}

ProjectCard* RecipientCardList::card(const QString& projectId) const {
    for (const Made& made : made_)
        if (made.card->projectId() == projectId) return made.card;
    return nullptr;
}

std::vector<ProjectCard*> RecipientCardList::cards() const {
    std::vector<ProjectCard*> out;
    out.reserve(made_.size());
    for (const Made& made : made_) out.push_back(made.card);
    return out;
}

ProjectCard* RecipientCardList::scrollToCard(const QString& projectId) {
    const auto place = locate(projectId);
    if (!place) return nullptr;
    const Rows& rows = grids_[place->first];
    const std::size_t row = static_cast<std::size_t>(place->second / rows.columns);
    reveal(rows.top + rows.rowTop[row], rows.top + rows.rowTop[row + 1] - kGap);
    return card(projectId);
}

// ---- Keyboard -----------------------------------------------------------------------------

void RecipientCardList::applyTabOrder() {
    // Visual order: the top block, the private cards, the middle block, the
    // shared cards. New widgets join a window's focus chain at its end.
    std::vector<QWidget*> chain = blockTabStops(top_);
    const auto addCards = [&](int grid) {
        for (const Made& made : made_)
            if (made.grid == grid)
                for (QWidget* stop : made.card->tabStops()) chain.push_back(stop);
    };
    addCards(Private);
    for (QWidget* stop : blockTabStops(middle_)) chain.push_back(stop);
    addCards(Shared);
    if (chain == tabChain_) return;
    for (std::size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
    tabChain_ = std::move(chain);
}

void RecipientCardList::ensureVisible(QWidget* widget) {
    QWidget* shown = widget;
    for (QWidget* w = widget; w && w != viewport(); w = w->parentWidget())
        if (qobject_cast<ProjectCard*>(w)) shown = w;
    const QRect area(shown->mapTo(viewport(), QPoint(0, 0)), shown->size());
    const qint64 value = verticalScrollBar()->value();
    reveal(value + area.top(), value + area.bottom());
}

void RecipientCardList::reveal(qint64 top, qint64 bottom) {
    QScrollBar* bar = verticalScrollBar();
    const qint64 value = bar->value();
    const int height = viewport()->height();
    if (top - kVisibleMargin < value) bar->setValue(clampToInt(top - kVisibleMargin));
    else if (bottom + kVisibleMargin > value + height)
        bar->setValue(clampToInt(std::min(top - kVisibleMargin, bottom + kVisibleMargin - height)));
}

bool RecipientCardList::holdsKeyboard(ProjectCard* card, QWidget* focused) const {
    return (focused && card->isAncestorOf(focused)) ||
           (pendingFocus_ && !pendingFocus_->first.isEmpty() && card->projectId() == pendingFocus_->first);
}

ProjectCard* RecipientCardList::madeAt(int grid, int index) const {
    for (const Made& made : made_)
        if (made.grid == grid && made.index == index) return made.card;
    return nullptr;
}

std::optional<std::vector<QWidget*>> RecipientCardList::stopsOf(int piece, bool mayScroll, const QWidget* keep) {
    const int privateCount = count(Private);
    std::vector<QWidget*> stops;
    if (piece == 0 || piece == privateCount + 1) {
        stops = blockTabStops(piece == 0 ? top_ : middle_);
    } else {
        const int grid = piece <= privateCount ? Private : Shared;
        const int index = grid == Private ? piece - 1 : piece - privateCount - 2;
        ProjectCard* card = madeAt(grid, index);
        if (!card && mayScroll) {
            // Made as any card is: by scrolling its row into view.
            const Rows& rows = grids_[grid];
            const std::size_t row = static_cast<std::size_t>(index / rows.columns);
            reveal(rows.top + rows.rowTop[row], rows.top + rows.rowTop[row + 1] - kGap);
            card = madeAt(grid, index);
        }
        if (!card) return std::nullopt;
        stops = card->tabStops();
    }
    std::erase_if(stops, [this, keep](QWidget* w) { return w != keep && !takesKeyboard(w, this); });
    return stops;
}

int RecipientCardList::pieceAtTop() const {
    const auto shown = [this](const QWidget* w) {
        return w->isVisible() && w->geometry().bottom() >= 0 && w->y() < viewport()->height();
    };
    const int privateCount = count(Private);
    if (shown(top_)) return 0;
    for (const Made& made : made_)
        if (made.grid == Private && shown(made.card)) return 1 + made.index;
    if (shown(middle_)) return privateCount + 1;
    for (const Made& made : made_)
        if (made.grid == Shared && shown(made.card)) return privateCount + 2 + made.index;
    return 0;
}

QWidget* RecipientCardList::stopBeside(QWidget* focused, bool next, bool mayScroll) {
    const int privateCount = count(Private);
    const int pieces = privateCount + count(Shared) + 2;
    const int step = next ? 1 : -1;
    // The first control from `piece` on; a card without one that takes the
    // keyboard is passed over.
    const auto from = [&](int piece) -> QWidget* {
        for (; piece >= 0 && piece < pieces; piece += step) {
            const std::optional<std::vector<QWidget*>> stops = stopsOf(piece, mayScroll);
            if (!stops) return nullptr;  // not made, and none may be now
            if (!stops->empty()) return next ? stops->front() : stops->back();
        }
        return nullptr;
    };
    // The list itself holds the keyboard (its card went away): it goes on
    // at the view, as from just before what is at its top.
    if (focused == this) return from(next ? pieceAtTop() : pieceAtTop() - 1);

    int piece = -1;
    if (top_->isAncestorOf(focused)) piece = 0;
    else if (middle_->isAncestorOf(focused)) piece = privateCount + 1;
    for (const Made& made : made_)
        if (made.card->isAncestorOf(focused))
            piece = made.grid == Private ? 1 + made.index : privateCount + 2 + made.index;
    if (piece < 0) return nullptr;
    // The focused control itself may just have been turned off.
    const std::vector<QWidget*> own = stopsOf(piece, false, focused).value_or(std::vector<QWidget*>{});
    const auto at = std::find(own.begin(), own.end(), focused);
    if (at == own.end()) return nullptr;
    if (next && at + 1 != own.end()) return *(at + 1);
    if (!next && at != own.begin()) return *(at - 1);
    return from(piece + step);
}

bool RecipientCardList::focusNextPrevChild(bool next) {
    // The chain of widgets holds only the cards near the view: from a card
    // scrolled away it would go on at the view, not at the card's neighbour.
    QWidget* focused = QApplication::focusWidget();
    if (isVisible() && focused && (focused == this || viewport()->isAncestorOf(focused))) {
        // While cards change, no other card is made.
        if (QWidget* stop = stopBeside(focused, next, !placing_)) {
            stop->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            ensureVisible(stop);
            return true;
        }
    }
    if (!QAbstractScrollArea::focusNextPrevChild(next)) return false;
    // As a scroll area does: what Tab reaches comes into view.
    focused = QApplication::focusWidget();
    if (focused && viewport()->isAncestorOf(focused)) ensureVisible(focused);
    return true;
}

bool RecipientCardList::focusCardFrom(int piece, int step) {
    const int privateCount = count(Private);
    const int pieces = privateCount + count(Shared) + 2;
    for (; piece >= 0 && piece < pieces; piece += step) {
        if (piece == 0 || piece == privateCount + 1) continue;  // the blocks around the cards
        const std::optional<std::vector<QWidget*>> stops = stopsOf(piece, true);
        if (!stops || stops->empty()) continue;
        QWidget* stop = stops->front();
        stop->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        ensureVisible(stop);
        return true;
    }
    return false;
}

void RecipientCardList::keyPressEvent(QKeyEvent* event) {
    // Home and End (with Ctrl too) go to the first and the last card, as in
    // Qt's item views: the keyboard with them, not only the view.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~(Qt::KeypadModifier | Qt::ControlModifier);
    const bool home = event->key() == Qt::Key_Home && modifiers == Qt::NoModifier;
    const bool end = event->key() == Qt::Key_End && modifiers == Qt::NoModifier;
    if (!home && !end) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(home ? 0 : bar->maximum());
    if (placing_) return;
    if (home) focusCardFrom(1, 1);
    else focusCardFrom(count(Private) + count(Shared) + 1, -1);
}

// ---- Events -------------------------------------------------------------------------------

void RecipientCardList::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void RecipientCardList::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    relayout();
}

void RecipientCardList::scrollContentsBy(int, int) {
    if (adjusting_) return;
    if (placing_) {
        // The keyboard left a card being changed, and the list scrolled to
        // where it went: placed once the change is over.
        moved_ = true;
        return;
    }
    placing_ = true;
    moved_ = false;
    const bool grew = placeCards();
    placing_ = false;
    // A card made now was not as tall as its kind: the rows move, and the
    // view stays on what it shows.
    if (grew || moved_) relayout();
    else applyTabOrder();
}

bool RecipientCardList::viewportEvent(QEvent* event) {
    // A block or a card asks for another size.
    if (event->type() == QEvent::LayoutRequest) relayout();
    return QAbstractScrollArea::viewportEvent(event);
}

}  // namespace kavro::ui
