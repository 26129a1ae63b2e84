// The settings pages of a professional: the file manager (both tabs), the
// watermark editor (with a logo and with a text), the Instagram editor and
// the profile dialog, and a profile photo saved through it, shown in the
// header and in the dialog opened again.
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QTabBar>
#include <QTemporaryDir>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "kavro_uploader/ui/settings/creator_file_manager_screen.h"
#include "kavro_uploader/ui/settings/profile_photo_dialog.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"
#include "kavro_uploader/ui/workspace/workspace_app_bar.h"
#include "testsupport/file_panel.h"
#include "tools/ui_tour/tour.h"

namespace kavro::tour {
namespace {

// Each step below signs in as this one account, so workspaceOf can keep the window when its
// workspace is already showing.
const QString kProfessional = QStringLiteral("demo-professional");

// The landing is awaited by name because workspaceOf also returns when the workspace's error body
// is what came up. The loaded-data check comes last, so a caller may dereference _workspace
// without testing it again.
ui::UploaderWorkspaceScreen* workspace(Tour& tour) {
    tour.workspaceOf(kProfessional);
    tour.waitFor(QStringLiteral("professionalLanding"));
    auto* screen = tour.app()->findChild<ui::UploaderWorkspaceScreen*>();
    if (!screen || !screen->state()._workspace) throw StepFailed("the workspace did not load");
    return screen;
}

// The collections page opens the file manager; the tour opens it directly.
const Registration fileManager(QStringLiteral("60-settings/10"), QStringLiteral("file-manager"), [](Tour& tour) {
    ui::UploaderWorkspaceScreen* screen = workspace(tour);
    const auto& projects = screen->state()._workspace->projects;
    // front() below needs at least one element, so an account without a collection ends the step
    // here.
    if (projects.empty()) throw StepFailed("the demo professional has no collection");
    // Started without being awaited: the step has to go on and drive the screen this coroutine
    // opens. The coroutine advances while the waits below run the event loop.
    startDetached(ui::openCreatorFileManager(screen, screen->backend(), projects.front()),
                  QStringLiteral("tour file manager"));
    tour.waitFor(QStringLiteral("fileList"));
    tour.shoot(QStringLiteral("file-manager-files"));
    // Tabs count from 0, so index 1 is the second one, the trash. If the named widget is no
    // QTabBar the switch is skipped, and the wait for trashList below decides whether the step
    // fails.
    if (auto* tabs = qobject_cast<QTabBar*>(tour.waitFor(QStringLiteral("fileManagerTabs")))) tabs->setCurrentIndex(1);
    tour.waitFor(QStringLiteral("trashList"));
    tour.shoot(QStringLiteral("file-manager-trash"));
    // workspaceOf may hand this same window to the next step, so a step leaves the page it opened.
    tour.click(QStringLiteral("fileManagerBackButton"));
    tour.settle();
});

const Registration watermark(QStringLiteral("60-settings/20"), QStringLiteral("watermark-editor"), [](Tour& tour) {
    workspace(tour);
    tour.click(QStringLiteral("watermarkCard"));
    tour.waitFor(QStringLiteral("watermarkPreview"));
    tour.click(QStringLiteral("kindLogoButton"));
    // A fixed pause, because no condition tells when the logo preview is ready. It comes on top of
    // the settle that shoot does itself.
    tour.settle(std::chrono::milliseconds(600));
    tour.shoot(QStringLiteral("watermark-editor-logo"));
    tour.click(QStringLiteral("kindTextButton"));
    tour.settle();
    tour.shoot(QStringLiteral("watermark-editor-text"));
    tour.click(QStringLiteral("watermarkBackButton"));
    tour.settle();
});

const Registration instagram(QStringLiteral("60-settings/30"), QStringLiteral("instagram-editor"), [](Tour& tour) {
    workspace(tour);
    tour.click(QStringLiteral("instagramCard"));
    tour.waitFor(QStringLiteral("instagramPreviewCard"));
    tour.shoot(QStringLiteral("instagram-editor"));
    tour.click(QStringLiteral("instagramBackButton"));
    tour.settle();
});

const Registration profile(QStringLiteral("60-settings/40"), QStringLiteral("profile-dialog"), [](Tour& tour) {
    workspace(tour);
    tour.click(QStringLiteral("avatarButton"));
    tour.waitFor(QStringLiteral("profileDialog"));
    tour.shoot(QStringLiteral("profile-dialog"));
    tour.click(QStringLiteral("profileCancelButton"));
    tour.settle();
});


// A portrait-like photo: a warm face-coloured disc on a cool backdrop.
QString portraitPhoto() {
    // Static, so the folder lasts until the program ends. A local one would delete the file on
    // return, before the open panel has been given its path. A second call writes the same path
    // again.
    static QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("portrait.jpg"));
    QImage image(1200, 1500, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient backdrop(0, 0, 0, 1500);
    backdrop.setColorAt(0, QColor(0x2E, 0x5E, 0x7E));
    backdrop.setColorAt(1, QColor(0x14, 0x24, 0x38));
    painter.fillRect(image.rect(), backdrop);
    // The gradient reaches its outer colour 360 pixels from the centre, while the ellipse below is
    // 330 wide and 400 high in radius. The last 40 pixels at its top and bottom therefore keep the
    // flat outer colour.
    QRadialGradient face(QPointF(600, 640), 360);
    face.setColorAt(0, QColor(0xF2, 0xC8, 0xA0));
    face.setColorAt(1, QColor(0xB9, 0x7A, 0x56));
    painter.setPen(Qt::NoPen);
    painter.setBrush(face);
    painter.drawEllipse(QPointF(600, 640), 330, 400);
    painter.setBrush(QColor(0x3A, 0x2A, 0x22));
    // Qt counts these angles in sixteenths of a degree, from three o'clock counter-clockwise, so
    // 180 * 16 is the upper half. The rectangle runs from y 180 to 740, so the chord fills 180 to
    // 460 and overlaps the top of the face, which starts at 240.
    painter.drawChord(QRectF(250, 180, 700, 560), 0, 180 * 16);
    painter.setBrush(QColor(0xE8, 0xA8, 0x7C));
    // The block starts at 1120 and is 380 high, so it ends exactly at the lower edge, 1500. Its x
    // range, 330 to 870, is centred on the face's 600.
    painter.drawRect(QRectF(330, 1120, 540, 380));
    painter.end();
    if (!image.save(path, "JPG", 90)) throw StepFailed("could not write the portrait");
    return path;
}

// Edit profile, Choose photo in the real open panel, Save changes: the
// header's avatar shows the photo, and so does the dialog opened again.
const Registration profilePhoto(QStringLiteral("60-settings/45"), QStringLiteral("profile-photo"), [](Tour& tour) {
    workspace(tour);
    tour.click(QStringLiteral("avatarButton"));
    // The typed pointer is kept because the wait further down reads the dialog's state, which a
    // plain QWidget does not offer.
    auto* dialog = qobject_cast<ui::ProfilePhotoDialog*>(tour.waitFor(QStringLiteral("profileDialog")));
    if (!dialog) throw StepFailed("the profile dialog did not open");
    tour.click(QStringLiteral("choosePhotoButton"));
    QFileDialog* panel = kavro::test::waitForFilePanel();
    // The portrait is drawn only when a panel is there, since the left side is tested first.
    if (!panel || !kavro::test::chooseInFilePanel(panel, {portraitPhoto()}))
        throw StepFailed("the photo could not be chosen in the open panel");
    // Both halves matter: a photo must have arrived and the dialog must have finished its work, or
    // Save changes would be pressed too early.
    if (!tour.waitUntil([dialog] { return !dialog->state().busy && dialog->state().newPhoto; }, std::chrono::seconds(20)))
        throw StepFailed("the chosen photo was never prepared");
    tour.settle();
    tour.shoot(QStringLiteral("profile-photo-chosen"));
    tour.click(QStringLiteral("saveProfileButton"));
    // The avatar is looked up by name after the save, and then polled, because the photo reaches
    // the header some time after the click has returned.
    auto* avatar = qobject_cast<ui::AvatarButton*>(tour.waitFor(QStringLiteral("avatarButton")));
    if (!avatar || !tour.waitUntil([avatar] { return avatar->hasPhoto(); }, std::chrono::seconds(10)))
        throw StepFailed("the header never showed the saved photo");
    tour.settle();
    tour.shoot(QStringLiteral("profile-photo-header"));
    tour.click(QStringLiteral("avatarButton"));
    tour.waitFor(QStringLiteral("profileDialog"));
    tour.settle(std::chrono::milliseconds(800));  // the saved photo arrives
    tour.shoot(QStringLiteral("profile-photo-dialog-again"));
    tour.click(QStringLiteral("profileCancelButton"));
    tour.settle();
});

}  // namespace
}  // namespace kavro::tour
