/*
 * Turns a workspace's projects into a scrolling list of fixed-height painted cards and reports the
 * row a user picks. The view's show hands the workspace to the model, which maps ids to rows and
 * builds the text of a row only when a role is asked for; the delegate paints from those roles
 * alone. The selection is a single id kept in the model, apart from the view's own current index.
 * A click or key press merely emits the row, and the selection moves when show is next called with
 * another id. That call also starts the animation whose progress the delegate uses to size two
 * circles.
 */
#include "kavro_uploader/ui/collections/project_ladder.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/collections/collections_icons.h"
#include "kavro_uploader/ui/collections/plain_tooltip.h"
#include "kavro_uploader/ui/theme.h"

namespace kavro::ui {

// Date and location share the subtitle when both are set, and either one stands alone when the
// other is empty. The client name is used only when both are empty, and the fixed hint only when
// that is empty too.
_LadderEntry _projectLadderItem(const UploaderProject& project, int index, int count) {
    _LadderEntry entry;
    // The width of 2 is a minimum: index 0 gives "01", index 9 gives "10" and index 99 gives
    // "100".
    entry.number = QStringLiteral("%1").arg(index + 1, 2, 10, QLatin1Char('0'));
    entry.title = project.name;
    QStringList parts;
    if (!project.shootDate.isEmpty()) parts << _projectDateLabel(project.shootDate);
    if (!project.location.isEmpty()) parts << project.location;
    if (!parts.isEmpty())
        entry.subtitle = parts.join(QStringLiteral(" \u00B7 "));
    else if (!project.clientName.isEmpty())
        entry.subtitle = project.clientName;
    else
        entry.subtitle = QStringLiteral("Collection details not added");
    // The first entry has no rail above and the last none below, so a single entry (index 0, count
    // 1) gets no rail at all.
    entry.upperRail = index > 0;
    entry.lowerRail = index < count - 1;
    return entry;
}

// ---- Model ------------------------------------------------------------------

void ProjectLadderModel::setWorkspace(std::shared_ptr<const UploaderWorkspace> workspace) {
    if (workspace == workspace_) return;
    // The id map has to match the new projects before endResetModel, since views may ask for data
    // from then on. The selected id survives the reset, so its entry is marked again wherever it
    // now stands.
    beginResetModel();
    workspace_ = std::move(workspace);
    rows_.clear();
    if (workspace_) {
        const auto& projects = workspace_->projects;
        rows_.reserve(static_cast<qsizetype>(projects.size()));
        for (int row = static_cast<int>(projects.size()) - 1; row >= 0; --row)
            rows_.insert(projects[static_cast<size_t>(row)].id, row);  // the first of equal ids wins
    }
    endResetModel();
}

void ProjectLadderModel::setSelectedId(const std::optional<QString>& id) {
    if (id == selectedId_) return;
    // The old row is looked up before the id is overwritten. An id with no entry gives -1 and is
    // skipped below, but it is still stored and takes effect once a workspace contains it.
    const int before = selectedId_ ? rowOf(*selectedId_) : -1;
    selectedId_ = id;
    const int after = id ? rowOf(*id) : -1;
    for (int row : {before, after})
        if (row >= 0) emit dataChanged(index(row), index(row));
}

// The pointer leads into the workspace the model holds, so don't keep it across setWorkspace. Null
// when there is no workspace or the row is out of range.
const UploaderProject* ProjectLadderModel::projectAt(int row) const {
    if (!workspace_ || row < 0 || row >= static_cast<int>(workspace_->projects.size())) return nullptr;
    return &workspace_->projects[static_cast<size_t>(row)];
}

int ProjectLadderModel::rowCount(const QModelIndex& parent) const {
    // The list is flat, so a valid parent, meaning an entry, has no children.
    if (parent.isValid() || !workspace_) return 0;
    return static_cast<int>(workspace_->projects.size());
}

QVariant ProjectLadderModel::data(const QModelIndex& index, int role) const {
    const UploaderProject* project = projectAt(index.row());
    if (!project) return {};
    if (role == IdRole) return project->id;
    // The row check matters when ids repeat: if rows 2 and 5 share the selected id, rowOf gives 2
    // and only that entry shows as selected.
    if (role == SelectedRole) return selectedId_ && project->id == *selectedId_ && rowOf(project->id) == index.row();
    const _LadderEntry entry = _projectLadderItem(*project, index.row(), rowCount());
    switch (role) {
        case Qt::DisplayRole: return entry.title;
        case Qt::ToolTipRole: return plainToolTip(entry.title);
        case NumberRole: return entry.number;
        case SubtitleRole: return entry.subtitle;
        case UpperRailRole: return entry.upperRail;
        case LowerRailRole: return entry.lowerRail;
        case Qt::AccessibleTextRole:
            return entry.number + QStringLiteral(". ") + entry.title + QStringLiteral(". ") + entry.subtitle;
        default: return {};
    }
}

// ---- Delegate -----------------------------------------------------------------

ProjectLadderDelegate::ProjectLadderDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// The height is the same for each row, which the view's uniform item sizes rely on. The width
// never falls below 160, even if the option carries an empty rect.
QSize ProjectLadderDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {std::max(option.rect.width(), 160), kEntryHeight};
}

// Only stores the values; the caller has to repaint the two rows. A row of -1 matches no painted
// entry.
void ProjectLadderDelegate::setTransition(int growing, int shrinking, qreal progress) {
    growing_ = growing;
    shrinking_ = shrinking;
    progress_ = progress;
}

// With diameters 32 and 38 and progress 0.25, the growing circle is 33.5 and the shrinking one
// 36.5. At progress 1 the row numbers no longer count and the selected flag alone decides.
qreal ProjectLadderDelegate::circleDiameter(int row, bool selected) const {
    const qreal grow = kSelectedCircle - kCircle;
    if (progress_ < 1.0) {
        if (row == growing_) return kCircle + grow * progress_;
        if (row == shrinking_) return kSelectedCircle - grow * progress_;
    }
    return selected ? kSelectedCircle : kCircle;
}

namespace {

// Up to `maxLines` lines of `text` in `width`, the last one cut with an ellipsis.
QStringList wrappedLines(const QString& text, const QFont& font, int width, int maxLines) {
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // Setting the width is what lays the line out, so it must come before textLength is read.
        line.setLineWidth(width);
        // The last allowed line takes all the text that remains, not just what wrapped into it, so
        // that elidedText can tell whether anything is cut. With maxLines 2 this happens on the
        // second line.
        if (lines.size() == maxLines - 1) {
            const QString rest = text.mid(line.textStart()).simplified();
            lines << QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

}  // namespace

void ProjectLadderDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const theme::ColorScheme& colors = theme::scheme();
    const QColor accent = colors.primary;
    const QRect r = option.rect;
    const bool selected = index.data(ProjectLadderModel::SelectedRole).toBool();
    const bool hovered = option.state & QStyle::State_MouseOver;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);

    // Rail and number circle.
    const int centreX = r.left() + kRailWidth / 2;
    const int centreY = r.top() + kEntryHeight / 2;
    QPen rail(QColor(255, 255, 255, 46), 2);
    p->setPen(rail);
    if (index.data(ProjectLadderModel::UpperRailRole).toBool())
        p->drawLine(QPointF(centreX, r.top()), QPointF(centreX, r.top() + kEntryHeight - 53));
    if (index.data(ProjectLadderModel::LowerRailRole).toBool())
        p->drawLine(QPointF(centreX, r.top() + 53), QPointF(centreX, r.top() + kEntryHeight));
    // The rail halves end at the centre, 53 of 106 down, and the filled circle is painted over
    // them, so this must follow the rails. Only the size is animated; the colours switch at once
    // with the selected flag.
    const qreal diameter = circleDiameter(index.row(), selected);
    const QRectF circle(centreX - diameter / 2, centreY - diameter / 2, diameter, diameter);
    if (selected) {
        p->setPen(Qt::NoPen);
        p->setBrush(accent);
    } else {
        p->setPen(QPen(QColor(255, 255, 255, 38), 1));
        p->setBrush(QColor(0x0B, 0x1D, 0x19));
    }
    p->drawEllipse(circle);
    QFont numberFont = option.font;
    numberFont.setPixelSize(13);
    numberFont.setWeight(QFont::Black);
    p->setFont(numberFont);
    p->setPen(selected ? colors.onPrimary : colors.onSurfaceVariant);
    p->drawText(circle, Qt::AlignCenter, index.data(ProjectLadderModel::NumberRole).toString());

    // The card.
    const QRectF card(r.left() + kRailWidth + 4, r.top() + 7, r.width() - kRailWidth - 12, kEntryHeight - 14);
    QPainterPath shape;
    shape.addRoundedRect(card, 16, 16);
    QColor fill = colors.surfaceContainer;
    if (selected) {
        QColor tint = accent;
        tint.setAlpha(30);
        // The tint has an alpha of only 30 out of 255, so the card colour goes down first and the
        // tint is laid over it by the shared fill below.
        p->fillPath(shape, fill);
        fill = tint;
    } else if (hovered) {
        fill = fill.lighter(118);
    }
    p->fillPath(shape, fill);
    if (selected) {
        // A 4-wide accent border on the right side.
        p->save();
        // The clip makes the strip follow the rounded corners. The inner restore drops it again
        // before the outline, whose outer half would otherwise be cut off.
        p->setClipPath(shape);
        p->fillRect(QRectF(card.right() - 4, card.top(), 4, card.height()), accent);
        p->restore();
        QPen outline(accent);
        outline.setWidthF(1);
        QColor faint = accent;
        faint.setAlpha(90);
        outline.setColor(faint);
        p->setPen(outline);
        p->setBrush(Qt::NoBrush);
        p->drawPath(shape);
    }
    if (option.state & QStyle::State_HasFocus) {
        QPen focus(accent, 2);
        p->setPen(focus);
        p->setBrush(Qt::NoBrush);
        // Moving the path in by 1 keeps the 2-wide pen within the card's edge, and the radius
        // drops from 16 to 15 to match.
        p->drawRoundedRect(card.adjusted(1, 1, -1, -1), 15, 15);
    }

    // Texts and the chevron.
    const int chevron = 20;
    // The right inset of 38 is the chevron's margin of 12, its width of 20 and a gap of 6; the
    // chevron drawn below uses the same numbers.
    const QRect text = card.toRect().adjusted(14, 14, -(12 + chevron + 6), -12);
    QFont titleFont = option.font;
    titleFont.setPixelSize(15);
    titleFont.setWeight(QFont::Bold);
    const QFontMetrics titleMetrics(titleFont);
    p->setFont(titleFont);
    p->setPen(colors.onSurface);
    // Collapsing whitespace turns line breaks in a name into spaces, so the title stays on one
    // line.
    const QString title = titleMetrics.elidedText(index.data(Qt::DisplayRole).toString().simplified(), Qt::ElideRight,
                                                  text.width());
    p->drawText(QRect(text.left(), text.top(), text.width(), titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                title);
    QFont subtitleFont = option.font;
    subtitleFont.setPixelSize(13);
    const QFontMetrics subtitleMetrics(subtitleFont);
    p->setFont(subtitleFont);
    p->setPen(colors.onSurfaceVariant);
    int y = text.top() + titleMetrics.height() + 6;
    for (const QString& line :
         wrappedLines(index.data(ProjectLadderModel::SubtitleRole).toString(), subtitleFont, text.width(), 2)) {
        p->drawText(QRect(text.left(), y, text.width(), subtitleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    line);
        y += subtitleMetrics.height();
    }
    const QPixmap arrow = collectionGlyphPixmap(CollectionGlyph::Chevron, chevron,
                                                selected ? accent : colors.onSurfaceVariant, p->device()->devicePixelRatioF());
    p->drawPixmap(QPointF(card.right() - 12 - chevron, card.center().y() - chevron / 2.0), arrow);
    p->restore();
}

// ---- View ---------------------------------------------------------------------

ProjectLadder::ProjectLadder(QWidget* parent)
    : QListView(parent), model_(new ProjectLadderModel(this)), delegate_(new ProjectLadderDelegate(this)) {
    setObjectName(QStringLiteral("projectLadder"));
    setModel(model_);
    setItemDelegate(delegate_);
    setUniformItemSizes(true);
    // The view's own selection is off because the model's SelectedRole decides which card looks
    // selected.
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // Tracking and hover events let the delegate see the mouse-over state while no button is
    // pressed.
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    setStyleSheet(QStringLiteral(
        "QListView { background: transparent; border: none; }"
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,46); border-radius: 4px; min-height: 32px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(255,255,255,80); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    setAccessibleName(QStringLiteral("Collections"));
    animation_.setDuration(kAnimationMs);
    animation_.setStartValue(0.0);
    animation_.setEndValue(1.0);
    // The two rows travel as properties of the animation, set by show before it starts, with -1
    // for none. The last tick passes 1.0, which ends the delegate's transition.
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        delegate_->setTransition(animation_.property("growing").toInt(), animation_.property("shrinking").toInt(),
                                 value.toReal());
        for (const char* name : {"growing", "shrinking"}) {
            const int row = animation_.property(name).toInt();
            if (row >= 0) viewport()->update(visualRect(model_->index(row)));
        }
    });
    connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) emit entryPressed(index.row());
    });
}

void ProjectLadder::show(std::shared_ptr<const UploaderWorkspace> workspace, const std::optional<QString>& selectedId) {
    const std::optional<QString> before = model_->selectedId();
    // The workspace goes in first so that both rows below are looked up in the new list. If the
    // formerly selected project is gone, its row is -1 and no circle shrinks.
    model_->setWorkspace(std::move(workspace));
    if (before == selectedId) return;
    const int beforeRow = before ? model_->rowOf(*before) : -1;
    model_->setSelectedId(selectedId);
    const int afterRow = selectedId ? model_->rowOf(*selectedId) : -1;
    // Starting a running animation has no effect, so it is stopped first; a quick second change
    // then begins again from 0.
    animation_.stop();
    animation_.setProperty("growing", afterRow);
    animation_.setProperty("shrinking", beforeRow);
    // Progress is set to 0 at once so that a repaint before the first tick doesn't show the
    // circles at their final sizes.
    delegate_->setTransition(afterRow, beforeRow, 0.0);
    animation_.start();
    if (afterRow >= 0) scrollTo(model_->index(afterRow), QAbstractItemView::EnsureVisible);
}

// The rect is in viewport coordinates, so it shifts with scrolling; a row outside the list gives
// an empty one.
QRect ProjectLadder::entryRect(int row) const { return visualRect(model_->index(row)); }

// Return, Enter and Space on the current entry act like a click. Other keys, and these when no
// entry is current, go to the base class, which moves the current entry with the arrow keys.
void ProjectLadder::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    if (current.isValid() &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        emit entryPressed(current.row());
        return;
    }
    QListView::keyPressEvent(event);
}

}  // namespace kavro::ui
