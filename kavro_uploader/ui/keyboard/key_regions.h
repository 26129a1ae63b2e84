#pragma once
// The regions of a screen that F6 and Shift+F6 move the keyboard between,
// as GTK and Qt applications do: the app bar, the list or rail, the page.
// From anywhere in a region, F6 goes to the next one in reading order (Shift+F6
// to the one before, both wrapping round), onto the control that last had
// the keyboard there when it is still in view, else the first one in view,
// else its first control; a long list is then left in one key.
class QWidget;

namespace kavro::ui {

// Marks `region` as one of the places F6 moves between.
void markKeyRegion(QWidget* region);

// F6 (`forward`) or Shift+F6 in `area` (the page or dialog on top): the
// keyboard to the next region shown there that has a control. Whether it
// moved.
bool moveToNextKeyRegion(QWidget* area, bool forward);

}  // namespace kavro::ui
