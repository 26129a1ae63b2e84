// Selecting a collection: its page opens with its scan states and stored files.
#include "kavro_common/coro.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

QCoro::Task<void> UploaderWorkspaceScreen::_selectProject(std::optional<UploaderProject> project) {
    if (state_._uploading || state_._preparing) co_return;
    _setProject(std::move(project));
    changed(All);
    startDetached(_refreshScans(), QStringLiteral("Scan status"));
    co_await _loadStoredFiles(true);
}

}  // namespace kavro::ui
