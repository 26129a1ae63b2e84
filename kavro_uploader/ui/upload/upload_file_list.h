#pragma once
// The drop zone's scrolling list. Entries have one fixed height; row
// widgets exist only for the entries in view and are bound again as the
// list scrolls or changes, so thousands of entries cost a screenful of rows.
#include <QAbstractScrollArea>
#include <functional>
#include <vector>

namespace kavro::ui {

class UploadListRow;

class UploadFileList : public QAbstractScrollArea {
    Q_OBJECT
public:
    using Binder = std::function<void(UploadListRow* row, int index)>;

    explicit UploadFileList(QWidget* parent = nullptr);

    static constexpr int kRowHeight = 72;

    // New entries: every row in view is bound again.
    void setEntries(int count, Binder binder);
    int entryCount() const { return count_; }

    // The scroll position, in pixels.
    int scrollPosition() const;
    void setScrollPosition(int position);

    // Rows in view, top to bottom, and how many row widgets exist.
    std::vector<UploadListRow*> visibleRows() const;
    int createdRowCount() const { return static_cast<int>(pool_.size()); }

signals:
    void scrolled(int position);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void updateRange();
    void layoutRows();

    int count_ = 0;
    Binder binder_;
    std::vector<UploadListRow*> pool_;
    int visibleCount_ = 0;
};

}  // namespace kavro::ui
