// Opening the Instagram Publishing editor.
#include <QPointer>

#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/workspace/pending_page.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

QCoro::Task<void> UploaderWorkspaceScreen::_openInstagramSettings() {
    if (!state_._workspace) co_return;
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    // The editor arrives with the settings screens; it gets the backend and
    // the workspace's settings and answers true after a save.
    auto* page = new PendingPage(QStringLiteral("Instagram Publishing"), QStringLiteral("instagramSettingsPage"));
    const std::optional<bool> saved = co_await navigator->pushFor<bool>(page);
    if (!self || !saved || !*saved) co_return;
    co_await _load(true);
}

}  // namespace kavro::ui
