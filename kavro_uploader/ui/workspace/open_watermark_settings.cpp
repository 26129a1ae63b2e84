// Opening the Delivery Watermark editor.
#include <QPointer>

#include "kavro_uploader/ui/settings/watermark_settings_screen.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

QCoro::Task<void> UploaderWorkspaceScreen::_openWatermarkSettings() {
    // The editor starts from the loaded workspace's watermark, so there must be one.
    if (!state_._workspace) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    auto editing = openWatermarkSettings(this, backend(), state_._workspace->watermark);
    const bool saved = co_await std::move(editing);
    // Only a save reloads, and only if the screen outlived the wait.
    if (!self || !saved) co_return;
    co_await _load(true);
}

}  // namespace kavro::ui
