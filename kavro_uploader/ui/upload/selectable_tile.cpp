/*
 * Keeps the checked state of a button equal to the choice its owner set: clicks and keys still
 * emit their signals, but only setSelected moves the state.
 */
#include "kavro_uploader/ui/upload/selectable_tile.h"

#include <QKeyEvent>

namespace kavro::ui {

SelectableTile::SelectableTile(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Toggled from outside (an assistive "toggle" action): the choice decides.
    connect(this, &QAbstractButton::toggled, this, [this](bool checked) {
        // An outside toggle to true while selected_ is false is set back to false; the second
        // signal then finds both equal and ends the exchange.
        if (checked != selected_) setChecked(selected_);
    });
}

void SelectableTile::setSelected(bool selected) {
    // Stored before setChecked, or the toggled handler would undo the change.
    selected_ = selected;
    setChecked(selected);
}

void SelectableTile::setTapLocked(bool locked) {
    if (locked_ == locked) return;
    locked_ = locked;
    setCursor(locked ? Qt::ArrowCursor : Qt::PointingHandCursor);
    // Releases a press that was under way when the lock came.
    if (locked) setDown(false);
    update();
}

bool SelectableTile::hitButton(const QPoint& pos) const { return !locked_ && QAbstractButton::hitButton(pos); }

void SelectableTile::nextCheckState() {}

void SelectableTile::keyPressEvent(QKeyEvent* event) {
    if (locked_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select)) {
        event->ignore();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

}  // namespace kavro::ui
