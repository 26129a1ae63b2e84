#pragma once
// A scrolling list of fixed-height rows that creates row widgets only for
// the rows in view (and a few around them), so a list of thousands of
// entries costs a screenful of widgets. Rows are separated by thin lines.
#include <QScrollArea>
#include <QPointer>
#include <functional>
#include <map>

namespace kavro::ui {

class LazyRowList : public QScrollArea {
    Q_OBJECT
public:
    using RowFactory = std::function<QWidget*(int index, QWidget* parent)>;

    LazyRowList(int rowHeight, QWidget* parent = nullptr);

    // Replaces every row; the scroll position is kept where it still fits.
    void setRows(int count, RowFactory factory);
    int rowCount() const { return count_; }
    // The row widget at `index` when it exists (in view), else null.
    QWidget* rowWidget(int index) const;
    int createdRowCount() const { return static_cast<int>(rows_.size()); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void fillVisible();

    int rowHeight_;
    int count_ = 0;
    RowFactory factory_;
    QWidget* content_;
    std::map<int, QPointer<QWidget>> rows_;
};

}  // namespace kavro::ui
