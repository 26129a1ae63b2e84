// A recipient's workspace: the list of private and shared collections, a
// running download queue, the create dialog, the collection browser (folders,
// grid and list with a search), a collection whose RAW sharing is off, the
// file preview and Save As.
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/browser/client_project_browser_screen.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"
#include "tools/ui_tour/tour.h"

namespace kavro::tour {
namespace {

// Walks a recipient through the collection list, downloads, the create dialog, the browser, the
// preview and Save As, with pictures along the way. The helpers build on each other: workspace
// opens the loaded workspace, seeded adds extra test data to it on first use, and openBrowser goes
// through seeded to open a collection by name. The steps share one window, the seeded data and a
// global open panel handler. They therefore clear their searches, leave the browser through its
// Home button and remove the handler when they are done.
const QString kRecipient = QStringLiteral("demo-recipient");
const QString kWedding = QStringLiteral("Hartley Wedding");
const QString kColonName = QStringLiteral("Ceremony: first look.jpg");

// Where the tour's downloads go; the folder panel answers it.
QString downloadFolder() {
    // Created at the first call and kept until the program exits, so each answer names the same
    // folder. QTemporaryDir then removes it with the files downloaded into it.
    static QTemporaryDir folder;
    return folder.path();
}

// Answers a panel request at once with the tour's folder, whatever was asked for, so no dialog
// waits for a person.
QCoro::Task<QStringList> answerFolder(QWidget*, ui::OpenPanelRequest) { co_return QStringList{downloadFolder()}; }


ui::UploaderWorkspaceScreen* workspace(Tour& tour) {
    tour.workspaceOf(kRecipient);
    tour.waitFor(QStringLiteral("recipientView"));
    auto* screen = tour.app()->findChild<ui::UploaderWorkspaceScreen*>();
    // The view being there does not prove that data arrived. Callers dereference _workspace
    // without a check of their own, so its presence is settled here.
    if (!screen || !screen->state()._workspace) throw StepFailed("the workspace did not load");
    return screen;
}

// Needs a screen whose _workspace is set, as workspace returns it. The first collection with
// exactly this name wins. The result is a copy, so it stays valid when a later refresh replaces
// the workspace it was read from.
UploaderProject collectionNamed(ui::UploaderWorkspaceScreen* screen, const QString& name) {
    for (const UploaderProject& project : screen->state()._workspace->collections())
        if (project.name == name) return project;
    throw StepFailed("no collection named " + name.toStdString());
}

// Scrolls the list that holds `objectName` to its end (the shared cards).
void scrollToEnd(Tour& tour, const QString& objectName) {
    // Climbs from the widget's parent until an ancestor is a scroll area. The viewport in between
    // is a plain widget and is passed over. Without such an ancestor nothing moves.
    for (QWidget* w = tour.waitFor(objectName)->parentWidget(); w; w = w->parentWidget())
        if (auto* scroll = qobject_cast<QAbstractScrollArea*>(w)) {
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            return;
        }
}

// A landscape photo-like JPEG, so that thumbnails and the preview show a
// picture rather than a flat square.
std::string photoBase64(QColor from, QColor to) {
    QImage image(960, 640, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 960, 640);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.fillRect(image.rect(), gradient);
    // White at an alpha of 60 out of 255, about a quarter opaque, so the gradient still shows
    // through the circle.
    painter.setBrush(QColor(255, 255, 255, 60));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPoint(640, 260), 150, 150);
    // Ended before saving, so that painting on the image is complete when it is encoded.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes.toBase64().toStdString();
}

// Declared ahead of its definition because openBrowser calls it.
ui::UploaderWorkspaceScreen* seeded(Tour& tour);

// Goes through seeded, so the added photo is there even when --only picks a single step. The
// screen appears before its listing is complete, hence the second wait for loading to end;
// openFile reads that listing.
ui::ClientProjectBrowserScreen* openBrowser(Tour& tour, const QString& name) {
    ui::UploaderWorkspaceScreen* screen = seeded(tour);
    tour.click(QStringLiteral("browse-project-") + collectionNamed(screen, name).id);
    auto* browser = qobject_cast<ui::ClientProjectBrowserScreen*>(tour.waitFor(QStringLiteral("clientProjectBrowser")));
    if (!browser || !tour.waitUntil([browser] { return !browser->isLoading(); }, std::chrono::seconds(10)))
        throw StepFailed("the browser did not load");
    return browser;
}

// The text replaces whatever was in the field, so an empty string clears the search. The steps use
// that before they leave the browser.
void search(Tour& tour, const QString& text) {
    if (auto* field = qobject_cast<QLineEdit*>(tour.waitFor(QStringLiteral("browser-search")))) field->setText(text);
    tour.settle(std::chrono::milliseconds(900));  // the visible thumbnails arrive
}

// Opens the file through the screen's own method instead of clicking a tile, so the file need not
// be scrolled into view or lie in the current folder. The browser must have finished loading,
// which openBrowser sees to.
void openFile(Tour& tour, ui::ClientProjectBrowserScreen* browser, const QString& name) {
    for (const DesktopDownloadFile& file : browser->listing().files())
        if (file.name == name) {
            browser->_openFile(file);
            tour.waitFor(QStringLiteral("filePreviewDialog"));
            return;
        }
    throw StepFailed("no file named " + name.toStdString());
}

const Registration body(QStringLiteral("50-recipient/10"), QStringLiteral("recipient-body"), [](Tour& tour) {
    workspace(tour);
    tour.shoot(QStringLiteral("recipient-body"));
});

// End from a card takes the keyboard to the last card, its ring in view.
const Registration listEnd(QStringLiteral("50-recipient/15"), QStringLiteral("recipient-list-end"), [](Tour& tour) {
    ui::UploaderWorkspaceScreen* screen = workspace(tour);
    tour.app()->activateWindow();
    // Holding the shared pointer keeps this order alive through the key presses, even if the
    // workspace replaces its own meanwhile. The first and last ids are both read from it.
    const std::shared_ptr<const SortedCollections> sorted = screen->state()._workspace.sortedShared();
    if (!sorted || sorted->order().empty()) throw StepFailed("no collections listed");
    tour.waitFor(QStringLiteral("browse-project-") + sorted->order().front()->id)->setFocus(Qt::TabFocusReason);
    tour.pressKey(Qt::Key_End);
    // The button of the last collection in sorted order must hold the focus. Otherwise the step
    // fails before a picture of the wrong card is taken.
    if (QApplication::focusWidget() != tour.waitFor(QStringLiteral("browse-project-") + sorted->order().back()->id))
        throw StepFailed("End did not reach the last card");
    tour.shoot(QStringLiteral("recipient-list-end"));
});

// A second shared collection, and a photo with a name this computer cannot
// use (for Save As); seeded once per run, whichever step comes first.
ui::UploaderWorkspaceScreen* seeded(Tour& tour) {
    static bool done = false;
    // Runs on later calls too: the data is added once, but each step still needs the recipient's
    // workspace open.
    ui::UploaderWorkspaceScreen* screen = workspace(tour);
    if (done) return screen;
    // Set before the requests go out, so the fixed ids below are sent at most once per run.
    done = true;
    using nlohmann::json;
    const json dinnerFile = {{"id", "tour-r1"}, {"name", "DSC_2201.jpg"}, {"category", "raw_photos"}, {"size", 48000}};
    tour.control(QStringLiteral("downloads/project"), {{"projectId", "tour-rehearsal"},
                                                       {"name", "Lisbon Rehearsal Dinner"},
                                                       {"uids", {"demo-professional", "demo-recipient"}},
                                                       {"files", json::array({dinnerFile})}});
    // The photo is added by collection id, which is known only from the loaded workspace, so the
    // collection is looked up by name first.
    const UploaderProject wedding = collectionNamed(screen, kWedding);
    const json colonFile = {{"id", "tour-colon"},
                            {"name", kColonName.toStdString()},
                            {"category", "signature_full"},
                            {"contentType", "image/jpeg"},
                            {"base64", photoBase64(QColor(0x2B, 0x4C, 0x6F), QColor(0xE8, 0xA8, 0x7C))}};
    tour.control(QStringLiteral("browser/files"),
                 {{"projectId", wedding.id.toStdString()}, {"files", json::array({colonFile})}});
    // The data was added behind the application's back, so the workspace must be loaded again to
    // show it.
    tour.click(QStringLiteral("refreshButton"));
    // Reads the list only when no load is running and a workspace is present, since a refresh may
    // have left it empty for the moment. The new collection's name then tells the fresh list from
    // the old one.
    const auto reloaded = [screen] {
        if (screen->state()._loading || !screen->state()._workspace) return false;
        for (const UploaderProject& p : screen->state()._workspace->collections())
            if (p.name == QLatin1String("Lisbon Rehearsal Dinner")) return true;
        return false;
    };
    if (!tour.waitUntil(reloaded, std::chrono::seconds(10))) throw StepFailed("the new collection never showed");
    return screen;
}

const Registration queue(QStringLiteral("50-recipient/20"), QStringLiteral("recipient-download-queue"), [](Tour& tour) {
    ui::UploaderWorkspaceScreen* screen = seeded(tour);
    const UploaderProject wedding = collectionNamed(screen, kWedding);
    const UploaderProject rehearsal = collectionNamed(screen, QStringLiteral("Lisbon Rehearsal Dinner"));

    // The first file is held back, so the first download runs while the
    // second waits its turn; the second then stops at the photo whose name
    // this computer cannot use, and the card says so.
    ui::setOpenPanelHandler(answerFolder);
    // A count of 1 limits the hold to a single request under /objects/. The name "queue" is what
    // the release further down refers to.
    tour.control(QStringLiteral("faults"), {{"path", "/objects/"}, {"hold", "queue"}, {"count", 1}});
    tour.click(QStringLiteral("download-project-") + rehearsal.id);
    tour.click(QStringLiteral("download-project-") + wedding.id);
    tour.waitUntil([screen] { return screen->state()._downloads.size() == 2; }, std::chrono::seconds(5));
    tour.settle(std::chrono::milliseconds(600));
    scrollToEnd(tour, QStringLiteral("client-project-") + rehearsal.id);
    tour.shoot(QStringLiteral("recipient-download-queue"));
    tour.control(QStringLiteral("faults/release"), {{"hold", "queue"}});
    // The outcome is kept and judged only after the fault and the handler are cleared. Throwing
    // here on a timeout would leave both in place for the steps that follow.
    const bool ended = tour.waitUntil([screen] { return screen->state()._downloads.empty(); }, std::chrono::seconds(20));
    tour.control(QStringLiteral("faults/clear"), nlohmann::json::object());
    ui::setOpenPanelHandler({});
    if (!ended) throw StepFailed("the downloads never ended");
    tour.settle();
    scrollToEnd(tour, QStringLiteral("client-project-") + rehearsal.id);
    tour.shoot(QStringLiteral("recipient-downloads-done"));
});

const Registration create(QStringLiteral("50-recipient/30"), QStringLiteral("create-private-collection"), [](Tour& tour) {
    workspace(tour);
    tour.click(QStringLiteral("createPrivateCollectionButton"));
    if (auto* field = qobject_cast<QLineEdit*>(tour.waitFor(QStringLiteral("createCollectionName"))))
        field->setText(QStringLiteral("Summer in Porto"));
    tour.shoot(QStringLiteral("create-private-collection-dialog"));
    // Nothing is created here. The step with key 50-recipient/70 enters the same name and goes
    // through with it.
    tour.click(QStringLiteral("createCollectionCancel"));
    tour.settle();
});

const Registration browser(QStringLiteral("50-recipient/40"), QStringLiteral("collection-browser"), [](Tour& tour) {
    ui::ClientProjectBrowserScreen* screen = openBrowser(tour, kWedding);
    tour.shoot(QStringLiteral("collection-browser-folders"));
    search(tour, QStringLiteral("IMG_01"));
    tour.shoot(QStringLiteral("collection-browser-grid-search"));
    tour.click(QStringLiteral("browserListView"));
    tour.settle(std::chrono::milliseconds(600));
    tour.shoot(QStringLiteral("collection-browser-list-search"));
    // Back to the grid before the folder is opened, so its picture shows tiles and the list view
    // does not carry over.
    tour.click(QStringLiteral("browserGridView"));
    search(tour, QString());
    // Opened by its id through the screen's own method, so this step does not depend on where the
    // folder's tile lies.
    screen->_openFolder(QStringLiteral("full"));
    tour.settle(std::chrono::milliseconds(900));
    tour.shoot(QStringLiteral("collection-browser-folder"));
    tour.click(QStringLiteral("browserHome"));
    tour.settle();
});

// The tiles from the keyboard: Down from the search onto the first folder,
// Return opens it, and the folder opens with its first tile ringed.
const Registration browserKeyboard(QStringLiteral("50-recipient/42"), QStringLiteral("collection-browser-keyboard"),
                                   [](Tour& tour) {
    ui::ClientProjectBrowserScreen* screen = openBrowser(tour, kWedding);
    tour.app()->activateWindow();
    tour.waitFor(QStringLiteral("browser-search"))->setFocus(Qt::TabFocusReason);
    tour.pressKey(Qt::Key_Down);
    tour.pressKey(Qt::Key_Return);
    // An open folder is the proof that Down reached a tile and Return acted on it. If the focus
    // had stayed in the search field, currentFolder would stay empty and the step would fail here.
    if (!tour.waitUntil([screen] { return screen->currentFolder().has_value(); }, std::chrono::seconds(5)))
        throw StepFailed("Return did not open the folder");
    tour.settle(std::chrono::milliseconds(900));
    tour.shoot(QStringLiteral("collection-browser-folder-keyboard"));
    tour.click(QStringLiteral("browserHome"));
    tour.settle();
});

// The wedding's RAW sharing is off: its RAW photo and RAW video are kept
// from the recipient, so only the Signature Edits show, and a search for the
// video finds nothing.
const Registration rawOff(QStringLiteral("50-recipient/45"), QStringLiteral("recipient-raw-off"), [](Tour& tour) {
    openBrowser(tour, kWedding);
    tour.settle(std::chrono::milliseconds(600));
    tour.shoot(QStringLiteral("recipient-raw-off-collection"));
    // The search runs from the top of the collection, with no folder opened first, so a miss is
    // not down to looking in the wrong folder.
    search(tour, QStringLiteral("first-dance"));
    tour.shoot(QStringLiteral("recipient-raw-off-search"));
    search(tour, QString());
    tour.click(QStringLiteral("browserHome"));
    tour.settle();
});

const Registration preview(QStringLiteral("50-recipient/50"), QStringLiteral("file-preview"), [](Tour& tour) {
    ui::ClientProjectBrowserScreen* screen = openBrowser(tour, kWedding);
    openFile(tour, screen, kColonName);
    // openFile waits for the dialog only. The image is waited for separately, so that the picture
    // shows the photo and not a dialog still loading it.
    tour.waitFor(QStringLiteral("previewImage"));
    tour.shoot(QStringLiteral("file-preview"));
    tour.click(QStringLiteral("previewClose"));
    tour.settle();
    tour.click(QStringLiteral("browserHome"));
    tour.settle();
});

const Registration saveAs(QStringLiteral("50-recipient/60"), QStringLiteral("save-as"), [](Tour& tour) {
    ui::setOpenPanelHandler(answerFolder);
    ui::ClientProjectBrowserScreen* screen = openBrowser(tour, kWedding);
    openFile(tour, screen, kColonName);
    // The file's name holds a colon, so the download does not start right away but first asks for
    // another name.
    tour.click(QStringLiteral("previewDownload"));
    tour.waitFor(QStringLiteral("saveFilenameDialog"));
    tour.shoot(QStringLiteral("save-as"));
    if (auto* field = qobject_cast<QLineEdit*>(tour.waitFor(QStringLiteral("saveAsField"))))
        field->setText(QStringLiteral("Ceremony first look.png"));
    // The colon is gone but the ending changed from .jpg to .png, which is refused. The dialog
    // stays open with the error, so the field can be filled again.
    tour.click(QStringLiteral("saveAsSave"));
    tour.waitFor(QStringLiteral("saveAsError"));
    tour.shoot(QStringLiteral("save-as-refused"));
    if (auto* field = qobject_cast<QLineEdit*>(tour.waitFor(QStringLiteral("saveAsField"))))
        field->setText(QStringLiteral("Ceremony first look.jpg"));
    // The same name with its .jpg ending kept is accepted, and the preview then reports on the
    // download.
    tour.click(QStringLiteral("saveAsSave"));
    tour.waitFor(QStringLiteral("previewStatus"));
    tour.shoot(QStringLiteral("file-preview-downloaded"));
    tour.click(QStringLiteral("previewClose"));
    tour.settle();
    tour.click(QStringLiteral("browserHome"));
    tour.settle();
    // The handler is global, so it is removed to keep later steps from being answered with the
    // tour's folder.
    ui::setOpenPanelHandler({});
});

// A private collection made whose reload fails: the view says what was done,
// and Retry shows it and opens it.
const Registration createdNotShown(QStringLiteral("50-recipient/70"), QStringLiteral("private-collection-not-reloaded"),
                                   [](Tour& tour) {
    workspace(tour);
    tour.click(QStringLiteral("createPrivateCollectionButton"));
    if (auto* field = qobject_cast<QLineEdit*>(tour.waitFor(QStringLiteral("createCollectionName"))))
        field->setText(QStringLiteral("Summer in Porto"));
    // Armed once the workspace is loaded and the dialog filled in, so the one busy answer meets
    // the reload that follows the creation.
    tour.busyOnce("getDesktopWorkspace");
    tour.click(QStringLiteral("createCollectionCreate"));
    tour.waitFor(QStringLiteral("errorRetryButton"));
    tour.shoot(QStringLiteral("private-collection-not-reloaded"));
    // The busy answer is spent by now, so this load succeeds and leads into the new collection,
    // whose name is waited for next.
    tour.click(QStringLiteral("errorRetryButton"));
    tour.waitFor(QStringLiteral("privateCollectionName"));
    // Leaves the opened collection for the list, so the step does not end inside it.
    tour.click(QStringLiteral("privateCollectionsBack"));
    tour.settle();
});

}  // namespace
}  // namespace kavro::tour
