#pragma once
// The main screen: the signed-in account's workspace, an app bar with the
// account and the global actions, and a body that shows a professional the
// landing or the collections page and a recipient the recipient view.
//
// The state lives in `_UploaderWorkspaceScreenState` (workspace_state.h); the
// methods below are defined in files named for their concern:
//   uploader_workspace_screen.cpp   frame, lifecycle, account, rebuilds
//   workspace_loading.cpp           loading, selection, subscription expiry
//   ../upload/                      upload panel, upload pipeline, scan status
//                                   and stored files
//   workspace_storage_plans.cpp     the storage plans dialog
//   workspace_account_actions.cpp   sign-out confirmation
//   edit_profile.cpp, open_*.cpp    pages of other areas, one file each
//   ../collections/                 collections page actions, RAW sharing
#include <QPointer>
#include <QWidget>
#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/collections/project_draft.h"
#include "kavro_uploader/ui/workspace/workspace_state.h"
#include "kavro_uploader/ui/workspace/workspace_timings.h"

class QStackedLayout;

namespace kavro::ui {

class SharingBlockNotices;
class RecipientView;
struct RecipientListPlace;
class WorkspaceAppBar;
class WorkspaceBodyPage;
class UploadRunState;

class UploaderWorkspaceScreen : public QWidget {
    Q_OBJECT
public:
    // What a state change asks to rebuild.
    // UploadPanel: only the upload panel's rows changed (progress, statuses).
    enum Part { AppBar = 0x1, Body = 0x2, UploadPanel = 0x4, All = AppBar | Body | UploadPanel };

    UploaderWorkspaceScreen(DesktopAccount account, std::shared_ptr<CreatorBackend> backend,
                            WorkspaceTimings timings = {}, QWidget* parent = nullptr);
    ~UploaderWorkspaceScreen() override;

    const DesktopAccount& account() const { return account_; }
    const std::shared_ptr<CreatorBackend>& backend() const { return backend_; }
    const WorkspaceTimings& timings() const { return timings_; }
    _UploaderWorkspaceScreenState& state() { return state_; }
    const _UploaderWorkspaceScreenState& state() const { return state_; }
    // The loaded workspace belongs to a professional.
    bool isProfessional() const { return state_._workspace && state_._workspace->isCreator(); }

    // The session guard's account after a successful check. Only a change of
    // the sharing revision matters: it closes every page above, empties the
    // image cache and reloads without the spinner.
    void setAccount(const DesktopAccount& account);

    // The state changed: rebuild the named parts.
    void changed(int parts = All);

    // ---- Loading and selection ----------------------------------------------
    // `keepErrorText`: a reload on behalf of a collection no longer shown
    // leaves the error that the shown one displays (its own failure still
    // replaces it). Asked while a load is under way, it joins the one load
    // that follows it (a workspace of 100,000 linked collections takes a
    // while): completes once a load that began after the ask has shown its
    // workspace (true) or its failure (false). A load replaced before it
    // showed anything answers nobody: its askers wait for the one after it.
    QCoro::Task<bool> _load(bool showLoading = true, bool keepErrorText = false);
    void _setProject(std::optional<UploaderProject> project);
    // A step did part of its work: `text` says what was done and what was
    // not, and "Retry" beside it runs `rest` (error_retry.cpp).
    void _showPartlyDone(QString text, std::function<QCoro::Task<void>()> rest);
    bool _canRetryError() const;
    QCoro::Task<void> _retryError();
    void _scheduleSubscriptionExpiry();
    QCoro::Task<void> _refreshSubscriptionAtExpiry();
    DesktopAccount _currentAccount() const;

    // ---- Upload panel ----------------------------------------------------------
    // The area tabs, category cards and drop zone of the selected collection.
    QWidget* _projectAreaWorkspace();
    // The drop zone alone (a recipient's private collection), in `accent`.
    QWidget* _uploadDestinationControls(QColor accent);
    void _selectProjectArea(_ProjectArea area);
    void _selectCategory(UploadCategory category);
    std::vector<const DesktopDownloadFile*> _storedFilesForCategory() const;

    // ---- Upload pipeline --------------------------------------------------------
    QCoro::Task<void> _handleDrop(QStringList paths);
    QCoro::Task<void> _selectFiles();
    QCoro::Task<void> _selectFolder();
    // Regular files under `paths` (links not followed, system files skipped),
    // each once, sorted by path without regard to case; gathered on a worker.
    QCoro::Task<QStringList> _filesFromPaths(QStringList paths);
    // Gathers dropped or chosen `paths` with "Checking files…" shown, then
    // prepares them, for the collection `projectId` only: when another one
    // is selected by then, nothing happens.
    QCoro::Task<void> _gatherAndPrepare(QStringList paths, std::optional<QString> projectId, QString failure);
    QCoro::Task<void> _prepareAndUpload(QStringList files);
    QCoro::Task<void> _upload();
    // What lives beside the state for the upload pipeline: the values of the
    // running run, shared with its coroutine so that it can finish after the
    // screen has gone.
    UploadRunState& uploadRunState();

    // ---- Scan status and stored files -----------------------------------------
    QCoro::Task<void> _refreshScans();
    QCoro::Task<bool> _loadStoredFiles(bool showLoading = true);
    QCoro::Task<void> _dismissFailedScan(QString fileId);

    // ---- Collections page (../collections/workspace_collections.cpp) -----------
    // Ignored while files are checked or uploaded; completes when the stored
    // files of the new selection are loaded.
    QCoro::Task<void> _selectProject(std::optional<UploaderProject> project);
    QCoro::Task<void> _addProject();
    QCoro::Task<void> _editProject();
    // The details dialog over this screen; the draft once `save` succeeded.
    QCoro::Task<std::optional<_ProjectDraft>> _projectDetailsDialog(ProjectSaveAction save,
                                                                    std::optional<UploaderProject> project);
    QCoro::Task<void> _shareWithClient();
    // Never fails: errors go to `_errorText`. True when the collection was shared.
    QCoro::Task<bool> _shareProjectWithClient(QString projectId, QString clientId);
    QCoro::Task<void> _manageProjectFiles();

    // UPLOAD AREA SLOT. The widget below the selected collection's header.
    // The collections page builds it through `_uploadArea()` each time it
    // rebuilds the collection panel (every rebuild of the body) and owns it
    // from then on. `_uploadAreaFactory`, when set, builds it; otherwise a
    // minimal area with the "RAW FILES" row and `_rawSharingControl()`.
    std::function<QWidget*(UploaderWorkspaceScreen*)> _uploadAreaFactory;
    QWidget* _uploadArea();

    // ---- RAW sharing switch (../collections/workspace_raw_sharing.cpp) --------
    // The "RAW sharing" label with the switch, or the spinner while saving.
    QWidget* _rawSharingControl();
    QCoro::Task<void> _setRawSharing(bool wanted);
    // Never fails: errors go to `_errorText`.
    QCoro::Task<void> _saveRawSharing(bool enabled, bool enforceLogoWatermark);

    // ---- Landing actions ------------------------------------------------------
    QCoro::Task<void> _openClientPool();
    // The notices about accounts that blocked the user (landing, recipient
    // view): over the backend of each moment, opening the pool. Their refresh
    // key follows the account, its sharing revision and the loaded workspace.
    SharingBlockNotices* _sharingBlockNotices();
    std::uint64_t _blockNoticesKey() const;
    // The pool's open-collection action for a shared-collection reference's
    // id; fails with "This collection is no longer available." when none
    // matches after a reload.
    QCoro::Task<void> _openSharedCollection(QString collectionId);
    QCoro::Task<void> _openCollectionBrowser(UploaderProject project);
    QCoro::Task<void> _openInstagramSettings();
    QCoro::Task<void> _openWatermarkSettings();
    QCoro::Task<void> _showStoragePlans();

    // ---- Recipient view (recipient/workspace_recipient_actions.cpp) -----------
    // None of these fails: errors go to `_errorText` or `_downloadMessages`.
    QCoro::Task<void> _createPrivateCollection();
    QCoro::Task<void> _deletePersonalProject(UploaderProject project);
    QCoro::Task<void> _saveProject(UploaderProject project);
    // The collection browser from a card; reloads quietly once it closes.
    QCoro::Task<void> _browseRecipientProject(UploaderProject project);
    // Queued behind `_downloadChain`: one collection download at a time, in
    // the order their folders were chosen.
    QCoro::Task<void> _downloadProject(UploaderProject project);

    // ---- Account actions ------------------------------------------------------
    QCoro::Task<void> _confirmSignOut();
    QCoro::Task<void> _editProfile();

    // App-bar actions.
    void showHome();
    void showProjects();

signals:
    // After each rebuild, with the parts rebuilt.
    void rebuilt(int parts);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showView(_CreatorView view);
    enum class BodyKind { None, Spinner, Error, Empty, Landing, Collections, Recipient };

    void start();
    // One workspace load under way and at most one to follow it
    // (workspace_loading.cpp).
    struct LoadRun;
    QCoro::Task<void> runLoads();
    // True: its workspace is on screen; false: its failure is; none: a load
    // that follows replaced it before it showed anything.
    QCoro::Task<std::optional<bool>> runLoad(std::shared_ptr<LoadRun> run);
    void applyWorkspace(std::shared_ptr<const SortedCollections> workspace);
    void onResumed();
    void closePagesAbove();
    void rebuildBody();
    BodyKind bodyKind() const;
    WorkspaceBodyPage* makeBodyPage(BodyKind kind);

    DesktopAccount account_;
    std::shared_ptr<CreatorBackend> backend_;
    WorkspaceTimings timings_;
    _UploaderWorkspaceScreenState state_;
    bool started_ = false;
    std::shared_ptr<LoadRun> loadUnderWay_;
    std::shared_ptr<LoadRun> loadToFollow_;

    WorkspaceAppBar* appBar_ = nullptr;
    QStackedLayout* body_ = nullptr;
    BodyKind bodyKind_ = BodyKind::None;
    QPointer<QWidget> bodyWidget_;
    // Where the recipient's list was while a reload shows the spinner.
    std::unique_ptr<RecipientListPlace> recipientPlace_;
    // The recipient's view, hidden while a reload shows the spinner: taken up
    // again when the reload lands, rather than made anew with its cards.
    QPointer<RecipientView> keptRecipient_;
    std::shared_ptr<UploadRunState> uploadRunState_;
};

}  // namespace kavro::ui
