#pragma once
// Tab in the order the controls are laid out. Qt's focus chain follows the
// order widgets were made, so a part made later (category cards rebuilt for
// another area, a switch set into a tab after the panel was built) comes
// last, wherever it shows.
class QWidget;

namespace kavro::ui {

// Orders the controls of `root` in its focus chain as its layouts place
// them: each widget before what its layout holds, a layout's items in their
// order (a row left to right, a column top to bottom).
void orderTabStopsAsLaidOut(QWidget* root);

}  // namespace kavro::ui
