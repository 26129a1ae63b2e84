// The collections page's actions of the workspace screen: selecting,
// creating and editing collections, sharing them and their file manager.
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <memory>

#include "kavro_common/coro.h"
#include "kavro_common/errors.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/collections/invitation_dialog.h"
#include "kavro_uploader/ui/collections/project_details_dialog.h"
#include "kavro_uploader/ui/settings/creator_file_manager_screen.h"
#include "kavro_uploader/ui/sharing/collection_sharing_dialog.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/upload/upload_panel.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

namespace {

std::optional<QString> optionalDate(const QString& date) {
    return date.isEmpty() ? std::nullopt : std::optional<QString>(date);
}

QString createdButNotShown(const QString& name) {
    return name + QStringLiteral(" was created, but the list could not be reloaded.");
}

std::optional<UploaderProject> projectWithId(const UploaderWorkspace* workspace, const QString& id) {
    if (!workspace) return std::nullopt;
    for (const UploaderProject& project : workspace->projects)
        if (project.id == id) return project;
    return std::nullopt;
}

// The reload after a create dialog closed on a collection it had made but no
// load had shown: a failure says what was done, and "Retry" reloads again.
QCoro::Task<void> showCreatedAfterClosing(QPointer<UploaderWorkspaceScreen> screen, QString name) {
    if (co_await screen->_load(true) || !screen) co_return;
    screen->_showPartlyDone(createdButNotShown(name), [screen, name] { return showCreatedAfterClosing(screen, name); });
}

// Selects the collection just created. Unlike a press on the ladder it keeps
// the notice and the error of the sharing that came with it, which would
// otherwise vanish before anyone saw them. When a reload that worked did not
// bring it, what was shown stays: selecting nothing would hide the
// collections.
QCoro::Task<void> selectCreated(QPointer<UploaderWorkspaceScreen> screen, std::optional<UploaderProject> project) {
    auto& state = screen->state();
    if (state._uploading || state._preparing || !project) co_return;
    const std::optional<QString> notice = state._notice;
    const std::optional<QString> errorText = state._errorText;
    screen->_setProject(std::move(project));
    state._notice = notice;
    state._errorText = errorText;
    screen->changed();
    startDetached(screen->_refreshScans(), QStringLiteral("Scan refresh failed"));
    co_await screen->_loadStoredFiles(true);
}

// Whether two drafts give a collection the same details (the recipient aside).
bool sameDetails(_ProjectDraft a, const _ProjectDraft& b) {
    a.clientId = b.clientId;
    return a == b;
}

// The newest collection of the shown workspace with this name.
std::optional<UploaderProject> newestNamed(const UploaderWorkspace* workspace, const QString& name) {
    std::optional<UploaderProject> found;
    if (!workspace) return found;
    for (const UploaderProject& project : workspace->projects)
        if (project.name == name && (!found || project.createdAt >= found->createdAt)) found = project;
    return found;
}

// How far one create dialog got. Once its collection exists, pressing its
// button again does only what is left; a collection made but not yet shown
// is the one the backend answers any other dialog with.
struct Creation {
    bool made = false;
    std::optional<QString> id;  // none until known (a reply that broke off names none)
    _ProjectDraft saved;        // the details the collection was saved with
    QString sharedWith;         // the recipient it has been shared with
};

QCoro::Task<void> createFromDraft(QPointer<UploaderWorkspaceScreen> screen, std::shared_ptr<Creation> creation,
                                  _ProjectDraft draft) {
    if (!screen) co_return;
    const std::shared_ptr<CreatorBackend> backend = screen->backend();
    // A failure here goes back to the dialog.
    if (creation->made && !creation->id) {
        // Its id never arrived: a load may list it since.
        if (const auto listed = newestNamed(screen->state()._workspace.get(), creation->saved.name))
            creation->id = listed->id;
    }
    if (creation->id) {
        // Details typed anew before the retry go to the collection made.
        if (!sameDetails(draft, creation->saved))
            co_await backend->updateProjectDetails(*creation->id, draft.name, draft.location,
                                                   optionalDate(draft.shootDate), draft.models, draft.makeupArtist);
    } else {
        const QString id = co_await backend->createProject(draft.clientId, draft.name, draft.location,
                                                           optionalDate(draft.shootDate), draft.models,
                                                           draft.makeupArtist);
        creation->made = true;
        if (!id.isEmpty()) creation->id = id;
    }
    creation->saved = draft;
    if (!screen) co_return;
    bool reloaded = false;
    if (!creation->id) {
        // Made, but its reply broke off before naming it: a reload lists it.
        co_await screen->_load(true);
        if (!screen) co_return;
        reloaded = true;
        if (const auto listed = newestNamed(screen->state()._workspace.get(), draft.name)) creation->id = listed->id;
    }
    const bool sharing = creation->id && !draft.clientId.isEmpty() && draft.clientId != creation->sharedWith;
    // Only the sharing's own notice may follow the new collection, also
    // that of a share an earlier press made.
    if (sharing || creation->sharedWith.isEmpty()) screen->state()._notice.reset();
    if (sharing) {
        if (co_await screen->_shareProjectWithClient(*creation->id, draft.clientId)) creation->sharedWith = draft.clientId;
    } else if (!reloaded) {
        co_await screen->_load(true);
    }
    if (!screen) co_return;
    std::optional<UploaderProject> created =
        creation->id ? projectWithId(screen->state()._workspace.get(), *creation->id) : std::nullopt;
    if (!created && screen->state()._errorText) {
        // Made, but the reload failed: the dialog stays and says so, and its
        // button then does only what is left.
        screen->state()._errorText.reset();
        screen->changed();
        throw PartlySaved(createdButNotShown(draft.name).toStdString());
    }
    screen->state()._creatorView = _CreatorView::projects;
    screen->changed();
    co_await selectCreated(screen, std::move(created));
}

QCoro::Task<void> updateFromDraft(QPointer<UploaderWorkspaceScreen> screen, UploaderProject project,
                                  _ProjectDraft draft) {
    if (!screen) co_return;
    const std::shared_ptr<CreatorBackend> backend = screen->backend();
    co_await backend->updateProjectDetails(project.id, draft.name, draft.location, optionalDate(draft.shootDate),
                                           draft.models, draft.makeupArtist);
    if (!screen) co_return;
    // An emptied recipient choice never unshares: that is the sharing dialog's.
    if (!draft.clientId.isEmpty() && draft.clientId != project.clientId)
        co_await screen->_shareProjectWithClient(project.id, draft.clientId);
    else
        co_await screen->_load(true);
}

}  // namespace

QCoro::Task<void> UploaderWorkspaceScreen::_selectProject(std::optional<UploaderProject> project) {
    if (state_._uploading || state_._preparing) co_return;
    _setProject(std::move(project));
    // A RAW sharing change that ended while another collection was shown.
    if (state_._selectedProject) {
        if (const auto outcome = state_._rawSharingOutcomes.take(state_._selectedProject->id);
            outcome.notice || outcome.errorText) {
            state_._notice = outcome.notice;
            state_._errorText = outcome.errorText;
        }
    }
    changed();
    startDetached(_refreshScans(), QStringLiteral("Scan refresh failed"));
    co_await _loadStoredFiles(true);
}

QCoro::Task<std::optional<_ProjectDraft>> UploaderWorkspaceScreen::_projectDetailsDialog(
    ProjectSaveAction save, std::optional<UploaderProject> project) {
    const std::shared_ptr<const UploaderWorkspace> workspace = state_._workspace;
    const std::optional<_ProjectDraft> draft =
        co_await openProjectDetailsDialog(this, std::move(save), workspace, std::move(project));
    co_return draft;
}

QCoro::Task<void> UploaderWorkspaceScreen::_addProject() {
    QPointer<UploaderWorkspaceScreen> self(this);
    if (!state_._workspace || state_._savingProject || state_._uploading) co_return;
    state_._savingProject = true;
    const auto creation = std::make_shared<Creation>();
    const ProjectSaveAction save = [self, creation](_ProjectDraft draft) {
        return createFromDraft(self, creation, std::move(draft));
    };
    std::optional<_ProjectDraft> saved;
    try {
        QCoro::Task<std::optional<_ProjectDraft>> dialog = _projectDetailsDialog(save, std::nullopt);
        saved = co_await std::move(dialog);
    } catch (...) {
    }
    if (!self) co_return;
    self->state_._savingProject = false;
    // Closed after its collection was made but before a reload showed it.
    if (creation->made && !saved) co_await showCreatedAfterClosing(self, creation->saved.name);
}

QCoro::Task<void> UploaderWorkspaceScreen::_editProject() {
    QPointer<UploaderWorkspaceScreen> self(this);
    if (!state_._workspace || !state_._selectedProject || state_._savingProject || state_._uploading) co_return;
    state_._savingProject = true;
    const UploaderProject project = *state_._selectedProject;
    const ProjectSaveAction save = [self, project](_ProjectDraft draft) {
        return updateFromDraft(self, project, std::move(draft));
    };
    try {
        QCoro::Task<std::optional<_ProjectDraft>> dialog = _projectDetailsDialog(save, project);
        co_await std::move(dialog);
    } catch (...) {
    }
    if (self) self->state_._savingProject = false;
}

QCoro::Task<void> UploaderWorkspaceScreen::_shareWithClient() {
    QPointer<UploaderWorkspaceScreen> self(this);
    if (!state_._workspace || !state_._selectedProject) co_return;
    const ErrorTextFunction errorText = [](std::exception_ptr error) { return _cleanError(error); };
    const std::vector<UploaderClient> contacts = state_._workspace->clients;
    const UploaderProject project = *state_._selectedProject;
    QCoro::Task<std::optional<ProjectClientAssignment>> dialog =
        showCollectionSharingDialog(backend_, contacts, this, project, errorText);
    const std::optional<ProjectClientAssignment> assignment = co_await std::move(dialog);
    if (!self) co_return;
    if (assignment) {
        state_._notice = assignment->sharingMessage();
        changed();
    }
    co_await _load(false);
}

QCoro::Task<bool> UploaderWorkspaceScreen::_shareProjectWithClient(QString projectId, QString clientId) {
    QPointer<UploaderWorkspaceScreen> self(this);
    std::optional<QString> failure;
    try {
        std::optional<UploaderClient> recipient;
        if (state_._workspace)
            for (const UploaderClient& client : state_._workspace->clients)
                if (client.id == clientId) recipient = client;
        const std::shared_ptr<CreatorBackend> backend = backend_;
        const ProjectClientAssignment assignment = co_await backend->assignProjectClient(projectId, clientId);
        if (!self) co_return true;
        state_._errorText.reset();
        state_._notice = assignment.sharingMessage();
        changed();
        if (!assignment.clientLinked && !assignment.code.isEmpty()) {
            co_await showInvitationDialog(this, recipient, assignment);
            if (!self) co_return true;
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!self) co_return false;
        failure = _cleanError(error);
    }
    // The collection itself was saved: reload it whatever the sharing did,
    // then say why it was not shared (a load clears the error it starts with).
    co_await _load(true);
    if (!self || !failure) co_return !failure;
    state_._errorText = failure;
    changed();
    co_return false;
}

QCoro::Task<void> UploaderWorkspaceScreen::_manageProjectFiles() {
    QPointer<UploaderWorkspaceScreen> self(this);
    if (!state_._selectedProject || state_._uploading) co_return;
    const UploaderProject project = *state_._selectedProject;
    co_await openCreatorFileManager(this, backend_, project);
    if (!self) co_return;
    co_await _load(true);
}

QWidget* UploaderWorkspaceScreen::_uploadArea() {
    if (_uploadAreaFactory) return _uploadAreaFactory(this);
    // The upload panel, with the RAW sharing switch at the RAW FILES tab's end.
    auto* panel = new kavro::ui::UploadPanel(this);
    panel->setRawSharingSwitch(_rawSharingControl());
    return panel;
}

}  // namespace kavro::ui
