// The screens before the workspace: the QR connect screen and the first-time
// profile question.
#include "tools/ui_tour/tour.h"

namespace kavro::tour {
namespace {

const Registration connect(QStringLiteral("10-sign-in/10"), QStringLiteral("connect-screen"), [](Tour& tour) {
    tour.signedOut();
    tour.shoot(QStringLiteral("connect-screen"));
});

const Registration profile(QStringLiteral("10-sign-in/20"), QStringLiteral("profile-question"), [](Tour& tour) {
    // A new account without a profile type each run.
    static int newcomers = 0;
    tour.signInAs(QStringLiteral("tour-newcomer-%1").arg(++newcomers), QStringLiteral("professionalCard"));
    tour.shoot(QStringLiteral("profile-question"));
});

}  // namespace
}  // namespace kavro::tour
