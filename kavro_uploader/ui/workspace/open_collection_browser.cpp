// Opening the collection browser of one collection.
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/workspace/pending_page.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

QCoro::Task<void> UploaderWorkspaceScreen::_openCollectionBrowser(UploaderProject project) {
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    // The browser page arrives with the browser screens; it will get the
    // backend, the collection and this root label.
    const QString rootLabel = isProfessional() ? QStringLiteral("Collections") : QStringLiteral("Shared collections");
    auto* page = new PendingPage(rootLabel + QStringLiteral(" \u203A ") + project.name,
                                 QStringLiteral("collectionBrowserPage"));
    co_await navigator->push(page);
}

}  // namespace kavro::ui
