#pragma once
// A row of widgets that wraps onto further rows when it does not fit, each
// row aligned left or right. Its size hint is the single row, so a parent
// layout gives it the width it needs before it starts to wrap.
#include <QLayout>
#include <vector>

namespace kavro::ui {

class WrapRowLayout : public QLayout {
public:
    explicit WrapRowLayout(QWidget* parent = nullptr, Qt::Alignment alignment = Qt::AlignLeft, int gap = 8);
    ~WrapRowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;
    // Removes and deletes every item and its widget.
    void clear();

private:
    int place(const QRect& rect, bool apply) const;
    std::vector<QLayoutItem*> items_;
    Qt::Alignment alignment_;
    int gap_;
};

}  // namespace kavro::ui
