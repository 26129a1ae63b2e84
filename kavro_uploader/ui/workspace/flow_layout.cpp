/*
 * Arranges items in wrapping rows, with one routine, place(), both for measuring and for moving
 * them, so the height reported for a width matches the rows later laid out.
 */
#include "kavro_uploader/ui/workspace/flow_layout.h"

#include <QWidget>

namespace kavro::ui {

FlowLayout::FlowLayout(QWidget* parent, int gap) : QLayout(parent), gap_(gap) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items; takeAt() hands that ownership to the caller.
FlowLayout::~FlowLayout() {
    for (QLayoutItem* item : items_) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[static_cast<size_t>(index)] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    return size;
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    place(rect, true);
}

int FlowLayout::place(const QRect& rect, bool apply) const {
    int x = rect.x();
    int y = rect.y();
    int rowHeight = 0;
    for (QLayoutItem* item : items_) {
        // Hidden widgets take up neither space nor a gap.
        if (item->widget() && item->widget()->isHidden()) continue;
        const QSize hint = item->sizeHint();
        const int height = item->hasHeightForWidth() ? item->heightForWidth(hint.width()) : hint.height();
        // The first item of a row never wraps, even when wider than the row, which avoids empty
        // rows. QRect::right() is one less than the true edge, hence the + 1: a width of 332 still
        // holds 160 + 12 + 160.
        if (x > rect.x() && x + hint.width() > rect.right() + 1) {
            x = rect.x();
            y += rowHeight + gap_;
            rowHeight = 0;
        }
        if (apply) item->setGeometry(QRect(QPoint(x, y), QSize(hint.width(), height)));
        x += hint.width() + gap_;
        rowHeight = std::max(rowHeight, height);
    }
    return y + rowHeight - rect.y();
}

}  // namespace kavro::ui
