/*
 * Keeps row widgets only for the visible range plus a margin, on a canvas as tall as all rows
 * together. New rows, a resize and each scroll step all end in fillVisible(), which drops rows
 * outside the range and asks the factory for the ones missing. Since rows come and go, their
 * lasting state belongs with whoever supplies the factory.
 */
#include "kavro_uploader/ui/settings/lazy_row_list.h"

#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>

#include "kavro_uploader/ui/theme.h"

namespace kavro::ui {
namespace {

constexpr int kSpareRows = 3;

// The rows' parent: as tall as every row together; draws the separators.
class RowCanvas : public QWidget {
public:
    // Takes a pointer to the list's count, so painting follows a new count without being told.
    RowCanvas(int rowHeight, const int* count, QWidget* parent)
        : QWidget(parent), rowHeight_(rowHeight), count_(count) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter p(this);
        QColor line = theme::scheme().outline;
        line.setAlpha(90);
        p.setPen(QPen(line, 1));
        const int first = std::max(1, event->rect().top() / rowHeight_);
        const int last = std::min(*count_ - 1, event->rect().bottom() / rowHeight_ + 1);
        for (int i = first; i <= last; ++i) p.drawLine(0, i * rowHeight_, width(), i * rowHeight_);
    }

private:
    int rowHeight_;
    const int* count_;
};

}  // namespace

LazyRowList::LazyRowList(int rowHeight, QWidget* parent)
    : QScrollArea(parent), rowHeight_(rowHeight), content_(new RowCanvas(rowHeight, &count_, nullptr)) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidget(content_);
}

void LazyRowList::setRows(int count, RowFactory factory) {
    for (auto& [index, row] : rows_) {
        if (row) {
            row->hide();
            row->deleteLater();  // may be the sender of the click that led here
        }
    }
    rows_.clear();
    // Count and factory must both be new before the resize, which can scroll the list and so call
    // fillVisible().
    count_ = std::max(0, count);
    factory_ = std::move(factory);
    content_->resize(viewport()->width(), count_ * rowHeight_);
    fillVisible();
    content_->update();
}

QWidget* LazyRowList::rowWidget(int index) const {
    const auto it = rows_.find(index);
    return it == rows_.end() ? nullptr : it->second.data();
}

void LazyRowList::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    content_->resize(viewport()->width(), count_ * rowHeight_);
    for (auto& [index, row] : rows_)
        if (row) row->setGeometry(0, index * rowHeight_, content_->width(), rowHeight_);
    fillVisible();
}

void LazyRowList::scrollContentsBy(int dx, int dy) {
    QScrollArea::scrollContentsBy(dx, dy);
    fillVisible();
}

void LazyRowList::fillVisible() {
    if (!factory_ || count_ == 0) return;
    const int top = verticalScrollBar()->value();
    const int first = std::max(0, top / rowHeight_ - kSpareRows);
    // With rows of 50, a scroll value of 500 and a viewport 300 high, rows 10 to 16 widen to 7 to
    // 19.
    const int last = std::min(count_ - 1, (top + viewport()->height()) / rowHeight_ + kSpareRows);
    for (auto it = rows_.begin(); it != rows_.end();) {
        // A null entry is a row destroyed elsewhere; dropping it lets the loop below create it
        // again.
        if (it->first < first || it->first > last || !it->second) {
            if (it->second) it->second->deleteLater();
            it = rows_.erase(it);
        } else {
            ++it;
        }
    }
    for (int i = first; i <= last; ++i) {
        if (rows_.count(i)) continue;
        QWidget* row = factory_(i, content_);
        row->setGeometry(0, i * rowHeight_, content_->width(), rowHeight_);
        row->show();
        rows_[i] = row;
    }
}

}  // namespace kavro::ui
