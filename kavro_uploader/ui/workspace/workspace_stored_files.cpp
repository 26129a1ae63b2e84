// Scan status and stored files of the selected collection. Nothing shows
// them yet: the collections page and the upload panel bring both, with the
// 10 s refresh that the screen's scan timer already drives.
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

QCoro::Task<void> UploaderWorkspaceScreen::_refreshScans() { co_return; }

QCoro::Task<bool> UploaderWorkspaceScreen::_loadStoredFiles(bool) { co_return true; }

}  // namespace kavro::ui
