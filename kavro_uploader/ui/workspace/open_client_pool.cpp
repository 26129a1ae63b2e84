// Opening the sharing pool, and the pool's open-collection action.
#include <QPointer>

#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/workspace/choose_collection_dialog.h"
#include "kavro_uploader/ui/workspace/pending_page.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

QCoro::Task<void> UploaderWorkspaceScreen::_openClientPool() {
    if (!state_._workspace) co_return;
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    // The pool page itself arrives with the connections screens; it will get
    // the gateway, `_showStoragePlans`, `_openSharedCollection` and
    // `_load(false)` as its change action.
    auto* page = new PendingPage(isProfessional() ? QStringLiteral("Recipient Pool") : QStringLiteral("Professional Pool"),
                                 QStringLiteral("clientPoolPage"));
    co_await navigator->push(page);
    if (!self) co_return;
    co_await _load(false);
}

QCoro::Task<void> UploaderWorkspaceScreen::_openSharedCollection(QString collectionId) {
    QPointer<UploaderWorkspaceScreen> self(this);
    co_await _load(false);
    if (!self) co_return;
    const auto workspace = state_._workspace;
    if (!workspace) throw StateError("This collection is no longer available.");
    const QString linkedPrefix = QStringLiteral("linked:") + collectionId + QLatin1Char(':');
    std::vector<UploaderProject> matches;
    for (const UploaderProject& collection : workspace->collections()) {
        const bool linkedMatch = collection.isLinked() &&
                                 (collectionId == QLatin1String("kavro-haven") || collection.id.startsWith(linkedPrefix));
        if (collection.id == collectionId || linkedMatch) matches.push_back(collection);
    }
    if (matches.empty()) throw StateError("This collection is no longer available.");
    UploaderProject chosen = matches.front();
    if (matches.size() > 1) {
        Navigator* navigator = Navigator::of(this);
        if (!navigator) co_return;
        auto* dialog = new ChooseCollectionDialog(matches);
        const std::optional<int> index = co_await navigator->pushFor<int>(dialog);
        if (!self || !index || *index < 0 || *index >= static_cast<int>(matches.size())) co_return;
        chosen = matches[static_cast<size_t>(*index)];
    }
    co_await _openCollectionBrowser(chosen);
}

}  // namespace kavro::ui
