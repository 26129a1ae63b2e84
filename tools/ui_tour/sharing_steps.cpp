// Sharing: the block notices on the landing, both kinds of pool, the report,
// add-recipient and block dialogs, and the collection sharing dialog.
#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>

#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "kavro_uploader/ui/sharing/connection_list.h"
#include "kavro_uploader/ui/sharing/connections_screen.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"
#include "tools/ui_tour/tour.h"

namespace kavro::tour {
namespace {

using ui::ConnectionDelegate;
using ui::ConnectionsScreen;
using ui::UploaderWorkspaceScreen;

const QString kProfessional = QStringLiteral("demo-professional");
const QString kRecipient = QStringLiteral("demo-recipient");

// waitFor throws by itself when nothing of that name shows, so a null here means a widget of
// another type carries the name.
UploaderWorkspaceScreen* workspace(Tour& tour) {
    auto* screen = qobject_cast<UploaderWorkspaceScreen*>(tour.waitFor(QStringLiteral("workspaceScreen")));
    if (!screen) throw StepFailed("no workspace screen");
    return screen;
}

// Returns the pool once it is filled, which pressCard needs to find its row.
ConnectionsScreen* loadedPool(Tour& tour) {
    auto* pool = qobject_cast<ConnectionsScreen*>(tour.waitFor(QStringLiteral("connectionsScreen")));
    if (!pool) throw StepFailed("no pool");
    // At most 750 rounds of 20 ms, about 15 seconds. Only a pool still loading after that ends the
    // step; one still busy with a change is returned all the same.
    for (int i = 0; i < 750 && (pool->isLoading() || pool->isChanging()); ++i) tour.settle(std::chrono::milliseconds(20));
    if (pool->isLoading()) throw StepFailed("the pool never loaded");
    return pool;
}

// The card buttons are drawn, so they are pressed where they are drawn.
void pressCard(ConnectionsScreen* pool, const QString& name, ConnectionDelegate::Button button) {
    // -1 stands for no match. The loop does not stop at a hit, so of two cards with the same name
    // the last one is pressed.
    int row = -1;
    QAbstractItemModel* model = pool->list()->model();
    for (int r = 0; r < model->rowCount(); ++r)
        if (model->index(r, 0).data(Qt::DisplayRole).toString() == name) row = r;
    if (row < 0) throw StepFailed("no card for " + name.toStdString());
    QWidget* viewport = pool->list()->viewport();
    // The rectangle is taken in the viewport's coordinates, because the events go to the viewport
    // and not to the list around it.
    const QPointF at = pool->list()->buttonRect(row, button).center();
    const QPointF global = viewport->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // A release names the button that went up, but the buttons still held are none, hence NoButton
    // in the second place.
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    // sendEvent delivers at once, so the delegate has handled both events when this function
    // returns. What the button starts may take longer and is awaited by the caller.
    QCoreApplication::sendEvent(viewport, &press);
    QCoreApplication::sendEvent(viewport, &release);
}

// Leaves a dialog and the pool, back to the workspace body.
void closePool(Tour& tour) {
    tour.click(QStringLiteral("backButton"));
    tour.settle();
}

// "Manage sharing" on the collections page, with the collection selected.
void openSharing(Tour& tour, long long limit) {
    tour.control(QStringLiteral("connections/sharing-limit"), {{"uid", kProfessional.toStdString()}, {"limit", limit}});
    tour.workspaceOf(kProfessional);
    UploaderWorkspaceScreen* screen = workspace(tour);
    // An earlier step may have left the collections page open, and then the card that leads to it
    // need not be pressed.
    if (!tour.app()->findChild<QWidget*>(QStringLiteral("manageSharingButton"))) tour.click(QStringLiteral("collectionsCard"));
    // Picks the collection by name. Without a match the selection stays as it was.
    for (const UploaderProject& p : screen->state()._workspace->projects)
        if (p.name == QStringLiteral("Hartley Wedding")) screen->_setProject(p);
    tour.click(QStringLiteral("manageSharingButton"));
    // The slot count is the sign that the dialog is up, and callers take their picture straight
    // after.
    tour.waitFor(QStringLiteral("slotCount"));
}

// The recipient's block set here stays in force after the step. The blocked-pool step takes its
// picture with it and then lifts it.
const Registration notices(QStringLiteral("40-sharing/10"), QStringLiteral("block-notices"), [](Tour& tour) {
    tour.control(QStringLiteral("connections/block"),
                 {{"blocker", kRecipient.toStdString()}, {"blocked", kProfessional.toStdString()}, {"name", "Riley C."}});
    tour.signedOut();  // a fresh load reads the notices
    tour.workspaceOf(kProfessional);
    tour.waitFor(QStringLiteral("blockNoticeLine"));
    tour.shoot(QStringLiteral("block-notices"));
});

const Registration blockedPool(QStringLiteral("40-sharing/20"), QStringLiteral("recipient-pool-blocked"), [](Tour& tour) {
    tour.workspaceOf(kProfessional);
    tour.click(QStringLiteral("viewSharingPoolButton"));
    loadedPool(tour);
    tour.shoot(QStringLiteral("recipient-pool-blocked"));
    // The block is lifted before the pool closes, because closing it reloads the notices. The
    // other way round the landing would still show the old one.
    tour.control(QStringLiteral("connections/block"),
                 {{"blocker", kRecipient.toStdString()}, {"blocked", kProfessional.toStdString()}, {"block", false}});
    closePool(tour);
});

// The pool is left open on purpose for the steps that follow; they look for connectionsScreen
// first and press the card only when it is missing.
const Registration recipientPool(QStringLiteral("40-sharing/30"), QStringLiteral("recipient-pool"), [](Tour& tour) {
    tour.workspaceOf(kProfessional);
    tour.click(QStringLiteral("recipientPoolCard"));
    loadedPool(tour);
    tour.shoot(QStringLiteral("recipient-pool"));
});

// The keyboard on a card: Down from the search onto the first card, Left to
// its "Report account".
const Registration poolKeyboard(QStringLiteral("40-sharing/35"), QStringLiteral("recipient-pool-keyboard"), [](Tour& tour) {
    // This returns without touching the page when the account's workspace is already showing, so
    // the pool may or may not be open afterwards.
    tour.workspaceOf(kProfessional);
    if (!tour.app()->findChild<QWidget*>(QStringLiteral("connectionsScreen"))) {
        // With no pool open some other page may be showing, and the recipient pool card sits on
        // the home page.
        tour.click(QStringLiteral("homeButton"));
        tour.click(QStringLiteral("recipientPoolCard"));
    }
    loadedPool(tour);
    // pressKey sends to the application's focus widget, and Qt has one only while a window of the
    // application is active.
    tour.app()->activateWindow();
    // Focus is given with the reason Tab, so the field sees it as coming from the keyboard, like
    // the keys that follow.
    tour.waitFor(QStringLiteral("poolSearch"))->setFocus(Qt::TabFocusReason);
    tour.pressKey(Qt::Key_Down);
    tour.pressKey(Qt::Key_Left);
    tour.shoot(QStringLiteral("recipient-pool-keyboard"));
});

const Registration report(QStringLiteral("40-sharing/40"), QStringLiteral("report-dialog"), [](Tour& tour) {
    tour.workspaceOf(kProfessional);
    if (!tour.app()->findChild<QWidget*>(QStringLiteral("connectionsScreen"))) tour.click(QStringLiteral("recipientPoolCard"));
    // loadedPool runs first, as the argument, so the card is searched for in a filled list.
    pressCard(loadedPool(tour), QStringLiteral("Riley Chen"), ConnectionDelegate::Button::Report);
    auto* description = qobject_cast<QPlainTextEdit*>(tour.waitFor(QStringLiteral("reportDescription")));
    // The text is only there for the picture; without the field the dialog is still shot, just
    // empty.
    if (description) description->setPlainText(QStringLiteral("Posted my client's photos on a public page."));
    tour.shoot(QStringLiteral("report-dialog"));
    tour.click(QStringLiteral("cancelButton"));
    tour.settle();
});

const Registration add(QStringLiteral("40-sharing/50"), QStringLiteral("add-recipient-dialog"), [](Tour& tour) {
    tour.workspaceOf(kProfessional);
    if (!tour.app()->findChild<QWidget*>(QStringLiteral("connectionsScreen"))) tour.click(QStringLiteral("recipientPoolCard"));
    loadedPool(tour);
    tour.click(QStringLiteral("addRecipientButton"));
    auto* email = qobject_cast<QLineEdit*>(tour.waitFor(QStringLiteral("emailField")));
    // The domain has no dot, so the dialog objects and stays open. That is what the picture needs,
    // and Cancel below still finds its button.
    if (email) email->setText(QStringLiteral("jordan@example"));
    tour.click(QStringLiteral("addButton"));  // shows what is wrong
    tour.shoot(QStringLiteral("add-recipient-dialog"));
    tour.click(QStringLiteral("cancelButton"));
    tour.settle();
});

// A block preview that fails: its line and Retry sit in the pool's strip,
// over no card; Retry asks for the preview again.
const Registration previewFailed(QStringLiteral("40-sharing/55"), QStringLiteral("pool-preview-failed"), [](Tour& tour) {
    tour.workspaceOf(kProfessional);
    if (!tour.app()->findChild<QWidget*>(QStringLiteral("connectionsScreen"))) tour.click(QStringLiteral("recipientPoolCard"));
    ConnectionsScreen* pool = loadedPool(tour);
    // The fault is set before the press, because the press is what asks for the preview. Retry
    // counts on it being used up: the block dialog awaited below opens only from a preview that
    // succeeds.
    tour.busyOnce("getBlockPreservationPreview");
    pressCard(pool, QStringLiteral("Riley Chen"), ConnectionDelegate::Button::Change);
    tour.waitFor(QStringLiteral("poolError"));
    // The error line can show while the pool is still finishing the change, so it is awaited again
    // to get a picture at rest.
    loadedPool(tour);
    tour.shoot(QStringLiteral("pool-preview-failed"));
    tour.click(QStringLiteral("retryButton"));
    tour.waitFor(QStringLiteral("blockDialog"));
    tour.click(QStringLiteral("cancelButton"));
    tour.settle();
});

const Registration nothingShared(QStringLiteral("40-sharing/60"), QStringLiteral("block-dialog-nothing-shared"), [](Tour& tour) {
    tour.workspaceOf(kProfessional);
    if (!tour.app()->findChild<QWidget*>(QStringLiteral("connectionsScreen"))) tour.click(QStringLiteral("recipientPoolCard"));
    // Change on a card asks for the preview first, and the block dialog opens when the answer is
    // in, hence the wait by name.
    pressCard(loadedPool(tour), QStringLiteral("Riley Chen"), ConnectionDelegate::Button::Change);
    tour.waitFor(QStringLiteral("blockDialog"));
    tour.shoot(QStringLiteral("block-dialog-nothing-shared"));
    // The question stands over the block dialog.
    tour.click(QStringLiteral("blockWithoutSavingButton"));
    tour.waitFor(QStringLiteral("confirmBlockDialog"));
    tour.shoot(QStringLiteral("block-dialog-question"));
    // Escape takes away only the question. The block dialog beneath it is still open, and the
    // pause lets the question go before Cancel is pressed there.
    tour.pressKey(Qt::Key_Escape);
    tour.settle();
    tour.click(QStringLiteral("cancelButton"));
    tour.settle();
    // Closes the pool that the earlier steps kept open, so the sharing steps start from the
    // workspace body.
    closePool(tour);
});

const Registration sharing(QStringLiteral("40-sharing/70"), QStringLiteral("sharing-dialog"), [](Tour& tour) {
    openSharing(tour, 2);
    tour.shoot(QStringLiteral("sharing-dialog"));
    tour.click(QStringLiteral("doneButton"));
    tour.settle();
});

// The keyboard in the picker: Down from the search into the choices, Space
// chooses the one it is on.
const Registration sharingKeyboard(QStringLiteral("40-sharing/75"), QStringLiteral("sharing-dialog-keyboard"), [](Tour& tour) {
    openSharing(tour, 2);
    tour.app()->activateWindow();
    // The search field gets the focus some time after the dialog opens, and a key pressed earlier
    // would go to another widget. The null test comes first because there is no focus widget while
    // no window is active.
    if (!tour.waitUntil([&] { return QApplication::focusWidget() && QApplication::focusWidget()->objectName() ==
                                                                         QStringLiteral("recipientSearch"); },
                        std::chrono::seconds(10)))
        throw StepFailed("the search field never took the keyboard");
    tour.pressKey(Qt::Key_Down);
    tour.pressKey(Qt::Key_Space);
    tour.shoot(QStringLiteral("sharing-dialog-keyboard"));
    tour.click(QStringLiteral("doneButton"));
    tour.settle();
});

// The same dialog as before, but with a limit of 1 where the earlier steps used 2, so the places
// are taken.
const Registration sharingFull(QStringLiteral("40-sharing/80"), QStringLiteral("sharing-dialog-full"), [](Tour& tour) {
    openSharing(tour, 1);
    tour.shoot(QStringLiteral("sharing-dialog-full"));
    tour.click(QStringLiteral("doneButton"));
    tour.settle();
    tour.control(QStringLiteral("connections/sharing-limit"), {{"uid", kProfessional.toStdString()}, {"limit", 0}});
    tour.click(QStringLiteral("homeButton"));
    tour.settle();
});

// The recipient's side: the pool of professionals and the block dialog with
// what can be saved first.
void openRecipientBlockDialog(Tour& tour) {
    // Signs in anew when the window still belongs to the professional, which also closes whatever
    // that account had open.
    tour.workspaceOf(kRecipient);
    if (!tour.app()->findChild<QWidget*>(QStringLiteral("connectionsScreen")))
        tour.click(QStringLiteral("professionalPoolButton"));
    pressCard(loadedPool(tour), QStringLiteral("Alex Morgan"), ConnectionDelegate::Button::Change);
    // The button that saves first is awaited, not just the dialog, so the callers find the choices
    // already filled in.
    tour.waitFor(QStringLiteral("saveThenBlockButton"));
}

// Adds projects to what the preview of this one connection reports. The connection id is the other
// account's id behind a prefix, here uid:demo-professional. It has to be called before the dialog
// opens, because the preview is asked for at that moment.
void setPreviewExtra(Tour& tour, const nlohmann::json& projects) {
    tour.control(QStringLiteral("connections/preview-extra"),
                 {{"uid", kRecipient.toStdString()}, {"connectionId", "uid:" + kProfessional.toStdString()}, {"projects", projects}});
}

const Registration recipientNotices(QStringLiteral("40-sharing/85"), QStringLiteral("recipient-block-notices"), [](Tour& tour) {
    // The mirror of the professional's notice: here the professional blocks and the recipient
    // reads the line.
    tour.control(QStringLiteral("connections/block"),
                 {{"blocker", kProfessional.toStdString()}, {"blocked", kRecipient.toStdString()}, {"name", "Alex M."}});
    tour.signedOut();  // a fresh load reads the notices
    tour.workspaceOf(kRecipient);
    tour.waitFor(QStringLiteral("blockNoticeLine"));
    tour.shoot(QStringLiteral("recipient-block-notices"));
    // Unblocked again; the pool's closing reloads the notices.
    tour.control(QStringLiteral("connections/block"),
                 {{"blocker", kProfessional.toStdString()}, {"blocked", kRecipient.toStdString()}, {"block", false}});
});

// Leaves the pool open; openRecipientBlockDialog finds it there and does not press the button
// again.
const Registration professionalPool(QStringLiteral("40-sharing/90"), QStringLiteral("professional-pool"), [](Tour& tour) {
    tour.workspaceOf(kRecipient);
    tour.click(QStringLiteral("professionalPoolButton"));
    loadedPool(tour);
    tour.shoot(QStringLiteral("professional-pool"));
});

const Registration blockSave(QStringLiteral("40-sharing/a0"), QStringLiteral("block-dialog-save"), [](Tour& tour) {
    openRecipientBlockDialog(tour);
    tour.shoot(QStringLiteral("block-dialog-save"));
    // Switches the open dialog to its manual choice, so one opening gives two pictures.
    tour.click(QStringLiteral("downloadManuallyButton"));
    tour.shoot(QStringLiteral("block-dialog-manual"));
    tour.click(QStringLiteral("cancelButton"));
    tour.settle();
});

const Registration blockLinked(QStringLiteral("40-sharing/b0"), QStringLiteral("block-dialog-linked"), [](Tour& tour) {
    // The outermost braces make a JSON array and the next pair its single object, whose fields are
    // the three pairs inside.
    setPreviewExtra(tour, {{{"id", "kavro-haven"}, {"name", "Summer Reels"}, {"sourceType", "mega"}}});
    openRecipientBlockDialog(tour);
    tour.shoot(QStringLiteral("block-dialog-linked"));
    tour.click(QStringLiteral("cancelButton"));
    tour.settle();
});

const Registration blockUnavailable(QStringLiteral("40-sharing/c0"), QStringLiteral("block-dialog-unavailable"), [](Tour& tour) {
    setPreviewExtra(tour, {{{"id", "gone"}, {"name", "Autumn Portraits"}, {"unavailable", true}}});
    openRecipientBlockDialog(tour);
    // An unavailable project is shown in the manual choice, so the dialog is switched over before
    // the picture.
    tour.click(QStringLiteral("downloadManuallyButton"));
    tour.shoot(QStringLiteral("block-dialog-unavailable"));
    tour.click(QStringLiteral("cancelButton"));
    tour.settle();
    // An empty array takes the extra project away again, so the no-room step sees the plain
    // preview.
    setPreviewExtra(tour, nlohmann::json::array());
});

const Registration blockNoRoom(QStringLiteral("40-sharing/d0"), QStringLiteral("block-dialog-no-room"), [](Tour& tour) {
    // Size and label are sent separately and nothing checks one against the other. Callers keep
    // them in step in decimal units: 1000 bytes with 1 KB, 50'000'000'000 with 50 GB.
    const auto storage = [&tour](long long bytes, const char* label) {
        tour.control(QStringLiteral("workspace/account"),
                     {{"uid", kRecipient.toStdString()},
                      {"subscription", {{"active", true}, {"storageLimitBytes", bytes}, {"storageLabel", label}}}});
    };
    // Set before the dialog opens, so the preview is measured against a limit too small for what
    // would be saved.
    storage(1000, "1 KB");
    openRecipientBlockDialog(tour);
    // openRecipientBlockDialog waits only for the save button; the offer of more storage is what
    // this picture is about.
    tour.waitFor(QStringLiteral("upgradeStorageButton"));
    tour.shoot(QStringLiteral("block-dialog-no-room"));
    tour.click(QStringLiteral("cancelButton"));
    tour.settle();
    storage(50'000'000'000LL, "50 GB");  // before the pool closes and the workspace reloads
    closePool(tour);
});

}  // namespace
}  // namespace kavro::tour
