// A saved profile photo, the whole way round against the demo stand-in: saved
// through "Edit profile" with a file chosen in the real open panel, shown in
// the header, kept through a reload and a session check, shown again when the
// dialog reopens and after a new sign-in.
#include <QLabel>
#include <QTemporaryDir>

#include "kavro_uploader/ui/app_lifecycle.h"
#include "kavro_uploader/ui/settings/profile_photo_dialog.h"
#include "kavro_uploader/ui/tests/test_images.h"
#include "kavro_uploader/ui/tests/workspace_fixture.h"
#include "kavro_uploader/ui/workspace/workspace_app_bar.h"
#include "testsupport/file_panel.h"

namespace kavro::test {
namespace {

class ProfilePhotoRoundTest : public WorkspaceFixture {
protected:
    ProfilePhotoRoundTest() {
        // Photos come from the stand-in's storage host, over its HTTPS port.
        routeMediaToStandin();
    }
    ~ProfilePhotoRoundTest() override { KavroConfig::setCurrent(KavroConfig::compiledIn()); }

    ui::AvatarButton* headerAvatar() { return waitFor<ui::AvatarButton>(QStringLiteral("avatarButton")); }

    // Whether the dialog's round picture shows the saved red photo (the
    // default picture is a grey person icon).
    bool dialogShowsRedPhoto() {
        auto* avatar = waitFor<QLabel>(QStringLiteral("profileAvatar"));
        if (!avatar) return false;
        const QImage shown = avatar->pixmap().toImage();
        if (shown.isNull()) return false;
        const QColor middle = shown.pixelColor(shown.width() / 2, shown.height() / 2);
        return middle.red() > 200 && middle.green() < 60 && middle.blue() < 60;
    }

    void openProfile() {
        ui::AvatarButton* avatar = headerAvatar();
        ASSERT_TRUE(avatar);
        QTest::mouseClick(avatar, Qt::LeftButton);
        ASSERT_TRUE(waitFor(QStringLiteral("profileDialog")));
    }

    QTemporaryDir dir;
};

TEST_F(ProfilePhotoRoundTest, ASavedPhotoShowsInTheHeaderTheDialogAndAfterANewSignIn) {
    ui::UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_TRUE(screen);
    ASSERT_TRUE(headerAvatar());
    EXPECT_FALSE(headerAvatar()->hasPhoto()) << "the demo account starts without a photo";

    const QString photo = dir.filePath(QStringLiteral("me.jpg"));
    {
        QFile f(photo);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(flatJpeg(900, 700, QColor(230, 20, 20)));
    }
    openProfile();
    ASSERT_TRUE(clickWhenLaidOut(waitFor<QPushButton>(QStringLiteral("choosePhotoButton"))));
    ASSERT_TRUE(chooseInFilePanel(waitForFilePanel(), {photo}));
    auto* dialog = waitFor<ui::ProfilePhotoDialog>(QStringLiteral("profileDialog"));
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(waitUntil([dialog] { return !dialog->state().busy && dialog->state().newPhoto; },
                          std::chrono::seconds(20)));
    click(QStringLiteral("saveProfileButton"));
    ASSERT_TRUE(waitUntil([this] { return !app->findChild<ui::ProfilePhotoDialog*>(QStringLiteral("profileDialog")); }));

    EXPECT_TRUE(waitUntil([this] { return headerAvatar()->hasPhoto(); })) << "after saving";

    click(QStringLiteral("refreshButton"));
    ASSERT_TRUE(waitUntil([screen] { return !screen->state()._loading; }));
    spinFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(headerAvatar()->hasPhoto()) << "after Refresh";

    // A session check hands the workspace the account as the service reports it.
    const size_t checks = sent("getDesktopSession");
    ui::AppLifecycle::instance().setState(ui::LifecycleState::Hidden);
    ui::AppLifecycle::instance().setState(ui::LifecycleState::Resumed);
    ASSERT_TRUE(waitUntil([&] { return sent("getDesktopSession") > checks; }));
    spinFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(waitUntil([this] { return headerAvatar()->hasPhoto(); })) << "after a session check";

    openProfile();
    EXPECT_TRUE(waitUntil([this] { return dialogShowsRedPhoto(); })) << "the reopened dialog";
    click(QStringLiteral("profileCancelButton"));

    click(QStringLiteral("workspaceSignOutButton"));
    click(QStringLiteral("signOutConfirmButton"));
    ASSERT_TRUE(waitFor(QStringLiteral("qrCode")));
    standin.control("desktop/approve", {{"uid", "demo-professional"}});
    screen = waitFor<ui::UploaderWorkspaceScreen>(QStringLiteral("workspaceScreen"));
    ASSERT_TRUE(screen);
    EXPECT_TRUE(waitUntil([this] { return headerAvatar()->hasPhoto(); })) << "after signing in again";
}

}  // namespace
}  // namespace kavro::test
