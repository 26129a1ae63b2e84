// A recipient's workspace.
#include "tools/ui_tour/tour.h"

namespace kavro::tour {
namespace {

const Registration body(QStringLiteral("50-recipient/10"), QStringLiteral("recipient-body"), [](Tour& tour) {
    tour.workspaceOf(QStringLiteral("demo-recipient"));
    tour.waitFor(QStringLiteral("recipientView"));
    tour.shoot(QStringLiteral("recipient-body"));
});

}  // namespace
}  // namespace kavro::tour
