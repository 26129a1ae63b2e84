// The settings pages of a professional: the file manager (both tabs), the
// watermark editor (with a logo and with a text), the Instagram editor and
// the profile dialog.
#include <QTabBar>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "kavro_uploader/ui/settings/creator_file_manager_screen.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"
#include "tools/ui_tour/tour.h"

namespace kavro::tour {
namespace {

const QString kProfessional = QStringLiteral("demo-professional");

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
    if (projects.empty()) throw StepFailed("the demo professional has no collection");
    startDetached(ui::openCreatorFileManager(screen, screen->backend(), projects.front()),
                  QStringLiteral("tour file manager"));
    tour.waitFor(QStringLiteral("fileList"));
    tour.shoot(QStringLiteral("file-manager-files"));
    if (auto* tabs = qobject_cast<QTabBar*>(tour.waitFor(QStringLiteral("fileManagerTabs")))) tabs->setCurrentIndex(1);
    tour.waitFor(QStringLiteral("trashList"));
    tour.shoot(QStringLiteral("file-manager-trash"));
    tour.click(QStringLiteral("fileManagerBackButton"));
    tour.settle();
});

const Registration watermark(QStringLiteral("60-settings/20"), QStringLiteral("watermark-editor"), [](Tour& tour) {
    workspace(tour);
    tour.click(QStringLiteral("watermarkCard"));
    tour.waitFor(QStringLiteral("watermarkPreview"));
    tour.click(QStringLiteral("kindLogoButton"));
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

}  // namespace
}  // namespace kavro::tour
