#pragma once
// "Upgrade your storage plan": what the plans are and where to buy them.
// Answers true for "Refresh storage", false for "Close", nothing when
// dismissed.
#include "kavro_uploader/ui/navigator.h"

namespace kavro::ui {

class StoragePlansDialog : public Route {
    Q_OBJECT
public:
    explicit StoragePlansDialog(bool professional, QWidget* parent = nullptr);

    static QString text(bool professional);
};

}  // namespace kavro::ui
