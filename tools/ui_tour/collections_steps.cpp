// The collections page: a selected collection, also in the smallest window,
// the details dialog for creating and editing, the shoot date picker, both
// confirmations of turning RAW sharing on, and a professional without
// collections (also after a reload that failed).
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"
#include "tools/ui_tour/tour.h"

namespace kavro::tour {
namespace {

using ui::UploaderWorkspaceScreen;

// Registers tour steps that drive the collections page with clicks and key presses and photograph
// each state on the way. Each Registration pairs a sort key and a step name with a lambda that is
// handed the Tour when the step runs. The lambdas reach the page through collectionsOf, which
// opens a professional's workspace and switches it to the projects view. All of them work on the
// same window, so a step closes the dialogs it opened, and the ones that end an account's part
// return to the landing through backHome.
const QString kProfessional = QStringLiteral("demo-professional");
const QString kEmptyProfessional = QStringLiteral("tour-new-professional");

// Ends once the page itself is up, not a selected collection. Callers that need one wait for
// collectionHeader themselves, because the empty professional has none to show. A widget of the
// wrong type throws StepFailed, which fails the step rather than crashing on a null pointer.
UploaderWorkspaceScreen* collectionsOf(Tour& tour, const QString& uid) {
    tour.workspaceOf(uid);
    auto* screen = qobject_cast<UploaderWorkspaceScreen*>(tour.waitFor(QStringLiteral("workspaceScreen")));
    if (!screen) throw StepFailed("no workspace screen");
    screen->showProjects();
    tour.waitFor(QStringLiteral("collectionsPage"));
    return screen;
}

// Later areas start from the landing.
void backHome(Tour& tour) {
    // Looked up with findChild instead of waitFor: when no workspace screen exists there is
    // nothing to leave, and that must not fail the step.
    if (auto* screen = tour.app()->findChild<UploaderWorkspaceScreen*>(QStringLiteral("workspaceScreen"))) screen->showHome();
    tour.settle();
}

const Registration page(QStringLiteral("35-collections/10"), QStringLiteral("collections-page"), [](Tour& tour) {
    collectionsOf(tour, kProfessional);
    tour.waitFor(QStringLiteral("collectionHeader"));
    tour.shoot(QStringLiteral("collections-page"));
});

const Registration smallest(QStringLiteral("35-collections/15"), QStringLiteral("collections-page-smallest"), [](Tour& tour) {
    // Kept before shrinking, because the same window serves the steps that follow and has to get
    // its size back at the end.
    const QSize before = tour.windowSize();
    tour.resizeWindow(ui::KavroUploaderApp::minimumWindowSize());
    collectionsOf(tour, kProfessional);
    tour.waitFor(QStringLiteral("collectionHeader"));
    tour.shoot(QStringLiteral("collections-page-smallest"));
    // Further down the panel: the cards and the drop zone.
    auto* scroll = qobject_cast<QScrollArea*>(tour.waitFor(QStringLiteral("projectPanelScroll")));
    if (!scroll) throw StepFailed("no panel scroll area");
    // The margins are 0 across and 120 pixels down, so the view scrolls past the button itself and
    // brings its surroundings into the picture.
    scroll->ensureWidgetVisible(tour.waitFor(QStringLiteral("uploadChooseFilesButton")), 0, 120);
    tour.shoot(QStringLiteral("collections-page-smallest-drop-zone"));
    scroll->verticalScrollBar()->setValue(0);
    tour.resizeWindow(before);
});

const Registration create(QStringLiteral("35-collections/20"), QStringLiteral("collection-details-create"), [](Tour& tour) {
    collectionsOf(tour, kProfessional);
    tour.click(QStringLiteral("newCollectionButton"));
    // The field is only checked for, never filled in: saving without a name is what brings up
    // projectNameError for the second picture.
    auto* name = qobject_cast<QLineEdit*>(tour.waitFor(QStringLiteral("projectNameField")));
    if (!name) throw StepFailed("no name field");
    tour.shoot(QStringLiteral("collection-details-create"));
    tour.click(QStringLiteral("projectDetailsSave"));
    tour.waitFor(QStringLiteral("projectNameError"));
    tour.shoot(QStringLiteral("collection-details-name-missing"));
    // A refused save leaves the dialog open, so it has to be cancelled before the next step can
    // click on the page.
    tour.click(QStringLiteral("projectDetailsCancel"));
    tour.settle();
});

const Registration edit(QStringLiteral("35-collections/30"), QStringLiteral("collection-details-edit"), [](Tour& tour) {
    collectionsOf(tour, kProfessional);
    tour.click(QStringLiteral("editCollectionButton"));
    auto* name = qobject_cast<QLineEdit*>(tour.waitFor(QStringLiteral("projectNameField")));
    if (!name) throw StepFailed("no name field");
    tour.shoot(QStringLiteral("collection-details-edit"));
    // The dialog grows by the error line's height, with no scroll bar.
    const QString kept = name->text();
    name->clear();
    tour.click(QStringLiteral("projectDetailsSave"));
    tour.waitFor(QStringLiteral("projectNameError"));
    tour.shoot(QStringLiteral("collection-details-edit-name-missing"));
    // Puts the old name back before cancelling, so the dialog closes with the text it opened with.
    name->setText(kept);
    tour.click(QStringLiteral("projectDetailsCancel"));
    tour.settle();
});

const Registration datePicker(QStringLiteral("35-collections/35"), QStringLiteral("shoot-date-picker"), [](Tour& tour) {
    collectionsOf(tour, kProfessional);
    tour.click(QStringLiteral("editCollectionButton"));
    tour.click(QStringLiteral("projectShootDateButton"));
    tour.waitFor(QStringLiteral("shootDateCalendar"));
    tour.shoot(QStringLiteral("shoot-date-picker"));
    // The picker was opened from the details dialog, so the two are closed from the inside out.
    tour.click(QStringLiteral("shootDatePickerCancel"));
    tour.click(QStringLiteral("projectDetailsCancel"));
    tour.settle();
});

// Keyboard use: the focus ring on an outlined and on a filled button.
const Registration keyboard(QStringLiteral("35-collections/37"), QStringLiteral("keyboard-focus"), [](Tour& tour) {
    collectionsOf(tour, kProfessional);
    // Qt gives keyboard focus only to widgets of the active window, so without this the key
    // presses and the ring could miss.
    tour.app()->activateWindow();
    tour.waitFor(QStringLiteral("editCollectionButton"))->setFocus(Qt::TabFocusReason);
    tour.pressKey(Qt::Key_Tab);
    tour.shoot(QStringLiteral("keyboard-focus-toolbar"));
    // Steps back from the photographed button to editCollectionButton, so that Space presses that
    // one and opens the dialog.
    tour.pressKey(Qt::Key_Backtab);
    tour.pressKey(Qt::Key_Space);
    tour.waitFor(QStringLiteral("projectNameField"));
    // Focus is placed on Save for a neutral reason. Backtab and Tab then leave it and come back,
    // so that the picture shows focus that arrived by keyboard.
    tour.waitFor(QStringLiteral("projectDetailsSave"))->setFocus(Qt::OtherFocusReason);
    tour.pressKey(Qt::Key_Backtab);
    tour.pressKey(Qt::Key_Tab);
    tour.shoot(QStringLiteral("keyboard-focus-dialog"));
    tour.pressKey(Qt::Key_Escape);
    tour.settle();
});

const Registration raw(QStringLiteral("35-collections/40"), QStringLiteral("raw-sharing-confirmations"), [](Tour& tour) {
    collectionsOf(tour, kProfessional);
    tour.click(QStringLiteral("rawSharingSwitch"));
    tour.waitFor(QStringLiteral("rawSharingWarning"));
    tour.shoot(QStringLiteral("raw-sharing-warning"));
    tour.click(QStringLiteral("rawSharingUnderstand"));
    tour.waitFor(QStringLiteral("rawSharingFinal"));
    tour.shoot(QStringLiteral("raw-sharing-final"));
    // Declined at the second question, so both confirmations are shown without the last one being
    // accepted.
    tour.click(QStringLiteral("rawSharingFinalCancel"));
    tour.settle();
    backHome(tour);
});

const Registration empty(QStringLiteral("35-collections/50"), QStringLiteral("collections-empty"), [](Tour& tour) {
    // The profile is set before the workspace is opened, so the first load already finds a
    // photographer.
    tour.control(QStringLiteral("desktop/profile"),
                 {{"uid", kEmptyProfessional.toStdString()}, {"profileType", "photographer"}});
    collectionsOf(tour, kEmptyProfessional);
    tour.waitFor(QStringLiteral("collectionsEmptyText"));
    tour.shoot(QStringLiteral("collections-empty"));
    // The first collection is saved but the reload after it fails: the
    // dialog stays and says so, and its Retry only reloads.
    tour.click(QStringLiteral("noCollectionNewButton"));
    auto* name = qobject_cast<QLineEdit*>(tour.waitFor(QStringLiteral("projectNameField")));
    if (!name) throw StepFailed("no name field");
    name->setText(QStringLiteral("First light"));
    // Armed after the page has loaded and just before Save, so the one busy answer falls on the
    // reload after saving and not on the first load.
    tour.busyOnce("getDesktopWorkspace");
    tour.click(QStringLiteral("projectDetailsSave"));
    tour.waitFor(QStringLiteral("projectDetailsError"));
    tour.shoot(QStringLiteral("collection-details-reload-failed"));
    // The same button now acts as the Retry. The single busy answer is used up, so this reload
    // gets through and the new collection's header appears.
    tour.click(QStringLiteral("projectDetailsSave"));
    tour.waitFor(QStringLiteral("collectionHeader"));
    tour.shoot(QStringLiteral("collections-first-created"));
    backHome(tour);
});

}  // namespace
}  // namespace kavro::tour
