/*
 * Maps a scroll offset to a pool of row widgets that are moved and bound again. New entries, a
 * resize and a move of the scroll bar all end in layoutRows, which reads the bar's value, places
 * the rows the viewport needs and calls the stored binder for each. updateRange runs before it
 * wherever the count or the height may have changed, so that the bar's value is in range.
 */
#include "kavro_uploader/ui/upload/upload_file_list.h"

#include <QPainter>
#include <QScrollBar>

#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/upload/upload_list_row.h"

namespace kavro::ui {

UploadFileList::UploadFileList(QWidget* parent) : QAbstractScrollArea(parent) {
    setObjectName(QStringLiteral("uploadFileList"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QAbstractScrollArea { background: transparent; }"));
    verticalScrollBar()->setSingleStep(24);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) { emit scrolled(value); });
}

void UploadFileList::setEntries(int count, Binder binder) {
    // Count and binder are stored before the range changes: a shorter range can pull the bar's
    // value down, which lays rows out at once through scrollContentsBy.
    count_ = std::max(0, count);
    binder_ = std::move(binder);
    updateRange();
    layoutRows();
}

int UploadFileList::scrollPosition() const { return verticalScrollBar()->value(); }

void UploadFileList::setScrollPosition(int position) {
    updateRange();
    // setValue clamps to the range and signals nothing when the value stays the same, hence the
    // layout call after it.
    verticalScrollBar()->setValue(position);
    layoutRows();
}

std::vector<UploadListRow*> UploadFileList::visibleRows() const {
    return std::vector<UploadListRow*>(pool_.begin(), pool_.begin() + visibleCount_);
}

void UploadFileList::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateRange();
    layoutRows();
}

void UploadFileList::scrollContentsBy(int, int) { layoutRows(); }

void UploadFileList::updateRange() {
    const int total = count_ * kRowHeight;
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    bar->setRange(0, std::max(0, total - viewport()->height()));
}

void UploadFileList::layoutRows() {
    const int offset = verticalScrollBar()->value();
    const int height = viewport()->height();
    const int width = viewport()->width();
    const int first = offset / kRowHeight;
    // The last pixel in view decides: offset 100 and height 200 give first 1 and last 299 / 72 =
    // 4, so four rows. Without the -1, a row starting exactly at the bottom edge would be bound
    // too.
    const int last = std::min(count_ - 1, (offset + height - 1) / kRowHeight);
    const int needed = count_ == 0 ? 0 : std::max(0, last - first + 1);
    while (static_cast<int>(pool_.size()) < needed) {
        auto* row = new UploadListRow(viewport());
        pool_.push_back(row);
    }
    for (int k = 0; k < needed; ++k) {
        UploadListRow* row = pool_[std::size_t(k)];
        const int index = first + k;
        row->setGeometry(0, index * kRowHeight - offset, width, kRowHeight);
        if (binder_) binder_(row, index);
        row->show();
    }
    for (std::size_t k = std::size_t(needed); k < pool_.size(); ++k) pool_[k]->hide();
    visibleCount_ = needed;
    viewport()->update();
}

void UploadFileList::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    QColor line = theme::scheme().outline;
    line.setAlpha(80);
    p.setPen(QPen(line, 1));
    const int offset = verticalScrollBar()->value();
    // Starts at 1 so that no line is drawn above the first entry.
    const int first = std::max(1, offset / kRowHeight);
    const int last = std::min(count_ - 1, (offset + viewport()->height()) / kRowHeight);
    for (int i = first; i <= last; ++i) {
        const int y = i * kRowHeight - offset;
        p.drawLine(12, y, viewport()->width() - 12, y);
    }
}

}  // namespace kavro::ui
