#pragma once
// The offer of an update that is available but not required. Finishes with
// true for "Update" and false for "Later" (nothing when dismissed otherwise).
#include "kavro_uploader/app_version_service.h"
#include "kavro_uploader/ui/navigator.h"

namespace kavro::ui {

class OptionalUpdateDialog : public Route {
    Q_OBJECT
public:
    explicit OptionalUpdateDialog(const DesktopVersionPolicy& policy, QWidget* parent = nullptr);
};

}  // namespace kavro::ui
