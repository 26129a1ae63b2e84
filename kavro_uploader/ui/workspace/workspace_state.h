#pragma once
// The state of the workspace screen: one plain struct holding every field of
// the screen, read and written by the screen's methods.
//
// How to extend it: the fields below are all declared already, each with the
// type it holds; give a field its behaviour by adding methods to
// UploaderWorkspaceScreen in a new file named for the concern (for example
// workspace_uploads.cpp for the upload pipeline), not by adding classes that
// keep their own copy of the state. After changing fields, call
// `changed()` with the parts of the screen that must be rebuilt. A body page
// (landing, collections page, recipient view) is its own widget class in its
// own file; it reads the state through the screen and is rebuilt by
// `refresh()`. Pages of other areas are opened from one small file each
// (open_*.cpp, edit_profile.cpp), which whoever builds the page replaces.
#include <QHash>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "kavro_common/lenient_json.h"
#include "kavro_media/photo_models.h"
#include "kavro_uploader/desktop_session.h"
#include "kavro_uploader/project_contents.h"
#include "kavro_uploader/sorted_collections.h"
#include "kavro_uploader/workspace_models.h"
#include "kavro_uploader/ui/workspace/deadline_timer.h"

namespace kavro::ui {

// A professional's two places: the landing and the collections page.
enum class _CreatorView { home, projects };
// The two areas of a collection's upload panel.
enum class _ProjectArea { signatureEdits, rawFiles };

// Names one run of an asynchronous operation; a run whose marker is no
// longer the field's value drops its result.
using _Marker = std::uint64_t;
_Marker newMarker();

// The loaded workspace, shared and never changed in place. Every assignment
// (a load, a subscription refresh) gives it a new generation, which is what
// names one workspace to those that must notice a new one (the storage
// summary, the block notices' refresh key): the object's address does not,
// since a newer workspace may be allocated where a freed one was. The
// collections in their shown order are kept with it: sorted once per
// assignment (a load brings them sorted on a worker), never per rebuild.
class _LoadedWorkspace {
public:
    _LoadedWorkspace() = default;
    // A workspace alone: its collections are sorted when first asked for.
    _LoadedWorkspace& operator=(std::shared_ptr<const UploaderWorkspace> workspace);
    // A workspace with its collections already sorted.
    _LoadedWorkspace& operator=(std::shared_ptr<const SortedCollections> sorted);

    // 0 before the first assignment.
    std::uint64_t generation() const { return generation_; }
    const std::shared_ptr<const UploaderWorkspace>& shared() const { return workspace_; }
    operator const std::shared_ptr<const UploaderWorkspace>&() const { return workspace_; }
    const UploaderWorkspace* get() const { return workspace_.get(); }
    const UploaderWorkspace* operator->() const { return workspace_.get(); }
    const UploaderWorkspace& operator*() const { return *workspace_; }
    explicit operator bool() const { return workspace_ != nullptr; }
    // The same assignment, not merely an equal address.
    bool operator==(const _LoadedWorkspace& other) const {
        return generation_ == other.generation_ && workspace_ == other.workspace_;
    }

    // The collections in their shown order (only with a workspace).
    const SortedCollections& sorted() const { return *sortedShared(); }
    // The same, shared; none without a workspace.
    const std::shared_ptr<const SortedCollections>& sortedShared() const;

private:
    // Lets go of the previous workspace (a large one is freed on a worker).
    void release();

    std::shared_ptr<const UploaderWorkspace> workspace_;
    mutable std::shared_ptr<const SortedCollections> sorted_;
    std::uint64_t generation_ = 0;
};

// Identifies one information tooltip of the upload panel, so that only one of
// them is open at a time.
struct TooltipKey {
    std::uint64_t id = newMarker();
    bool operator==(const TooltipKey&) const = default;
};

// One accepted file of the current (or last) upload run.
struct _UploadRow {
    QString file;                   // the path as dropped, chosen or listed
    UploadCategory category = UploadCategory::instagram;
    std::optional<QString> fileId;  // the server file id once reserved
    double progress = 0.0;          // 0..1
    QString status;
    std::optional<QString> detail;  // second part of the status line, on failure
    bool validated = false;
    bool done = false;
    bool failed = false;
};

// One server scan entry of the selected collection ("id", "fileName",
// "state", "reason", "category"), kept unchanged as the reply gave it.
using _ScanEntry = Json;

// One queued or running collection download.
struct _ProjectDownload {
    QString status;
    double progress = 0.0;  // 0..1
    bool started = false;
};

// How a RAW sharing change ended for a collection that was no longer the
// selected one: shown when that collection is selected again.
struct _RawSharingOutcome {
    std::optional<QString> notice;
    std::optional<QString> errorText;
};

// The rest of a step that did part of its work, and the error text that
// says what was done and what was not.
struct _ErrorRetry {
    QString text;
    std::function<QCoro::Task<void>()> action;
};

struct _UploaderWorkspaceScreenState {
    std::optional<DesktopAccount> _accountOverride;
    _LoadedWorkspace _workspace;
    std::optional<UploaderProject> _selectedProject;
    UploadCategory _selectedCategory = UploadCategory::instagram;
    _ProjectArea _projectArea = _ProjectArea::signatureEdits;
    TooltipKey _signatureFormatsKey;
    TooltipKey _rawFormatsKey;
    std::map<UploadCategory, TooltipKey> _settingsKeys = newSettingsKeys();
    _CreatorView _creatorView = _CreatorView::home;
    std::vector<_UploadRow> _uploadRows;
    std::vector<_ScanEntry> _scanEntries;
    QSet<QString> _dismissingScans;
    QSet<QString> _dismissedScans;
    QTimer* _scanTimer = nullptr;  // owned by the screen; started when first shown
    std::optional<_Marker> _scanToken;
    DesktopProjectContents _storedFiles;
    std::optional<_Marker> _storedFilesToken;
    QSet<QString> _deletingProjects;
    std::map<QString, std::shared_ptr<_ProjectDownload>> _downloads;
    QSet<QString> _savingToPersonal;
    QHash<QString, QString> _downloadMessages;
    // What the next collection download waits for; none: already completed.
    std::shared_ptr<QObject> _downloadChain;
    bool _loading = true;
    bool _loadingStoredFiles = false;
    bool _uploading = false;
    bool _preparing = false;
    bool _dragging = false;
    bool _savingRawSharing = false;
    // The collection whose RAW sharing change is being saved, while
    // `_savingRawSharing` is set; the ladder stays usable meanwhile.
    std::optional<QString> _rawSharingProjectId;
    // By collection id; each shown once.
    QHash<QString, _RawSharingOutcome> _rawSharingOutcomes;
    bool _savingProject = false;
    std::optional<QString> _notice;
    std::optional<QString> _errorText;
    // What is left of a step that did only part of its work (a reload after
    // something was made, the completion of an upload batch): offered as
    // "Retry" beside the error text while that text is its own.
    std::optional<_ErrorRetry> _errorRetry;
    DeadlineTimer* _expiryTimer = nullptr;  // owned by the screen
    std::optional<_Marker> _loadToken;
    bool _refreshingSubscription = false;

    // One new key per category, in the declaration order of UploadCategory.
    static std::map<UploadCategory, TooltipKey> newSettingsKeys();
};

}  // namespace kavro::ui
