// Opening the Instagram Publishing editor.
#include <QPointer>

#include "kavro_uploader/ui/settings/instagram_settings_screen.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

QCoro::Task<void> UploaderWorkspaceScreen::_openInstagramSettings() {
    if (!state_._workspace) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    auto editing = openInstagramSettings(this, backend(), state_._workspace->instagramPublishing);
    const bool saved = co_await std::move(editing);
    // The screen may be destroyed while the editor is open, so self is tested before the load
    // touches a member. Closing without saving causes no reload.
    if (!self || !saved) co_return;
    co_await _load(true);
}

}  // namespace kavro::ui
