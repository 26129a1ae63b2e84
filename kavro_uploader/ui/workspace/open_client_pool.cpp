// Opening the sharing pool, the pool's open-collection action, and the
// notices about accounts that blocked the user.
#include <QHash>
#include <QPointer>
#include <QScopeGuard>

#include "kavro_common/coro.h"
#include "kavro_connections/connections_gateway.h"
#include "kavro_uploader/connections_channel.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/sharing/connections_screen.h"
#include "kavro_uploader/ui/sharing/sharing_block_notices.h"
#include "kavro_uploader/ui/workspace/choose_collection_dialog.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

namespace {
QCoro::Task<void> nothing() { co_return; }
}  // namespace

QCoro::Task<void> UploaderWorkspaceScreen::_openClientPool() {
    if (!state_._workspace) co_return;
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    // The page outlives nothing it is given: every action checks the screen.
    StorageAction storage = [self]() { return self ? self->_showStoragePlans() : nothing(); };
    OpenCollectionAction openCollection = [self](SharedCollectionRef collection) {
        return self ? self->_openSharedCollection(collection.id) : nothing();
    };
    PoolAction reload = [self]() { return self ? withoutResult(self->_load(false)) : nothing(); };
    auto* page = new ConnectionsScreen(connectionsGateway(backend_), isProfessional(), storage, openCollection, reload);
    co_await navigator->push(page);
    if (!self) co_return;
    co_await _load(false);
}

std::uint64_t UploaderWorkspaceScreen::_blockNoticesKey() const {
    return qHashMulti(0, account_.uid, account_.sharingRevision, state_._workspace.generation());
}

SharingBlockNotices* UploaderWorkspaceScreen::_sharingBlockNotices() {
    QPointer<UploaderWorkspaceScreen> self(this);
    // Each call goes to the backend the screen holds at that moment.
    ConnectionsGateway current{[self](const QString& function, const Json& request) -> QCoro::Task<Json> {
        if (!self) throw DesktopSessionRevokedException();
        return connectionsGateway(self->backend()).call(function, request);
    }};
    PoolAction openPool = [self]() { return self ? self->_openClientPool() : nothing(); };
    return new SharingBlockNotices(current, _blockNoticesKey(), openPool);
}

QCoro::Task<void> UploaderWorkspaceScreen::_openSharedCollection(QString collectionId) {
    QPointer<UploaderWorkspaceScreen> self(this);
    co_await _load(false);
    if (!self) co_return;
    std::optional<UploaderProject> chosen;
    {
        // The sorted collections that the recipient view shows too: the
        // service's own link may stand for 100,000 linked ones, so they are
        // neither sorted nor copied here.
        std::shared_ptr<const SortedCollections> sorted = state_._workspace.sortedShared();
        if (!sorted) throw StateError("This collection is no longer available.");
        // Let go before the browser opens; a reload while the choice is open
        // may leave this the last hold.
        const auto letGo = qScopeGuard([&sorted] { releaseWorkspace(std::move(sorted)); });
        const QString linkedPrefix = QStringLiteral("linked:") + collectionId + QLatin1Char(':');
        const bool everyLinked = collectionId == QLatin1String("kavro-haven");
        std::vector<const UploaderProject*> matches;
        for (const UploaderProject* collection : sorted->order()) {
            const bool linkedMatch = collection->isLinked() && (everyLinked || collection->id.startsWith(linkedPrefix));
            if (collection->id == collectionId || linkedMatch) matches.push_back(collection);
        }
        if (matches.empty()) throw StateError("This collection is no longer available.");
        chosen = *matches.front();
        if (matches.size() > 1) {
            Navigator* navigator = Navigator::of(this);
            if (!navigator) co_return;
            QStringList names;
            names.reserve(static_cast<qsizetype>(matches.size()));
            for (const UploaderProject* match : matches) names.append(match->name);
            auto* dialog = new ChooseCollectionDialog(std::move(names));
            const std::optional<int> index = co_await navigator->pushFor<int>(dialog);
            if (!self || !index || *index < 0 || *index >= static_cast<int>(matches.size())) co_return;
            // `sorted` still holds the collections the choice was made from.
            chosen = *matches[static_cast<size_t>(*index)];
        }
    }
    co_await _openCollectionBrowser(*chosen);
}

}  // namespace kavro::ui
