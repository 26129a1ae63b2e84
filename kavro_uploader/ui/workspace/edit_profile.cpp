// Editing the professional's profile (display name and photo).
#include <QPointer>

#include "kavro_uploader/ui/settings/profile_photo_dialog.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

// The screen can be destroyed while the dialog is open, so `self` is checked before any member is
// touched after the await. A dialog that ends without an account leaves the state unchanged.
QCoro::Task<void> UploaderWorkspaceScreen::_editProfile() {
    if (!isProfessional()) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    auto editing = openProfilePhotoDialog(this, backend(), _currentAccount());
    const std::optional<DesktopAccount> result = co_await std::move(editing);
    if (!self || !result) co_return;
    state_._accountOverride = *result;
    changed(AppBar);
}

}  // namespace kavro::ui
