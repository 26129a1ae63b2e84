// The recipient view's actions on the workspace screen: creating a private
// collection, deleting from Personal Space, saving a shared collection to
// Personal Space, browsing, and the queue of collection downloads.
#include <QPointer>

#include "kavro_common/coro.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/recipient/create_private_collection_dialog.h"
#include "kavro_uploader/ui/recipient/download_turn.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/workspace/message_dialog.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

namespace {

// The private collection of the shown workspace with this id, or, when its
// id never arrived, the newest of this name.
std::optional<UploaderProject> privateCollection(const UploaderWorkspaceScreen& screen, const QString& id,
                                                 const QString& name) {
    const UploaderWorkspace* workspace = screen.state()._workspace.get();
    std::optional<UploaderProject> found;
    if (!workspace) return found;
    for (const UploaderProject& project : workspace->personalProjects) {
        if (!project.privateCollection) continue;
        if (!id.isEmpty() ? project.id == id
                          : project.name == name && (!found || project.createdAt >= found->createdAt))
            found = project;
    }
    return found;
}

// After a private collection was made: the reload that shows it, then its
// page. A failed reload says what was done; "Retry" does the rest.
QCoro::Task<void> showCreatedPrivateCollection(QPointer<UploaderWorkspaceScreen> screen, QString id, QString name) {
    const bool shown = co_await screen->_load(false);
    if (!screen) co_return;
    if (!shown) {
        screen->_showPartlyDone(name + QStringLiteral(" was created, but the list could not be reloaded."),
                                [screen, id, name] { return showCreatedPrivateCollection(screen, id, name); });
        co_return;
    }
    if (const std::optional<UploaderProject> created = privateCollection(*screen, id, name))
        co_await screen->_selectProject(created);
}

}  // namespace

QCoro::Task<void> UploaderWorkspaceScreen::_createPrivateCollection() {
    if (state_._savingProject) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    if (!state_._workspace || !state_._workspace->canUseStorage(timings_.now())) {
        co_await _showStoragePlans();
        co_return;
    }
    state_._savingProject = true;
    changed(Body);
    std::optional<QString> name;
    if (Navigator* navigator = Navigator::of(this))
        name = co_await navigator->pushFor<QString>(new CreatePrivateCollectionDialog);
    if (!self) co_return;
    if (!name) {
        state_._savingProject = false;
        changed(Body);
        co_return;
    }
    const std::shared_ptr<CreatorBackend> backend = backend_;
    state_._errorText.reset();  // the last attempt's reason goes as this one starts
    changed(Body);
    try {
        // One of this name made before but never shown (its reload failed)
        // is the one the backend answers with: nothing is made twice.
        const QString id = co_await backend->createPrivateCollection(*name);
        if (!self) co_return;
        co_await showCreatedPrivateCollection(self, id, *name);
    } catch (...) {
        if (self) state_._errorText = _cleanError(std::current_exception());
    }
    if (!self) co_return;
    state_._savingProject = false;
    changed(Body);
}

QCoro::Task<void> UploaderWorkspaceScreen::_deletePersonalProject(UploaderProject project) {
    const QString id = project.id;
    if (state_._deletingProjects.contains(id) || state_._downloads.count(id)) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    const bool isPrivate = project.privateCollection;
    const QString text = QStringLiteral("Delete ") + project.name + QStringLiteral(" from Personal Space?\n\n") +
                         _formatBytes(project.totalBytes) +
                         QStringLiteral(" will be returned to your storage allowance. ") +
                         (isPrivate ? QStringLiteral("This permanently deletes the files in this collection.")
                                    : QStringLiteral("The professional\u2019s original shared collection will not be affected."));
    std::vector<DialogAction> actions;
    actions.push_back(DialogAction(QStringLiteral("Keep collection"), false, QStringLiteral("keepCollectionButton")).safeChoice());
    actions.emplace_back(isPrivate ? QStringLiteral("Delete collection") : QStringLiteral("Delete copy"), true,
                         QStringLiteral("confirmDeleteButton"), true);
    auto* dialog = new MessageDialog(isPrivate ? QStringLiteral("Delete private collection?") : QStringLiteral("Delete saved copy?"),
                                     text, std::move(actions), QStringLiteral("deletePersonalDialog"));
    if (auto* confirm = dialog->findChild<QWidget*>(QStringLiteral("confirmDeleteButton"))) {
        const theme::ColorScheme& s = theme::scheme();
        confirm->setStyleSheet(QStringLiteral("background-color: %1; color: %2; padding: 10px 18px;")
                                   .arg(s.error.name(), s.onError.name()));
    }
    std::optional<bool> answer;
    if (Navigator* navigator = Navigator::of(this)) answer = co_await navigator->pushFor<bool>(dialog);
    else delete dialog;
    if (!self || answer != true) co_return;

    state_._deletingProjects.insert(id);
    changed(Body);
    const std::shared_ptr<CreatorBackend> backend = backend_;
    try {
        const std::int64_t released = co_await backend->deletePersonalSpaceProject(id);
        if (!self) co_return;
        showSnackBar(this, project.name + QStringLiteral(" deleted. ") + _formatBytes(released) +
                               QStringLiteral(" returned to Personal Space."));
        co_await _load(false);
    } catch (...) {
        if (self) state_._errorText = _cleanError(std::current_exception());
    }
    if (!self) co_return;
    state_._deletingProjects.remove(id);
    changed(Body);
}

namespace {

// After a copy was saved: the reload that shows it. A failed one says what
// was done; "Retry" reloads again.
QCoro::Task<void> showSavedCopy(QPointer<UploaderWorkspaceScreen> screen, QString name) {
    const bool shown = co_await screen->_load(false);
    if (!screen || shown) co_return;
    screen->_showPartlyDone(name + QStringLiteral(" was saved in Personal Space, but the list could not be reloaded."),
                            [screen, name] { return showSavedCopy(screen, name); });
}

}  // namespace

QCoro::Task<void> UploaderWorkspaceScreen::_saveProject(UploaderProject project) {
    if (!state_._workspace || !state_._workspace->canUseStorage(timings_.now())) {
        co_await _showStoragePlans();
        co_return;
    }
    const QString id = project.id;
    if (state_._savingToPersonal.contains(id)) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    state_._savingToPersonal.insert(id);
    state_._errorText.reset();
    changed(Body);
    const std::shared_ptr<CreatorBackend> backend = backend_;
    try {
        // A copy saved before but never shown (its reload failed) is not
        // made again: the backend answers with it.
        QString saved = co_await backend->saveSharedProjectToPersonalSpace(id);
        if (!self) co_return;
        if (saved.isEmpty()) saved = project.name;  // made, but its reply broke off
        state_._downloadMessages[id] = saved + QStringLiteral(" is saved in Personal Space.");
        co_await showSavedCopy(self, saved);
    } catch (...) {
        if (self) state_._errorText = _cleanError(std::current_exception());
    }
    if (!self) co_return;
    state_._savingToPersonal.remove(id);
    changed(Body);
}

QCoro::Task<void> UploaderWorkspaceScreen::_browseRecipientProject(UploaderProject project) {
    QPointer<UploaderWorkspaceScreen> self(this);
    co_await _openCollectionBrowser(project);
    if (self) co_await _load(false);
}

QCoro::Task<void> UploaderWorkspaceScreen::_downloadProject(UploaderProject project) {
    const QString id = project.id;
    if (state_._downloads.count(id) || state_._deletingProjects.contains(id)) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    auto download = std::make_shared<_ProjectDownload>();
    download->status = QStringLiteral("Choose a download folder\u2026");
    state_._downloads[id] = download;
    state_._downloadMessages.remove(id);
    state_._errorText.reset();
    changed(Body);

    // Drops this download's entry, unless another one took its place.
    const auto forget = [](UploaderWorkspaceScreen* screen, const QString& key, const std::shared_ptr<_ProjectDownload>& mine) {
        auto found = screen->state_._downloads.find(key);
        if (found != screen->state_._downloads.end() && found->second == mine) screen->state_._downloads.erase(found);
        screen->changed(Body);
    };

    const std::optional<QString> folder = co_await chooseFolder(window(), QStringLiteral("Choose a download folder"));
    if (!self) co_return;
    if (!folder) {
        forget(this, id, download);
        co_return;
    }

    // Join the queue: wait for the download queued before this one.
    const std::shared_ptr<QObject> previous = state_._downloadChain;
    auto turn = std::make_shared<DownloadTurn>();
    state_._downloadChain = turn;
    download->status = QStringLiteral("Queued for download");
    changed(Body);
    co_await awaitTurn(previous);

    // A screen that went away, or a session that ended meanwhile (sign-out,
    // revocation), stops the queue here: nothing more is fetched. Nothing of
    // the screen is read before it is known to be there.
    if (!self || backend_->revoked || backend_->signOutStarted) {
        turn->complete();
        if (self) forget(this, id, download);
        co_return;
    }
    const std::shared_ptr<CreatorBackend> backend = backend_;
    download->started = true;
    download->status = QStringLiteral("Preparing ") + project.name + QStringLiteral("\u2026");
    changed(Body);

    CreatorBackend::DownloadLabelProgress progress = [self, id, download](const QString& label, double fraction) {
        if (!self) return;
        auto found = self->state_._downloads.find(id);
        if (found == self->state_._downloads.end() || found->second != download) return;
        download->status = label;
        download->progress = fraction;
        self->changed(Body);
    };
    try {
        QCoro::Task<void> transfer = backend->downloadProject(*folder, progress, project);
        co_await std::move(transfer);
        if (self) state_._downloadMessages[id] = QStringLiteral("Download complete");
    } catch (...) {
        if (self) {
            state_._errorText = project.name + QStringLiteral(": ") + _cleanError(std::current_exception());
            state_._downloadMessages[id] = QStringLiteral("Download could not be completed. Try again to resume.");
        }
    }
    turn->complete();
    if (self) forget(this, id, download);
}

}  // namespace kavro::ui
