/*
 * Breaks a sequence of layout items into rows, filling each in insertion order until the next item
 * would pass the available width. One routine both measures and positions: heightForWidth() runs
 * it without moving anything, setGeometry() runs it again to place the items, so both follow the
 * same breaks. Items that report themselves empty take neither space nor a gap. The layout owns
 * its items until takeAt() hands one over.
 */
#include "kavro_uploader/ui/collections/wrap_row_layout.h"

#include <QWidget>
#include <algorithm>

namespace kavro::ui {

WrapRowLayout::WrapRowLayout(QWidget* parent, Qt::Alignment alignment, int gap)
    : QLayout(parent), alignment_(alignment), gap_(gap) {
    setContentsMargins(0, 0, 0, 0);
}

WrapRowLayout::~WrapRowLayout() {
    for (QLayoutItem* item : items_) delete item;
}

void WrapRowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* WrapRowLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[static_cast<size_t>(index)] : nullptr;
}

QLayoutItem* WrapRowLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
}

void WrapRowLayout::clear() {
    // Taking the item out first keeps the list free of dangling pointers while the widget dies.
    // The widget goes before the item, since the item is what leads to it; an item without a
    // widget yields null, which delete ignores.
    while (QLayoutItem* item = takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

QSize WrapRowLayout::sizeHint() const {
    int width = 0;
    int height = 0;
    int shown = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        width += hint.width();
        height = std::max(height, hint.height());
        ++shown;
    }
    // Three items 100 wide with a gap of 8 give 300 + 2 * 8 = 316. With nothing shown, the clamp
    // prevents a width of -8.
    return {width + std::max(0, shown - 1) * gap_, height};
}

QSize WrapRowLayout::minimumSize() const {
    // Wrapping can go down to one item per row, so the widest single item sets the minimum width.
    QSize size(0, 0);
    for (QLayoutItem* item : items_)
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    return size;
}

int WrapRowLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

void WrapRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    place(rect, true);
}

int WrapRowLayout::place(const QRect& rect, bool apply) const {
    // Rows first, then each row placed from the side it is aligned to.
    struct Row {
        std::vector<QLayoutItem*> items;
        int width = 0;
        int height = 0;
    };
    std::vector<Row> rows(1);
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        Row* row = &rows.back();
        const int needed = row->items.empty() ? hint.width() : row->width + gap_ + hint.width();
        // A row's first item is accepted even when it is too wide, so no empty row is opened
        // before it. In a width of 220, items of 100 with gap 8 reach 208, then 316, so the third
        // wraps.
        if (!row->items.empty() && needed > rect.width()) {
            rows.emplace_back();
            row = &rows.back();
        }
        row->width = row->items.empty() ? hint.width() : row->width + gap_ + hint.width();
        row->height = std::max(row->height, hint.height());
        row->items.push_back(item);
    }
    int y = rect.y();
    for (const Row& row : rows) {
        if (row.items.empty()) continue;
        if (apply) {
            int x = (alignment_ & Qt::AlignRight) ? rect.x() + std::max(0, rect.width() - row.width) : rect.x();
            for (QLayoutItem* item : row.items) {
                const QSize hint = item->sizeHint();
                // An item wider than the whole layout is narrowed to fit; its height stays as
                // hinted.
                const int w = std::min(hint.width(), rect.width());
                item->setGeometry(QRect(x, y + (row.height - hint.height()) / 2, w, hint.height()));
                x += w + gap_;
            }
        }
        y += row.height + gap_;
    }
    // The last row's trailing gap comes off: two rows of 30 with gap 8 end at 76 and return 68.
    // Without rows the clamp returns 0.
    return std::max(0, y - gap_ - rect.y());
}

}  // namespace kavro::ui
