#pragma once
// "Choose a collection": one option per collection, by name; choosing one
// answers its index in the list given, dismissing answers nothing.
#include <vector>

#include "kavro_uploader/workspace_models.h"
#include "kavro_uploader/ui/navigator.h"

namespace kavro::ui {

class ChooseCollectionDialog : public Route {
    Q_OBJECT
public:
    explicit ChooseCollectionDialog(const std::vector<UploaderProject>& collections, QWidget* parent = nullptr);
};

}  // namespace kavro::ui
