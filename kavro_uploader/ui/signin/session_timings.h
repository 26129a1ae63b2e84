#pragma once
// The timers of the sign-in and session screens, injectable so that tests
// run them in milliseconds.
#include <chrono>

#include "kavro_uploader/ui/workspace/workspace_timings.h"

namespace kavro::ui {

struct SessionTimings {
    std::chrono::milliseconds pollInterval{1000};    // QR session poll
    std::chrono::milliseconds checkInterval{30000};  // session guard's periodic check
    std::chrono::milliseconds checkTimeout{15000};   // each session check
    WorkspaceTimings workspace;
};

}  // namespace kavro::ui
