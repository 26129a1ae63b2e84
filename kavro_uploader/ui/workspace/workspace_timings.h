#pragma once
// The timers and the clock of the workspace screen, injectable so that tests
// run them in milliseconds against a clock they move themselves.
#include <QDateTime>
#include <chrono>
#include <functional>

namespace kavro::ui {

struct WorkspaceTimings {
    std::chrono::milliseconds scanInterval{10000};                // scan-status refresh
    std::chrono::milliseconds subscriptionRefreshTimeout{20000};  // entitlement fetch at expiry
    // Longest single wait of the expiry timer; a later expiry is reached in
    // steps (one QTimer interval cannot exceed about 24.8 days).
    std::chrono::milliseconds expiryStep{std::chrono::hours(24)};
    // The current time; none: the system clock.
    std::function<QDateTime()> clock;

    QDateTime now() const { return clock ? clock() : QDateTime::currentDateTimeUtc(); }
};

}  // namespace kavro::ui
