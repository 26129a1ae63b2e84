#pragma once
// A full page standing in for a page of another area that is not built yet:
// its title and a Back button. It answers nothing, like a page closed
// without a change.
#include "kavro_uploader/ui/navigator.h"

namespace kavro::ui {

class PendingPage : public Route {
    Q_OBJECT
public:
    PendingPage(const QString& title, const QString& objectName, QWidget* parent = nullptr);
};

}  // namespace kavro::ui
