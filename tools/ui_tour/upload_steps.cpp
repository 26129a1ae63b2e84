// Uploading: the panel of a professional's collection, the real open panel
// of "Choose files", the consent and the skipped-files dialogs, a drop in
// progress, pending scans and stored files, a batch the service would not
// start, and the drop zone of a recipient's private collection.
#include <QDir>
#include <QImage>
#include <QPointer>
#include <QTemporaryDir>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "kavro_uploader/ui/upload/upload_drop_zone.h"
#include "kavro_uploader/ui/upload/upload_run_state.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"
#include "testsupport/file_panel.h"
#include "testsupport/widget_input.h"
#include "tools/ui_tour/tour.h"

namespace kavro::tour {
namespace {

using ui::UploaderWorkspaceScreen;

// Files the tour drops, kept for the whole run.
QTemporaryDir& dropFolder() {
    // Created on the first call and deleted with its contents when the program exits. An upload
    // may still be reading a photo after the step that dropped it has returned, so the folder has
    // to outlive single steps.
    static QTemporaryDir folder;
    return folder;
}

// Writes a one-colour JPEG into the drop folder and returns its full path. `name` may lead into a
// subfolder, as in "card/IMG_2041.jpg", but that subfolder must exist already: QImage::save
// creates no directories and would only answer false.
QString photo(const QString& name, int width, int height, QColor colour) {
    const QString path = dropFolder().path() + QLatin1Char('/') + name;
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    if (!image.save(path, "JPG", 85)) throw StepFailed("could not write " + name.toStdString());
    return path;
}

// The cast gives null for a missing widget as well as for one of another type, so both end the
// step here instead of at a later null pointer.
UploaderWorkspaceScreen* screenOf(Tour& tour) {
    auto* screen = qobject_cast<UploaderWorkspaceScreen*>(tour.waitFor(QStringLiteral("workspaceScreen")));
    if (!screen) throw StepFailed("no workspace screen");
    return screen;
}

// Sends the paths as one drop, at the middle of the zone's width and 60 pixels below its top edge.
void drop(Tour& tour, const QStringList& paths) {
    auto* zone = qobject_cast<ui::UploadDropZone*>(tour.waitFor(QStringLiteral("uploadDropZone")));
    if (!zone) throw StepFailed("no drop zone");
    kavro::test::dropFiles(zone, paths, QPoint(zone->width() / 2, 60));
}

// Turns the false that Tour::waitUntil answers after a minute into a failed step; `what` completes
// the message, as in "never happened: upload end".
void waitUntil(Tour& tour, const std::function<bool()>& condition, const char* what) {
    if (!tour.waitUntil(condition, std::chrono::minutes(1))) throw StepFailed(std::string("never happened: ") + what);
}

// Takes a QPointer by value, so the coroutine holds its own guarded pointer, which turns null if
// the screen is destroyed before the body runs.
QCoro::Task<void> loadStoredFiles(QPointer<UploaderWorkspaceScreen> screen) {
    if (screen) co_await screen->_loadStoredFiles(true);
}

void refreshScans(Tour& tour, UploaderWorkspaceScreen* screen) {
    // The refresh runs on its own while the wait below keeps the application going. An empty
    // _scanToken counts as finished, so the token has to be set by the time startDetached returns.
    startDetached(screen->_refreshScans(), QStringLiteral("tour scan refresh"));
    waitUntil(tour, [screen] { return !screen->state()._scanToken; }, "scan refresh");
    tour.settle();
}

// The steps up to 70-upload/60 build on each other: this one holds the scan clock and withdraws
// the consent, 20 drops the photos, 30 and 40 follow that same upload, 50 and 60 move its scans
// on. Their keys must keep this order.
const Registration panel(QStringLiteral("70-upload/10"), QStringLiteral("upload-panel"), [](Tour& tour) {
    tour.control(QStringLiteral("uploads/scan-clock"), {{"hold", true}});
    // Withdrawn so that the first drop, in 70-upload/20, has to ask for consent.
    tour.control(QStringLiteral("acceptable-use"), {{"uid", "demo-professional"}, {"accepted", false}});
    tour.workspaceOf(QStringLiteral("demo-professional"));
    screenOf(tour)->showProjects();
    tour.waitFor(QStringLiteral("uploadPanel"));
    tour.settle();
    tour.shoot(QStringLiteral("upload-panel"));
});

// The platform's own panel, not the tests' stand-in for it: opened by
// "Choose files", gone into a folder of photos as a user would, cancelled.
const Registration openPanel(QStringLiteral("70-upload/15"), QStringLiteral("choose-files-panel"), [](Tour& tour) {
    QDir(dropFolder().path()).mkpath(QStringLiteral("card"));
    // Makes IMG_2041.jpg to IMG_2044.jpg, with the red value rising from 30 to 120 so the pictures
    // differ.
    for (int i = 1; i <= 4; ++i) photo(QStringLiteral("card/IMG_%1.jpg").arg(2040 + i), 320, 240, QColor(30 * i, 110, 150));
    tour.workspaceOf(QStringLiteral("demo-professional"));
    screenOf(tour)->showProjects();
    tour.click(QStringLiteral("uploadChooseFilesButton"));
    QFileDialog* panel = kavro::test::waitForFilePanel();
    if (!panel) throw StepFailed("the open panel never showed");
    if (!kavro::test::goToFolderInFilePanel(panel, dropFolder().path() + QStringLiteral("/card")))
        throw StepFailed("the open panel did not go into the folder");
    tour.settle(std::chrono::milliseconds(600));
    tour.shoot(QStringLiteral("choose-files-panel"));
    if (!kavro::test::cancelFilePanel(panel)) throw StepFailed("the open panel could not be cancelled");
    // The next step drops onto the window, so this one ends only when the panel is really gone.
    waitUntil(tour, [] { return !kavro::test::filePanelShown(); }, "the open panel closing");
});

const Registration consent(QStringLiteral("70-upload/20"), QStringLiteral("consent-dialog"), [](Tour& tour) {
    QDir(dropFolder().path()).mkpath(QStringLiteral("shoot"));
    const QString folder = dropFolder().path() + QStringLiteral("/shoot");
    for (int i = 1; i <= 3; ++i) photo(QStringLiteral("shoot/DSC_%1.jpg").arg(100 + i), 1600, 1200, QColor(40 * i, 90, 120));
    // The odd one out, with a colon in its name; 70-upload/30 waits for the skipped-files dialog
    // that follows this drop.
    photo(QStringLiteral("shoot/bad:name.jpg"), 64, 64, Qt::gray);
    // The second photo waits at the store, so the rows are caught mid-run.
    tour.control(QStringLiteral("faults"), {{"method", "PUT"}, {"path", "/objects/"}, {"hold", "upload"}, {"count", 1}});
    // The folder itself is dropped, so one path stands for all four photos. The fault above has to
    // be in place first, as the upload may start soon after consent is given.
    drop(tour, {folder});
    tour.waitFor(QStringLiteral("acceptableUseDialog"));
    tour.settle();
    tour.shoot(QStringLiteral("consent-dialog"));
    tour.click(QStringLiteral("acceptableUseAgreeButton"));
});

// Opens nothing itself: the dialog comes from the drop in 70-upload/20, and Continue lets that
// upload go on.
const Registration skipped(QStringLiteral("70-upload/30"), QStringLiteral("skipped-files-dialog"), [](Tour& tour) {
    tour.waitFor(QStringLiteral("skippedFilesDialog"));
    tour.settle();
    tour.shoot(QStringLiteral("skipped-files-dialog"));
    tour.click(QStringLiteral("skippedFilesContinueButton"));
});

const Registration running(QStringLiteral("70-upload/40"), QStringLiteral("drop-in-progress"), [](Tour& tour) {
    UploaderWorkspaceScreen* screen = screenOf(tour);
    waitUntil(tour, [screen] { return screen->state()._uploading; }, "upload start");
    tour.settle(std::chrono::milliseconds(1200));
    tour.shoot(QStringLiteral("drop-in-progress"));
    // Names the same hold as the fault set in 70-upload/20; until it is released, the held PUT
    // keeps the upload from ending.
    tour.control(QStringLiteral("faults/release"), {{"hold", "upload"}});
    // Waits for the load to finish too, so the next step does not start in the middle of it.
    waitUntil(tour, [screen] { return !screen->state()._uploading && !screen->state()._loadToken; }, "upload end");
});

const Registration pending(QStringLiteral("70-upload/50"), QStringLiteral("pending-scans"), [](Tour& tour) {
    UploaderWorkspaceScreen* screen = screenOf(tour);
    // Set while the clock still stands, before the advance below can settle this file's scan. Each
    // change at the service is followed by a refresh, which brings it to the screen.
    tour.control(QStringLiteral("uploads/scan-result"), {{"fileName", "DSC_103.jpg"}, {"state", "needs_attention"},
                                                         {"reason", "The file could not be verified."}});
    refreshScans(tour, screen);
    tour.control(QStringLiteral("uploads/scan-clock"), {{"advanceMs", 1000}});
    refreshScans(tour, screen);
    tour.shoot(QStringLiteral("pending-scans"));
});

const Registration stored(QStringLiteral("70-upload/60"), QStringLiteral("stored-files"), [](Tour& tour) {
    UploaderWorkspaceScreen* screen = screenOf(tour);
    // A second advance, 2000 ms in all since the clock was held.
    tour.control(QStringLiteral("uploads/scan-clock"), {{"advanceMs", 1000}});
    refreshScans(tour, screen);
    tour.shoot(QStringLiteral("stored-files"));
    screen->_selectProjectArea(ui::_ProjectArea::rawFiles);
    tour.settle();
    tour.shoot(QStringLiteral("upload-panel-raw-files"));
    // Ends the hold begun in 70-upload/10, so files of later steps are not left waiting for a
    // manual advance.
    tour.control(QStringLiteral("uploads/scan-clock"), {{"hold", false}});
});

// A batch the service would not start: its rows say so, each with its way out.
const Registration notStarted(QStringLiteral("70-upload/65"), QStringLiteral("upload-not-started"), [](Tour& tour) {
    UploaderWorkspaceScreen* screen = screenOf(tour);
    // The step before left the raw files area selected.
    screen->_selectProjectArea(ui::_ProjectArea::signatureEdits);
    tour.settle();
    // With a count of 1 the fault is used up by this batch, and the one in 70-upload/67 can begin.
    tour.control(QStringLiteral("faults"), {{"path", "/functions/beginCreatorProjectUpload"},
                                            {"status", 500},
                                            {"body", R"({"error":{"message":"INTERNAL","status":"INTERNAL"}})"},
                                            {"count", 1}});
    drop(tour, {photo(QStringLiteral("DSC_201.jpg"), 1200, 800, QColor(120, 60, 40)),
                photo(QStringLiteral("DSC_202.jpg"), 1200, 800, QColor(60, 120, 40))});
    waitUntil(tour, [screen] { return screen->state()._errorText.has_value(); }, "the batch refused");
    tour.settle(std::chrono::milliseconds(600));
    tour.shoot(QStringLiteral("upload-not-started"));
});

// A batch whose files are stored but whose completion failed: the panel says
// so, and its Retry completes the batch without sending the files again.
const Registration notFinished(QStringLiteral("70-upload/67"), QStringLiteral("upload-not-finished"), [](Tour& tour) {
    UploaderWorkspaceScreen* screen = screenOf(tour);
    tour.busyOnce("completeCreatorProjectUpload");
    drop(tour, {photo(QStringLiteral("DSC_203.jpg"), 1200, 800, QColor(40, 60, 120))});
    // Waits for a retry to be possible, not for an error text, because the text from 70-upload/65
    // may still be standing and would end the wait too early.
    waitUntil(tour, [screen] { return screen->_canRetryError(); }, "the batch unfinished");
    tour.settle(std::chrono::milliseconds(600));
    tour.shoot(QStringLiteral("upload-not-finished"));
    tour.click(QStringLiteral("errorRetryButton"));
    waitUntil(tour, [screen] { return !screen->state()._errorText; }, "the batch finished");
});

const Registration privateZone(QStringLiteral("70-upload/70"), QStringLiteral("private-drop-zone"), [](Tour& tour) {
    // Changes the user, so the screen is looked up only afterwards; a pointer taken earlier could
    // belong to the previous session.
    tour.workspaceOf(QStringLiteral("demo-recipient"));
    UploaderWorkspaceScreen* screen = screenOf(tour);
    for (const UploaderProject& project : screen->state()._workspace->personalProjects)
        if (project.privateCollection) {
            screen->_setProject(project);
            screen->changed();
            // Not awaited: the step goes on at once, and the waits below give the load time to
            // run.
            startDetached(loadStoredFiles(screen), QStringLiteral("tour stored files"));
        }
    tour.waitFor(QStringLiteral("uploadDropZone"));
    tour.settle(std::chrono::milliseconds(600));
    tour.shoot(QStringLiteral("private-drop-zone"));
});

}  // namespace
}  // namespace kavro::tour
