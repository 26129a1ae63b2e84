// Scan status and stored files of the selected collection: the 10 s poll of
// the server's scan states, the stored-files load that follows a file
// becoming ready, and the dismissal of a failed upload. Each run holds a
// marker; a run that finds another marker when it returns drops its result.
#include <QHash>

#include "kavro_common/coro.h"
#include "kavro_common/debug_print.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/upload/scan_status.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

namespace {

// Keeps the order of the server's entries and compares by scanMatchId, the same id under which
// _dismissFailedScan removes entries.
std::vector<_ScanEntry> withoutDismissed(const std::vector<Json>& entries, const QSet<QString>& dismissed) {
    std::vector<_ScanEntry> kept;
    kept.reserve(entries.size());
    for (const Json& entry : entries)
        if (!dismissed.contains(scanMatchId(entry))) kept.push_back(entry);
    return kept;
}

}  // namespace

// Asks the server for the scan states of the selected collection and compares them with the
// entries on display. If a file has newly become ready, the stored files are loaded before the new
// entries are shown, so the file is in the list by the time its scan entry changes. A failed
// request is only logged and leaves the entries as they were.
QCoro::Task<void> UploaderWorkspaceScreen::_refreshScans() {
    // A marker already present means that a run is under way, so polls never overlap: a slow
    // answer makes the next call return at once.
    if (!state_._selectedProject || state_._scanToken) co_return;
    if (state_._creatorView != _CreatorView::projects && !state_._selectedProject->privateCollection) co_return;
    // The screen can be destroyed while the coroutine is suspended. After each co_await, self must
    // be tested before any member is touched; the copied backend pointer keeps the backend alive
    // meanwhile.
    QPointer<UploaderWorkspaceScreen> self(this);
    const _Marker marker = newMarker();
    state_._scanToken = marker;
    const QString projectId = state_._selectedProject->id;
    const std::shared_ptr<CreatorBackend> backend = backend_;
    auto current = [&self, marker] { return self && self->state_._scanToken == marker; };
    try {
        auto asking = backend->uploadScanStatus(projectId);
        const std::vector<Json> entries = co_await std::move(asking);
        if (!current()) {
            if (self && self->state_._scanToken == marker) self->state_._scanToken.reset();
            co_return;
        }
        // Holds pointers into _scanEntries, so it may be used only up to the next co_await; after
        // that the vector may have changed.
        QHash<QString, const _ScanEntry*> previous;
        for (const _ScanEntry& entry : state_._scanEntries) previous.insert(scanMatchId(entry), &entry);
        bool becameReady = false;
        for (const Json& entry : entries) {
            if (scanText(entry, "state") != QLatin1String("ready")) continue;
            const _ScanEntry* before = previous.value(scanMatchId(entry), nullptr);
            // Only the step to "ready" counts. A file that was ready in the last poll triggers
            // nothing, while one with another state, or not seen before, does; the first poll with
            // a ready file therefore loads the stored files.
            if (!before || scanText(*before, "state") != QLatin1String("ready")) becameReady = true;
        }
        if (becameReady) {
            // A copy, since a dismissal can erase entries while the load is awaited.
            const std::vector<_ScanEntry> before = state_._scanEntries;
            auto loading = _loadStoredFiles(false);
            const bool loaded = co_await std::move(loading);
            if (!current()) {
                if (self && self->state_._scanToken == marker) self->state_._scanToken.reset();
                co_return;
            }
            if (!loaded) {
                // The file keeps showing as pending until it can be listed.
                QHash<QString, _ScanEntry> earlier;
                for (const _ScanEntry& entry : before) earlier.insert(scanMatchId(entry), entry);
                std::vector<_ScanEntry> kept;
                for (const _ScanEntry& entry : withoutDismissed(entries, state_._dismissedScans)) {
                    const QString id = scanMatchId(entry);
                    // Keeping the earlier entry also keeps its earlier state, so the next poll
                    // sees the step to "ready" again and repeats the load.
                    if (scanText(entry, "state") == QLatin1String("ready") && earlier.contains(id))
                        kept.push_back(earlier.value(id));
                    else
                        kept.push_back(entry);
                }
                state_._scanEntries = std::move(kept);
                state_._scanToken.reset();
                changed(UploadPanel);
                co_return;
            }
        }
        // The dismissed ids are read after the waiting, so a file dismissed while the request was
        // on its way does not come back with the older answer.
        state_._scanEntries = withoutDismissed(entries, state_._dismissedScans);
        changed(UploadPanel);
    } catch (...) {
        // What went wrong, in the words a screen would use: our sentences
        // never carry tokens or signed addresses.
        debugPrint(QStringLiteral("Upload scan status unavailable: ") + _cleanError(std::current_exception()));
    }
    // Reached after success and after an error. Without this release, the check at the top would
    // turn away later polls; a marker set by someone else is left alone.
    if (self && self->state_._scanToken == marker) self->state_._scanToken.reset();
}

// Unlike _refreshScans, a new call does not give way to a running one: it replaces the marker, and
// the older run returns false without changing anything. With no collection selected there is
// nothing to load, which counts as success.
QCoro::Task<bool> UploaderWorkspaceScreen::_loadStoredFiles(bool showLoading) {
    if (!state_._selectedProject) co_return true;
    QPointer<UploaderWorkspaceScreen> self(this);
    const _Marker marker = newMarker();
    state_._storedFilesToken = marker;
    if (showLoading) {
        state_._loadingStoredFiles = true;
        changed(UploadPanel);
    }
    const std::shared_ptr<CreatorBackend> backend = backend_;
    const QString projectId = state_._selectedProject->id;
    try {
        auto listing = backend->projectContents(projectId);
        DesktopProjectContents contents = co_await std::move(listing);
        if (!self || self->state_._storedFilesToken != marker) co_return false;
        QSet<QString> listed;
        for (const DesktopDownloadFile& file : contents.files) listed.insert(file.id);
        state_._storedFiles = std::move(contents);
        // Cleared even when this run did not set it: a quiet run may have replaced one that did,
        // and that one returns without touching the flag.
        state_._loadingStoredFiles = false;
        if (!state_._uploading) {
            auto& rows = state_._uploadRows;
            rows.erase(std::remove_if(rows.begin(), rows.end(),
                                      [&listed](const _UploadRow& row) {
                                          // A row goes only once the server lists its file. A
                                          // finished upload whose id is still missing from the
                                          // listing keeps its row, so it does not disappear from
                                          // the panel in between.
                                          return row.done && !row.failed && row.fileId && listed.contains(*row.fileId);
                                      }),
                       rows.end());
        }
        // Only the panel shows stored files; the rest of the body stays.
        changed(UploadPanel);
        co_return true;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!self || self->state_._storedFilesToken != marker) co_return false;
        state_._loadingStoredFiles = false;
        state_._errorText = _cleanError(error);
        changed(UploadPanel);
        co_return false;
    }
}

// Takes fileId by value, because the coroutine still needs it after the caller has moved on. The
// id stays in _dismissingScans during the request, so a second call for the same file does
// nothing.
QCoro::Task<void> UploaderWorkspaceScreen::_dismissFailedScan(QString fileId) {
    if (!state_._selectedProject || state_._dismissingScans.contains(fileId)) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    const QString projectId = state_._selectedProject->id;
    const std::shared_ptr<CreatorBackend> backend = backend_;
    state_._dismissingScans.insert(fileId);
    changed(UploadPanel);
    try {
        auto dismissing = backend->dismissFailedUpload(projectId, fileId);
        co_await std::move(dismissing);
        if (!self) co_return;
        // Recorded only after the server has accepted. From then on withoutDismissed filters the
        // id out of poll answers that still contain it.
        state_._dismissedScans.insert(fileId);
        auto& entries = state_._scanEntries;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&fileId](const _ScanEntry& entry) { return scanMatchId(entry) == fileId; }),
                      entries.end());
        if (!state_._uploading) {
            auto& rows = state_._uploadRows;
            rows.erase(std::remove_if(rows.begin(), rows.end(),
                                      [&fileId](const _UploadRow& row) { return row.fileId == fileId; }),
                       rows.end());
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // The message appears only if the same collection is still selected; elsewhere it would
        // refer to a file that is no longer on display.
        if (self && self->state_._selectedProject && self->state_._selectedProject->id == projectId)
            showSnackBar(self.data(), QStringLiteral("Could not dismiss the upload. ") + _cleanError(error));
    }
    if (!self) co_return;
    // Runs after success and failure alike, so a dismissal that failed can be tried again.
    state_._dismissingScans.remove(fileId);
    changed(UploadPanel);
}

}  // namespace kavro::ui
