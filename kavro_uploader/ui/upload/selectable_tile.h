#pragma once
// A tile that stands for one choice of a set (an area tab, a category card).
// It is checkable, and checked exactly while it is the chosen one, so
// assistive technology reads the choice; a tap never toggles it, it only asks
// for the choice and the state follows. While a run is busy the tap is locked
// but the tile stays enabled, so that what it holds (its information button)
// still works.
#include <QAbstractButton>

namespace kavro::ui {

class SelectableTile : public QAbstractButton {
    Q_OBJECT
public:
    explicit SelectableTile(QWidget* parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    void setTapLocked(bool locked);
    bool isTapLocked() const { return locked_; }

protected:
    bool hitButton(const QPoint& pos) const override;
    void nextCheckState() override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool selected_ = false;
    bool locked_ = false;
};

}  // namespace kavro::ui
