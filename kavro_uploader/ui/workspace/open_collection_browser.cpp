// Opening the collection browser of one collection.
#include "kavro_uploader/ui/browser/client_project_browser_screen.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

// The project is taken by value, so the coroutine holds its own copy and a reload of the workspace
// cannot change it before it moves into the browser. Without a navigator nothing opens.
QCoro::Task<void> UploaderWorkspaceScreen::_openCollectionBrowser(UploaderProject project) {
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    const QString rootLabel = isProfessional() ? QStringLiteral("Collections") : QStringLiteral("Shared collections");
    co_await navigator->push(new ClientProjectBrowserScreen(backend_, std::move(project), rootLabel));
}

}  // namespace kavro::ui
