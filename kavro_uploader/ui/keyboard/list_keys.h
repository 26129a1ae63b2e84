#pragma once
// The keyboard between a search field and the list it filters: Down in the
// field moves into the list (onto its first row when none is current), Up
// on the list's top row goes back to the field, as in a desktop's own
// search-and-pick lists.
class QAbstractItemView;
class QLineEdit;

namespace kavro::ui {

void linkSearchFieldToList(QLineEdit* field, QAbstractItemView* list);

}  // namespace kavro::ui
