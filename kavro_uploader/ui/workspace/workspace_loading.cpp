// Loading the workspace, the selection after a load and the refresh of the
// storage subscription at its expiry.
#include <QPointer>
#include <QPromise>
#include <QCoroFuture>

#include "kavro_common/coro.h"
#include "kavro_common/debug_print.h"
#include "kavro_common/memory_release.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

// What a load does and whom it answers: those who asked for it wait for its
// end, which its destruction brings about too (the screen gone), and learn
// whether its workspace is on screen.
struct UploaderWorkspaceScreen::LoadRun {
    bool showLoading = false;
    bool keepErrorText = true;
    QPromise<bool> done;
    // Loads that this one replaced before they showed anything: their askers
    // wait for this one, which began after they asked.
    std::vector<std::shared_ptr<LoadRun>> replaced;
    LoadRun() { done.start(); }
    ~LoadRun() { answer(false); }
    void answer(bool shown) {
        for (const std::shared_ptr<LoadRun>& earlier : std::exchange(replaced, {})) earlier->answer(shown);
        if (done.future().isFinished()) return;
        done.addResult(shown);
        done.finish();
    }
};

QCoro::Task<bool> UploaderWorkspaceScreen::_load(bool showLoading, bool keepErrorText) {
    // A load asked for while one is under way joins the one that follows it,
    // so that Refresh pressed five times in a row costs two loads, not five
    // side by side. The one under way may have sent its requests before the
    // change that asks for this load: it does not count.
    const bool idle = !loadUnderWay_;
    std::shared_ptr<LoadRun>& slot = idle ? loadUnderWay_ : loadToFollow_;
    if (!slot) slot = std::make_shared<LoadRun>();
    const std::shared_ptr<LoadRun> run = slot;
    run->showLoading = run->showLoading || showLoading;
    run->keepErrorText = run->keepErrorText && keepErrorText;
    QFuture<bool> done = run->done.future();
    if (idle) {
        startDetached(runLoads(), QStringLiteral("Workspace load failed"));
    } else if (showLoading && !state_._loading) {
        // The spinner at once: the click is seen while the one under way ends.
        state_._loading = true;
        changed();
    }
    const bool shown = co_await done;
    co_return shown;
}

QCoro::Task<void> UploaderWorkspaceScreen::runLoads() {
    QPointer<UploaderWorkspaceScreen> self(this);
    std::shared_ptr<LoadRun> run = loadUnderWay_;
    while (run) {
        std::optional<bool> shown;
        try {
            auto running = runLoad(run);
            shown = co_await std::move(running);
        } catch (...) {
            // runLoad reports its failures itself; the loads that follow still run.
            shown = false;
        }
        if (!self) co_return;  // `run` ends with this frame, the one to follow with the screen
        loadUnderWay_ = std::exchange(loadToFollow_, nullptr);
        if (!shown && loadUnderWay_) {
            // Replaced before it showed anything: its askers wait for the one
            // that follows, which began after they asked.
            loadUnderWay_->showLoading = loadUnderWay_->showLoading || run->showLoading;
            loadUnderWay_->keepErrorText = loadUnderWay_->keepErrorText && run->keepErrorText;
            loadUnderWay_->replaced.push_back(std::move(run));
        } else {
            run->answer(shown.value_or(false));  // its askers resume from the event loop, not in here
        }
        run = loadUnderWay_;
    }
}

QCoro::Task<std::optional<bool>> UploaderWorkspaceScreen::runLoad(std::shared_ptr<LoadRun> run) {
    QPointer<UploaderWorkspaceScreen> self(this);
    const _Marker marker = newMarker();
    state_._loadToken = marker;
    if (run->showLoading) state_._loading = true;
    if (!run->keepErrorText) state_._errorText.reset();
    changed();
    const auto backend = backend_;
    // A load asked for meanwhile follows this one: what this one brings is
    // not shown (nor its failure), the one after it is.
    const auto superseded = [&] { return !self || state_._loadToken != marker || loadToFollow_; };
    // Until the new workspace is on screen: memory freed meanwhile is given
    // back after that.
    std::optional<LoadUnderWay> underWay(std::in_place);
    // What the service made before this point is listed by this load, or gone.
    const std::uint64_t unshownMark = backend->unshown.loadBegins();
    try {
        // It reads no more linked folders once a load that follows it is asked for.
        auto loading = backend->loadWorkspace([self] { return self && !self->loadToFollow_; });
        UploaderWorkspace workspace = co_await std::move(loading);
        if (superseded()) {
            // 100,000 collections are freed on a worker, not here.
            const std::size_t size = workspace.sharedProjects.size();
            releaseWorkspace(std::make_shared<const UploaderWorkspace>(std::move(workspace)), size);
            co_return std::nullopt;
        }
        // Its collections may be 100,000 linked ones: sorted on a worker.
        std::shared_ptr<const SortedCollections> sorted = co_await sortOnWorker(std::move(workspace));
        if (superseded()) {
            releaseWorkspace(std::move(sorted));
            co_return std::nullopt;
        }
        applyWorkspace(std::move(sorted));
        backend->unshown.shown(unshownMark);
        state_._loading = false;
        changed();
        underWay.reset();
        _scheduleSubscriptionExpiry();
        state_._loadToken.reset();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (superseded()) co_return std::nullopt;
        state_._loadToken.reset();
        state_._loading = false;
        state_._errorText = _cleanError(error);
        changed();
        co_return false;
    }
    co_await _loadStoredFiles(run->showLoading);
    co_return true;
}

void UploaderWorkspaceScreen::applyWorkspace(std::shared_ptr<const SortedCollections> workspace) {
    state_._workspace = std::move(workspace);
    const UploaderWorkspace& loaded = *state_._workspace;
    const std::optional<QString> selectedId =
        state_._selectedProject ? std::optional<QString>(state_._selectedProject->id) : std::nullopt;
    const auto& candidates = loaded.isCreator() ? loaded.projects : loaded.personalProjects;
    std::optional<UploaderProject> candidate;
    if (selectedId) {
        for (const UploaderProject& project : candidates)
            if (project.id == *selectedId) {
                candidate = project;
                break;
            }
    }
    if (!candidate) {
        if (state_._uploading || state_._preparing)
            candidate = state_._selectedProject;
        else
            candidate = firstOrNull(loaded.projects);
    }
    const std::optional<QString> candidateId =
        candidate ? std::optional<QString>(candidate->id) : std::nullopt;
    if (candidateId == selectedId)
        state_._selectedProject = candidate;
    else
        _setProject(candidate);
}

void UploaderWorkspaceScreen::_setProject(std::optional<UploaderProject> project) {
    state_._selectedProject = std::move(project);
    state_._projectArea = _ProjectArea::signatureEdits;
    state_._selectedCategory = UploadCategory::instagram;
    state_._uploadRows.clear();
    state_._scanEntries.clear();
    state_._scanToken.reset();
    state_._storedFiles = DesktopProjectContents{};
    state_._storedFilesToken.reset();
    state_._loadingStoredFiles = false;
    state_._notice.reset();
    state_._errorText.reset();
}

void UploaderWorkspaceScreen::_scheduleSubscriptionExpiry() {
    delete state_._expiryTimer;
    state_._expiryTimer = nullptr;
    const auto& workspace = state_._workspace;
    if (!workspace || !workspace->active || !workspace->expiresAt) return;
    if (timings_.now().msecsTo(*workspace->expiresAt) <= 0) return;
    state_._expiryTimer = new DeadlineTimer(*workspace->expiresAt, [t = timings_] { return t.now(); },
                                            timings_.expiryStep, this);
    connect(state_._expiryTimer, &DeadlineTimer::fired, this, [this] {
        startDetached(_refreshSubscriptionAtExpiry(), QStringLiteral("Subscription refresh failed"));
    });
}

QCoro::Task<void> UploaderWorkspaceScreen::_refreshSubscriptionAtExpiry() {
    QPointer<UploaderWorkspaceScreen> self(this);
    // Everything derived from the current time is evaluated again.
    changed();
    if (state_._refreshingSubscription || state_._loadToken || !state_._workspace) co_return;
    state_._refreshingSubscription = true;
    std::shared_ptr<const SortedCollections> remembered = state_._workspace.sortedShared();
    const std::uint64_t generation = state_._workspace.generation();
    const auto backend = backend_;
    const auto unchanged = [&] { return self && !state_._loadToken && state_._workspace.generation() == generation; };
    try {
        const Json reply = co_await withTimeout(backend->loadStorageSubscription(), timings_.subscriptionRefreshTimeout,
                                             "The storage subscription did not arrive in time.");
        if (unchanged()) {
            // The copy keeps every collection and their order; a large one
            // is made on a worker.
            std::shared_ptr<const SortedCollections> renewed = co_await withSubscriptionOnWorker(remembered, reply);
            if (unchanged()) {
                state_._workspace = std::move(renewed);
                changed();
                _scheduleSubscriptionExpiry();
            } else {
                releaseWorkspace(std::move(renewed));
            }
        }
    } catch (...) {
        // Never reported: the next load or return to the foreground tries again.
        debugPrint(QStringLiteral("Storage subscription refresh failed: ") + _cleanError(std::current_exception()));
    }
    releaseWorkspace(std::move(remembered));
    if (self) state_._refreshingSubscription = false;
}

}  // namespace kavro::ui
