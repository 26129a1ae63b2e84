// Editing the professional's profile (display name and photo).
#include <QPointer>

#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/workspace/pending_page.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

QCoro::Task<void> UploaderWorkspaceScreen::_editProfile() {
    if (!isProfessional()) co_return;
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    const DesktopAccount account = _currentAccount();
    // The profile dialog arrives with the settings screens: a dialog that a
    // click outside does not close, given the backend and `account`, that
    // answers the updated DesktopAccount or nothing.
    auto* page = new PendingPage(QStringLiteral("Profile"), QStringLiteral("profileDialog"));
    const std::optional<DesktopAccount> result = co_await navigator->pushFor<DesktopAccount>(page);
    if (!self || !result) co_return;
    state_._accountOverride = *result;
    changed(AppBar);
}

}  // namespace kavro::ui
