// What a recipient sees of photos the professional uploaded through the
// upload panel: the Full Quality folder of the shared collection with the
// service's previews as thumbnails, and the file preview of one of them.
#include <QElapsedTimer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/browser/client_project_browser_screen.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "kavro_uploader/ui/upload/upload_drop_zone.h"
#include "kavro_uploader/ui/upload/upload_run_state.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"
#include "testsupport/widget_input.h"
#include "tools/ui_tour/tour.h"

namespace kavro::tour {
namespace {

const QString kWedding = QStringLiteral("Hartley Wedding");
const QString kUploaded = QStringLiteral("HW_0412.jpg");


ui::UploaderWorkspaceScreen* screenOf(Tour& tour) {
    auto* screen = qobject_cast<ui::UploaderWorkspaceScreen*>(tour.waitFor(QStringLiteral("workspaceScreen")));
    if (!screen || !screen->state()._workspace) throw StepFailed("the workspace did not load");
    return screen;
}

UploaderProject wedding(ui::UploaderWorkspaceScreen* screen) {
    for (const UploaderProject& project : screen->state()._workspace->collections())
        if (project.name == kWedding) return project;
    throw StepFailed("no collection named Hartley Wedding");
}

// Full-size, photo-like pictures: a sky, a sea and a sun, in two lights.
QStringList photos() {
    static QTemporaryDir folder;
    QStringList paths;
    const struct {
        const char* name;
        QColor sky, sea, sun;
    } shots[] = {{"HW_0412.jpg", QColor(0xF4, 0xB0, 0x7A), QColor(0x2C, 0x5D, 0x7A), QColor(0xFF, 0xE3, 0xA8)},
                 {"HW_0413.jpg", QColor(0x8E, 0xB8, 0xD8), QColor(0x1E, 0x4A, 0x5E), QColor(0xFF, 0xF6, 0xDC)}};
    for (const auto& shot : shots) {
        QImage image(4000, 2667, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient sky(0, 0, 0, 1600);
        sky.setColorAt(0, shot.sky.darker(130));
        sky.setColorAt(1, shot.sky);
        painter.fillRect(QRect(0, 0, 4000, 1600), sky);
        QLinearGradient sea(0, 1600, 0, 2667);
        sea.setColorAt(0, shot.sea.lighter(130));
        sea.setColorAt(1, shot.sea.darker(160));
        painter.fillRect(QRect(0, 1600, 4000, 1067), sea);
        painter.setPen(Qt::NoPen);
        painter.setBrush(shot.sun);
        painter.drawEllipse(QPointF(2700, 1350), 260, 260);
        painter.end();
        const QString path = folder.filePath(QString::fromLatin1(shot.name));
        if (!image.save(path, "JPG", 90)) throw StepFailed("could not write a photo");
        paths << path;
    }
    return paths;
}

const Registration uploaded(QStringLiteral("75-uploaded/10"), QStringLiteral("recipient-uploaded-preview"), [](Tour& tour) {
    // The professional drops two photos on the wedding's Full Quality card;
    // the service checks them as time goes.
    tour.control(QStringLiteral("uploads/scan-clock"), {{"hold", false}});
    tour.workspaceOf(QStringLiteral("demo-professional"));
    ui::UploaderWorkspaceScreen* screen = screenOf(tour);
    const UploaderProject project = wedding(screen);
    screen->showProjects();
    screen->_setProject(project);
    screen->_selectCategory(UploadCategory::fullQuality);
    tour.settle();
    auto* zone = qobject_cast<ui::UploadDropZone*>(tour.waitFor(QStringLiteral("uploadDropZone")));
    if (!zone) throw StepFailed("no drop zone");
    const int runsBefore = screen->uploadRunState().runsEnded;
    kavro::test::dropFiles(zone, photos(), QPoint(zone->width() / 2, 60));
    // The terms are asked for unless an earlier step agreed to them.
    const auto ended = [screen, runsBefore] { return screen->uploadRunState().runsEnded > runsBefore; };
    const auto asked = [&tour] {
        auto* dialog = tour.app()->findChild<QWidget*>(QStringLiteral("acceptableUseDialog"));
        return dialog && dialog->isVisible();
    };
    tour.waitUntil([&] { return ended() || asked() || screen->state()._uploading; }, std::chrono::seconds(30));
    if (asked()) tour.click(QStringLiteral("acceptableUseAgreeButton"));
    if (!tour.waitUntil(ended, std::chrono::seconds(60))) throw StepFailed("the upload never ended");
    // A row goes once the stored files list it, which may already be the
    // case here; the service's checks below show that both arrived.
    if (screen->state()._errorText)
        throw StepFailed("the photos were not uploaded: " + screen->state()._errorText->toStdString());
    for (const auto& row : screen->state()._uploadRows)
        if (row.failed || !row.done)
            throw StepFailed("a photo was not uploaded: " + row.status.toStdString() + " " +
                             row.detail.value_or(QString()).toStdString());
    // Until the service's checks (its previews among them) are over.
    const auto ready = [screen] {
        int count = 0;
        for (const auto& entry : screen->state()._scanEntries)
            if (entry.value("state", std::string()) == "ready" &&
                QString::fromStdString(entry.value("fileName", std::string())).startsWith(QLatin1String("HW_")))
                ++count;
        return count == 2;
    };
    const bool checked = tour.waitUntil([screen, &ready] {
        if (!screen->state()._scanToken) startDetached(screen->_refreshScans(), QStringLiteral("tour scan refresh"));
        return ready();
    }, std::chrono::seconds(30));
    if (!checked) throw StepFailed("the service never finished checking the photos");
    tour.waitUntil([screen] { return !screen->state()._scanToken; }, std::chrono::seconds(10));

    // The recipient opens the collection's Full Quality folder.
    tour.workspaceOf(QStringLiteral("demo-recipient"));
    tour.waitFor(QStringLiteral("recipientView"));
    tour.click(QStringLiteral("browse-project-") + project.id);
    auto* browser = qobject_cast<ui::ClientProjectBrowserScreen*>(tour.waitFor(QStringLiteral("clientProjectBrowser")));
    if (!browser || !tour.waitUntil([browser] { return !browser->isLoading(); }, std::chrono::seconds(10)))
        throw StepFailed("the browser did not load");
    browser->_openFolder(QStringLiteral("full"));
    tour.settle(std::chrono::milliseconds(1500));  // the thumbnails arrive
    tour.shoot(QStringLiteral("recipient-uploaded-photos"));
    for (const DesktopDownloadFile& file : browser->listing().files())
        if (file.name == kUploaded) {
            browser->_openFile(file);
            tour.waitFor(QStringLiteral("previewImage"), std::chrono::seconds(20));
            tour.settle();
            tour.shoot(QStringLiteral("recipient-uploaded-photo-preview"));
            tour.click(QStringLiteral("previewClose"));
            tour.settle();
            tour.click(QStringLiteral("browserHome"));
            tour.settle();
            return;
        }
    throw StepFailed("the uploaded photo is not listed");
});

}  // namespace
}  // namespace kavro::tour
