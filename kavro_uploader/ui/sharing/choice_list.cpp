/*
 * Shows contacts as painted rows and reports which one the user picks. The view hands contacts and
 * the selected id to its model, and the delegate reads each row back through the model's roles. A
 * click emits chosen and a key emits toggled, but neither moves the radio mark: that takes a new
 * setChoices() call with the new id. The keyboard's current row is separate from the selected
 * contact.
 */
#include "kavro_uploader/ui/sharing/choice_list.h"

#include <QKeyEvent>
#include <QPainter>

#include "kavro_uploader/ui/keyboard/focus_ring.h"
#include "kavro_uploader/ui/keyboard/held_keys.h"
#include "kavro_uploader/ui/theme.h"

namespace kavro::ui {

// The reset tells the view that all rows changed; it also drops the view's current index, which
// ChoiceListView::setChoices() puts back.
void ChoiceListModel::setChoices(std::vector<UploaderClient> choices, QString selectedId) {
    beginResetModel();
    choices_ = std::move(choices);
    selectedId_ = std::move(selectedId);
    endResetModel();
}

int ChoiceListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children, so a valid parent gets 0.
    return parent.isValid() ? 0 : static_cast<int>(choices_.size());
}

QVariant ChoiceListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const UploaderClient& c = choices_[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return c.displayName;
    case EmailRole:
        return c.email;
    case SelectedRole:
        // An empty selectedId_ means no choice, so it must not match a contact whose id is empty
        // too.
        return !selectedId_.isEmpty() && c.id == selectedId_;
    default:
        return {};
    }
}

void ChoiceDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto& scheme = theme::scheme();
    const bool enabled = option.state & QStyle::State_Enabled;
    const bool selected = index.data(ChoiceListModel::SelectedRole).toBool();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (option.state & QStyle::State_MouseOver && enabled) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(255, 255, 255, 14));
        painter->drawRoundedRect(option.rect.adjusted(2, 2, -2, -2), 12, 12);
    }

    // Radio mark.
    const QRect mark(option.rect.left() + 14, option.rect.center().y() - 10, 20, 20);
    const QColor accent = enabled ? scheme.primary : scheme.outline;
    painter->setPen(QPen(selected ? accent : scheme.onSurfaceVariant, 2));
    painter->setBrush(Qt::NoBrush);
    painter->drawEllipse(mark.adjusted(1, 1, -1, -1));
    if (selected) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(accent);
        painter->drawEllipse(mark.adjusted(5, 5, -5, -5));
    }

    // The keyboard's place: a ring round the current row while the list has focus.
    if (option.state & QStyle::State_HasFocus && enabled)
        paintKeyboardRing(*painter, QRectF(option.rect).adjusted(3, 3, -3, -3), 12);

    const QRect text = option.rect.adjusted(50, 12, -12, -12);
    QFont nameFont = option.font;
    nameFont.setWeight(QFont::DemiBold);
    painter->setFont(nameFont);
    painter->setPen(enabled ? scheme.onSurface : scheme.outline);
    const QFontMetrics nameMetrics(nameFont);
    const QRect nameRect(text.left(), text.top() + 2, text.width(), nameMetrics.height());
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                      nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, text.width()));
    painter->setFont(option.font);
    painter->setPen(scheme.onSurfaceVariant);
    const QFontMetrics metrics(option.font);
    // bottom() is the last pixel row inside the rectangle, so adding 4 leaves 3 free rows: a name
    // ending at 30 puts the e-mail at 34.
    const QRect emailRect(text.left(), nameRect.bottom() + 4, text.width(), metrics.height());
    painter->drawText(emailRect, Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(index.data(ChoiceListModel::EmailRole).toString(), Qt::ElideRight,
                                         text.width()));
    painter->restore();
}

QSize ChoiceDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), kRowHeight};
}

ChoiceListView::ChoiceListView(QWidget* parent) : QListView(parent), model_(new ChoiceListModel(this)) {
    setObjectName(QStringLiteral("recipientChoices"));
    setModel(model_);
    setItemDelegate(new ChoiceDelegate(this));
    // Lets the view measure one row for all, which holds because sizeHint() gives every row the
    // same height.
    setUniformItemSizes(true);
    setMouseTracking(true);
    // The chosen contact is marked through SelectedRole, so the view's own selection stays out of
    // use; the current row still moves with the arrow keys.
    setSelectionMode(QAbstractItemView::NoSelection);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    connect(this, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (!isEnabled() || !index.isValid()) return;
        emit chosen(model_->choices()[static_cast<size_t>(index.row())]);
    });
}

void ChoiceListView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Select:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Keypad Enter carries the keypad modifier and still counts. With any other modifier, such
        // as Ctrl, the key goes on to the base class.
        if (event->modifiers() & ~Qt::KeypadModifier) break;
        // A repeat from a held key emits nothing, so holding Space does not flip the choice back
        // and forth, yet the event is still accepted below.
        if (currentIndex().isValid() && isEnabled() && !HeldKeys::isRepeat(event))
            emit toggled(model_->choices()[static_cast<size_t>(currentIndex().row())]);
        event->accept();  // never the dialog's primary action: the row is the answer
        return;
    default: break;
    }
    QListView::keyPressEvent(event);
}

void ChoiceListView::setChoices(std::vector<UploaderClient> choices, const QString& selectedId) {
    // Counted before the move below, which gives the vector away.
    const int rows = static_cast<int>(choices.size());
    const QModelIndex current = currentIndex();
    // The current contact is remembered by id, since its row may differ in the new list. This must
    // read the model before the new choices replace the old; a contact no longer listed leaves no
    // current row.
    const QString currentId =
        current.isValid() ? model_->choices()[static_cast<size_t>(current.row())].id : QString();
    model_->setChoices(std::move(choices), selectedId);
    for (int row = 0; row < rows && !currentId.isEmpty(); ++row) {
        if (model_->choices()[static_cast<size_t>(row)].id == currentId) {
            setCurrentIndex(model_->index(row));
            break;
        }
    }
    // Height follows the rows within limits: 0 rows give 72, 2 give 144, and 10 stop at 216 and
    // scroll.
    setFixedHeight(std::clamp(rows * ChoiceDelegate::kRowHeight, ChoiceDelegate::kRowHeight,
                              3 * ChoiceDelegate::kRowHeight));
}

}  // namespace kavro::ui
