// The professional's workspace: the landing, the storage plans dialog and
// the sign-out confirmation.
#include "tools/ui_tour/tour.h"

namespace kavro::tour {
namespace {

// Each step asks for this user's workspace itself, so it can run alone through --only; in a full
// run workspaceOf finds the user signed in and keeps the session.
const QString kProfessional = QStringLiteral("demo-professional");

const Registration landing(QStringLiteral("30-workspace/10"), QStringLiteral("professional-landing"), [](Tour& tour) {
    tour.workspaceOf(kProfessional);
    tour.waitFor(QStringLiteral("professionalLanding"));
    tour.shoot(QStringLiteral("professional-landing"));
});

const Registration plans(QStringLiteral("30-workspace/20"), QStringLiteral("storage-plans-dialog"), [](Tour& tour) {
    tour.workspaceOf(kProfessional);
    tour.click(QStringLiteral("storageUpgradeButton"));
    tour.waitFor(QStringLiteral("storagePlansDialog"));
    tour.shoot(QStringLiteral("storage-plans-dialog"));
    // Closed again so the dialog does not stand over the button the next step presses.
    tour.click(QStringLiteral("storagePlansCloseButton"));
});

const Registration signOut(QStringLiteral("30-workspace/30"), QStringLiteral("sign-out-confirmation"), [](Tour& tour) {
    tour.workspaceOf(kProfessional);
    tour.click(QStringLiteral("workspaceSignOutButton"));
    tour.waitFor(QStringLiteral("signOutDialog"));
    tour.shoot(QStringLiteral("sign-out-confirmation"));
    // Cancelled, not confirmed: the session stays, and the next workspaceOf for this user needs no
    // new sign-in.
    tour.click(QStringLiteral("signOutCancelButton"));
});

}  // namespace
}  // namespace kavro::tour
