#pragma once
// "Choose a collection": the names of the collections a reference stands
// for, in a list; choosing one (a click, or Enter on the current one)
// answers its index in the list given, dismissing answers nothing. The
// service's own link may stand for 100,000 linked collections, so the names
// are a model's rows, drawn only where they show.
#include <QStringList>

#include "kavro_uploader/ui/navigator.h"

class QListView;

namespace kavro::ui {

class ChooseCollectionDialog : public Route {
    Q_OBJECT
public:
    explicit ChooseCollectionDialog(QStringList names, QWidget* parent = nullptr);

    QListView* list() const { return list_; }

private:
    QListView* list_ = nullptr;
};

}  // namespace kavro::ui
