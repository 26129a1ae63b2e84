// The upload pipeline of the workspace screen: dropped or chosen paths
// become files, the acceptable-use consent is confirmed, every file is
// admitted and probed on this computer, then the accepted ones are uploaded
// one after another into one server batch.
//
// A run may outlive the screen (a failed session check or a sign-out closes
// it). The coroutines below therefore hold the backend and the run state by
// shared pointer, reach the screen only through a guarded pointer checked
// after every wait, and never touch a row of a screen that has gone. A run
// whose screen went away completes its batch as not successful.
#include <QFileInfo>

#include "kavro_common/coro.h"
#include "kavro_common/debug_print.h"
#include "kavro_common/errors.h"
#include "kavro_connections/acceptable_use.h"
#include "kavro_connections/connections_gateway.h"
#include "kavro_media/file_names.h"
#include "kavro_uploader/connections_channel.h"
#include "kavro_uploader/media_validation.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/upload/acceptable_use_dialog.h"
#include "kavro_uploader/ui/upload/file_gathering.h"
#include "kavro_uploader/ui/upload/skipped_files_dialog.h"
#include "kavro_uploader/ui/upload/upload_checks.h"
#include "kavro_uploader/ui/upload/upload_run_state.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

namespace {

using Screen = QPointer<UploaderWorkspaceScreen>;

// A row of a run whose batch could not be started.
constexpr const char* kNotUploadedDetail = "Not uploaded. Choose or drop the file again to retry.";

bool isBusy(const _UploaderWorkspaceScreenState& state) { return state._uploading || state._preparing; }

std::optional<QString> selectedProjectId(const _UploaderWorkspaceScreenState& state) {
    return state._selectedProject ? std::optional<QString>(state._selectedProject->id) : std::nullopt;
}

QString checkErrorSentence(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const FileSystemError&) {
        return QStringLiteral(
            "The protected media checker could not start or read the file. Check free disk space and file access, "
            "or reinstall Kavro Haven, then retry.");
    } catch (const TimeoutError&) {
        return QStringLiteral("Media checking took too long. Please try again.");
    } catch (...) {
    }
    return QStringLiteral("The file could not be safely checked. Please try again.");
}

// The row at `index` when it is still the row of `file`; none once the
// screen has gone or the rows changed.
_UploadRow* rowOf(const Screen& screen, std::size_t index, const QString& file) {
    if (!screen) return nullptr;
    auto& rows = screen->state()._uploadRows;
    if (index >= rows.size() || rows[index].file != file) return nullptr;
    return &rows[index];
}

// Progress of one transfer mapped into the row's range.
CreatorBackend::UploadProgress rowProgress(Screen screen, std::size_t index, QString file, double from, double span) {
    return [screen, index, file, from, span](double fraction) {
        _UploadRow* row = rowOf(screen, index, file);
        if (!row) return;
        const double value = from + std::clamp(fraction, 0.0, 1.0) * span;
        if (value <= row->progress) return;  // never goes back
        row->progress = value;
        screen->changed(UploaderWorkspaceScreen::UploadPanel);
    };
}

QString finishedStatus(bool hasBatch, bool isPrivate) {
    if (hasBatch) return isPrivate ? QStringLiteral("Checking file") : QStringLiteral("Waiting for GPU processing");
    return isPrivate ? QStringLiteral("Uploaded") : QStringLiteral("Ready for client");
}

// A consent check of the screen's own: mounted while the screen lives.
AcceptableUseContext consentContext(Screen screen) {
    AcceptableUseContext context;
    context.mounted = [screen] { return !screen.isNull(); };
    context.askConsent = [screen] { return askAcceptableUse(QPointer<QWidget>(screen.data())); };
    return context;
}

// One file's check: the header admission, then, for an admitted file, the
// protected probe (or the run's own probe, in tests).
QCoro::Task<MediaValidationResult> admitAndProbe(std::shared_ptr<UploadRunState> run, QString file,
                                                 UploadCategory category) {
    auto admitting = validateMediaHeader(file, category);
    const MediaValidationResult admitted = co_await std::move(admitting);
    if (!admitted.accepted) co_return admitted;
    auto probing = run->probe ? run->probe(file, category) : CreatorBackend::verifyMediaCanBeDecoded(file, category);
    const std::optional<QString> blocked = co_await std::move(probing);
    if (blocked) co_return MediaValidationResult{false, *blocked, false};
    co_return admitted;
}

// Uploads the preview and conversion JPEGs of one original as its children.
// The temporary files go on every path, also when the screen closes first.
QCoro::Task<void> uploadPreviews(std::shared_ptr<CreatorBackend> backend, std::shared_ptr<UploadRunState> run,
                                 Screen screen, std::size_t index, QString file, UploaderProject project,
                                 std::optional<QString> batchId, QString parentId, PreparedMediaPreview preview) {
    run->keepTemporary(preview.previewFile);
    if (preview.conversionFile) run->keepTemporary(*preview.conversionFile);
    try {
        auto previewUpload = backend->uploadFile(batchId, UploadCategory::preview, preview.previewFile,
                                                 rowProgress(screen, index, file, 0.9, 0.05), project, {}, {},
                                                 parentId);
        co_await std::move(previewUpload);
        // No further transfer once the screen has gone.
        if (preview.conversionFile && screen) {
            if (_UploadRow* row = rowOf(screen, index, file)) {
                row->status = QStringLiteral("Almost done");
                screen->changed(UploaderWorkspaceScreen::UploadPanel);
            }
            auto conversionUpload = backend->uploadFile(batchId, UploadCategory::conversionPreview,
                                                        *preview.conversionFile,
                                                        rowProgress(screen, index, file, 0.95, 0.05), project, {},
                                                        {}, parentId);
            co_await std::move(conversionUpload);
        }
    } catch (...) {
        run->discard(preview.previewFile);
        if (preview.conversionFile) run->discard(*preview.conversionFile);
        throw;
    }
    run->discard(preview.previewFile);
    if (preview.conversionFile) run->discard(*preview.conversionFile);
}

// The batch of a run whose screen went away: never reported as done.
QCoro::Task<void> completeAbandonedBatch(std::shared_ptr<CreatorBackend> backend, QString projectId,
                                         std::optional<QString> batchId) {
    try {
        auto completing = backend->completeProjectUpload(projectId, batchId, false);
        co_await std::move(completing);
    } catch (...) {
        debugPrint(QStringLiteral("Upload batch completion after the screen closed failed: ") +
                   _cleanError(std::current_exception()));
    }
}

QCoro::Task<void> finishBatch(Screen screen, std::shared_ptr<CreatorBackend> backend, QString projectId,
                              std::optional<QString> batchId, bool successful);

// The files of a run are stored but its batch's completion failed: the
// screen says so, and its "Retry" completes the batch, sending no file again.
void offerToFinish(const Screen& screen, std::shared_ptr<CreatorBackend> backend, QString projectId,
                   std::optional<QString> batchId, bool successful) {
    screen->_showPartlyDone(successful ? QStringLiteral("Every file was uploaded, but the upload could not be finished.")
                                       : QStringLiteral("The upload could not be finished."),
                            [screen, backend, projectId, batchId, successful] {
                                return finishBatch(screen, backend, projectId, batchId, successful);
                            });
}

QCoro::Task<void> finishBatch(Screen screen, std::shared_ptr<CreatorBackend> backend, QString projectId,
                              std::optional<QString> batchId, bool successful) {
    bool completed = false;
    try {
        auto completing = backend->completeProjectUpload(projectId, batchId, successful);
        co_await std::move(completing);
        completed = true;
    } catch (...) {
        debugPrint(QStringLiteral("Upload batch completion failed: ") + _cleanError(std::current_exception()));
    }
    if (!screen) co_return;
    if (!completed) {
        offerToFinish(screen, backend, projectId, batchId, successful);
        co_return;
    }
    startDetached(screen->_refreshScans(), QStringLiteral("Scan refresh failed"));
    co_await screen->_load(false);
}

}  // namespace

namespace {
// Counts the end of a run, however it ends.
struct RunEnd {
    std::shared_ptr<UploadRunState> run;
    ~RunEnd() { ++run->runsEnded; }
};
}  // namespace

// ---- Entry points ------------------------------------------------------------------

QCoro::Task<QStringList> UploaderWorkspaceScreen::_filesFromPaths(QStringList paths) {
    const UploadRunState& run = uploadRunState();
    co_return co_await gatherLocalFilesOffThread(std::move(paths), run.listFolder, run.gatheringStop);
}

QCoro::Task<void> UploaderWorkspaceScreen::_handleDrop(QStringList paths) {
    if (isBusy(state_)) co_return;
    if (state_._dragging) {
        state_._dragging = false;
        changed(UploadPanel);
    }
    const std::optional<QString> projectId = selectedProjectId(state_);
    co_await _gatherAndPrepare(std::move(paths), projectId, QStringLiteral("Dropped files could not be listed: "));
}

QCoro::Task<void> UploaderWorkspaceScreen::_selectFiles() {
    if (isBusy(state_)) co_return;
    Screen self(this);
    const std::optional<QString> projectId = selectedProjectId(state_);
    auto choosing = chooseFiles(this, QStringLiteral("Choose files"));
    QStringList chosen = co_await std::move(choosing);
    if (!self || chosen.isEmpty()) co_return;
    co_await _gatherAndPrepare(std::move(chosen), projectId, QStringLiteral("Chosen files could not be listed: "));
}

QCoro::Task<void> UploaderWorkspaceScreen::_selectFolder() {
    if (!state_._selectedProject || isBusy(state_)) co_return;
    Screen self(this);
    const std::optional<QString> projectId = selectedProjectId(state_);
    auto choosing = chooseFolder(this, QStringLiteral("Choose folder"));
    const std::optional<QString> folder = co_await std::move(choosing);
    if (!self || !folder) co_return;
    QStringList paths{*folder};
    co_await _gatherAndPrepare(std::move(paths), projectId, QStringLiteral("The chosen folder could not be listed: "));
}

QCoro::Task<void> UploaderWorkspaceScreen::_gatherAndPrepare(QStringList paths, std::optional<QString> projectId,
                                                             QString failure) {
    // The files belong to the collection that was selected when they were
    // dropped or the panel opened; another one never receives them.
    if (!projectId || selectedProjectId(state_) != projectId || isBusy(state_)) co_return;
    Screen self(this);
    uploadRunState();
    const std::shared_ptr<UploadRunState> run = uploadRunState_;
    // "Checking files…" while the folders are listed. The selection, the
    // panel's buttons and further drops wait, as for the checks that follow.
    state_._preparing = true;
    changed();
    std::optional<QStringList> files;
    try {
        auto gathering = _filesFromPaths(std::move(paths));
        files = co_await std::move(gathering);
    } catch (...) {
        debugPrint(failure + _cleanError(std::current_exception()));
    }
    if (!self) {
        ++run->runsEnded;
        co_return;
    }
    state_._preparing = false;
    if (!files || files->isEmpty() || selectedProjectId(state_) != projectId) {
        // Nothing to check (or a listing error, logged): back to idle as if
        // nothing had been dropped.
        ++run->runsEnded;
        changed();
        co_return;
    }
    co_await _prepareAndUpload(std::move(*files));
}

// ---- Preparation ---------------------------------------------------------------------

QCoro::Task<void> UploaderWorkspaceScreen::_prepareAndUpload(QStringList files) {
    if (!state_._selectedProject || isBusy(state_) || files.isEmpty()) co_return;
    Screen self(this);
    state_._uploadRows.clear();
    state_._preparing = true;
    state_._errorText.reset();
    changed();

    const std::shared_ptr<CreatorBackend> backend = backend_;
    uploadRunState();
    const std::shared_ptr<UploadRunState> run = uploadRunState_;
    const RunEnd ending{run};
    const bool isPrivate = state_._selectedProject->privateCollection;
    const UploadCategory selected = state_._selectedCategory;

    bool allowed = false;
    try {
        const ConnectionsGateway gateway = connectionsGateway(backend);
        auto consent = ensureAcceptableUse(consentContext(self), gateway.call);
        allowed = co_await std::move(consent);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!self) co_return;
        self->state_._preparing = false;
        self->state_._errorText = _cleanError(error);
        self->changed();
        co_return;
    }
    if (!self) co_return;
    if (!allowed) {
        state_._preparing = false;
        changed();
        co_return;
    }

    // Every file is checked before anything is shown or uploaded; the checks
    // run a few at once, their outcomes taken in list order.
    std::vector<MediaCheck> checks;
    checks.reserve(std::size_t(files.size()));
    for (const QString& file : files) {
        const UploadCategory category =
            isPrivate ? (supportsMediaPath(file, UploadCategory::rawVideos) ? UploadCategory::rawVideos
                                                                            : UploadCategory::rawPhotos)
                      : selected;
        checks.push_back({file, category});
    }
    const int workers = run->checkWorkers > 0 ? run->checkWorkers : mediaCheckWorkers();
    auto checking = runMediaChecks(
        checks, workers, [run](QString file, UploadCategory category) { return admitAndProbe(run, file, category); },
        [self] { return self.isNull(); });
    const std::vector<MediaCheckOutcome> outcomes = co_await std::move(checking);
    // The screen went away: nothing is shown and nothing is uploaded.
    if (!self) co_return;

    std::vector<_UploadRow> kept;
    SkippedFiles skipped;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const MediaCheckOutcome& outcome = outcomes[i];
        if (outcome.error) {
            skipped.checkErrors << checkErrorSentence(outcome.error);
            continue;
        }
        if (outcome.result.accepted) {
            _UploadRow row;
            row.file = checks[i].file;
            row.category = checks[i].category;
            row.validated = true;
            row.status = QStringLiteral("Compatibility check passed");
            kept.push_back(std::move(row));
            continue;
        }
        ++skipped.skipped;
        if (outcome.result.isFilenameProblem)
            skipped.renameLines << visibleFilenameForError(QFileInfo(checks[i].file).fileName()) +
                                       QStringLiteral(": ") + outcome.result.message;
    }

    state_._uploadRows.insert(state_._uploadRows.end(), kept.begin(), kept.end());
    state_._preparing = false;
    changed();

    if (skipped.any()) {
        if (Navigator* navigator = Navigator::of(this)) {
            auto closing = navigator->push(new SkippedFilesDialog(skipped));
            co_await std::move(closing);
        }
        if (!self) co_return;
    }
    if (!kept.empty()) co_await _upload();
}

// ---- Upload --------------------------------------------------------------------------

QCoro::Task<void> UploaderWorkspaceScreen::_upload() {
    if (!state_._selectedProject || isBusy(state_)) co_return;
    const bool anyValidated = std::any_of(state_._uploadRows.begin(), state_._uploadRows.end(),
                                          [](const _UploadRow& row) { return row.validated; });
    if (!anyValidated) co_return;
    Screen self(this);
    const UploaderProject project = *state_._selectedProject;
    const std::shared_ptr<CreatorBackend> backend = backend_;
    uploadRunState();
    const std::shared_ptr<UploadRunState> run = uploadRunState_;
    state_._uploading = true;
    state_._errorText.reset();
    changed();

    std::optional<QString> batchId;
    try {
        auto beginning = backend->beginProjectUpload(project.id);
        batchId = co_await std::move(beginning);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!self) co_return;
        self->state_._uploading = false;
        self->state_._notice.reset();
        self->state_._errorText = _cleanError(error);
        // Nothing of the run was sent: each row says so, and that the same
        // files can simply be given again.
        for (_UploadRow& row : self->state_._uploadRows) {
            if (!row.validated || row.done) continue;
            row.status = QStringLiteral("Needs attention");
            row.detail = QString::fromUtf8(kNotUploadedDetail);
            row.failed = true;
        }
        self->changed();
        co_return;
    }
    run->batchId = batchId;

    // The rows stay put while uploading: nothing removes or reorders them.
    const std::size_t count = self ? self->state_._uploadRows.size() : 0;
    for (std::size_t index = 0; index < count && self; ++index) {
        const _UploadRow& current = self->state_._uploadRows[index];
        if (!current.validated || current.done) continue;
        const QString file = current.file;
        const UploadCategory category = current.category;
        bool transferred = false;
        try {
            if (_UploadRow* row = rowOf(self, index, file)) {
                row->status = QStringLiteral("Uploading");
                self->changed(UploadPanel);
            }
            auto onReserved = [self, index, file](const QString& fileId) {
                if (_UploadRow* row = rowOf(self, index, file)) row->fileId = fileId;
            };
            auto onValidating = [self, index, file] {
                if (_UploadRow* row = rowOf(self, index, file)) {
                    row->status = QStringLiteral("Finishing upload");
                    self->changed(UploadPanel);
                }
            };
            auto uploading = backend->uploadFile(batchId, category, file, rowProgress(self, index, file, 0.0, 0.9),
                                                 project, onReserved, onValidating);
            const QString fileId = co_await std::move(uploading);
            transferred = true;
            if (_UploadRow* row = rowOf(self, index, file)) row->fileId = fileId;
            if (!self) break;

            if (category == UploadCategory::rawPhotos || category == UploadCategory::rawVideos) {
                if (_UploadRow* row = rowOf(self, index, file)) {
                    row->status = QStringLiteral("Preparing preview");
                    self->changed(UploadPanel);
                }
                auto previewing = CreatorBackend::createMediaPreview(file, category);
                const std::optional<PreparedMediaPreview> preview = co_await std::move(previewing);
                if (preview) {
                    auto sending = uploadPreviews(backend, run, self, index, file, project, batchId, fileId, *preview);
                    co_await std::move(sending);
                }
            }
            if (_UploadRow* row = rowOf(self, index, file)) {
                row->progress = 1.0;
                row->done = true;
                row->status = finishedStatus(batchId.has_value(), project.privateCollection);
                self->changed(UploadPanel);
            }
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            if (_UploadRow* row = rowOf(self, index, file)) {
                const QString reason = _cleanError(error);
                row->status = QStringLiteral("Needs attention");
                row->detail = transferred ? QStringLiteral("Original transferred. Preview could not be prepared: ") + reason
                                          : reason;
                row->failed = true;
                row->done = transferred;
                self->changed(UploadPanel);
            }
        }
    }

    if (!self) {
        // The screen closed mid-run (sign-out, failed session check): the
        // batch is completed, but never as successful.
        auto abandoning = completeAbandonedBatch(backend, project.id, batchId);
        co_await std::move(abandoning);
        co_return;
    }

    const bool successful = std::all_of(self->state_._uploadRows.begin(), self->state_._uploadRows.end(),
                                        [](const _UploadRow& row) { return !row.validated || row.done; });
    bool completed = false;
    try {
        auto completing = backend->completeProjectUpload(project.id, batchId, successful);
        co_await std::move(completing);
        completed = true;
    } catch (...) {
        debugPrint(QStringLiteral("Upload batch completion failed: ") + _cleanError(std::current_exception()));
    }
    if (!self) co_return;
    self->state_._uploading = false;
    self->state_._notice.reset();
    self->changed();
    startDetached(self->_refreshScans(), QStringLiteral("Scan refresh failed"));
    auto reloading = self->_load(false);
    co_await std::move(reloading);
    if (self && !completed) offerToFinish(self, backend, project.id, batchId, successful);
}

}  // namespace kavro::ui
