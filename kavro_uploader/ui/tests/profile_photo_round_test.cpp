// A saved profile photo, the whole way round against the demo stand-in: saved
// through "Edit profile" with a file chosen in the real open panel, shown in
// the header, kept through a reload and a session check, shown again when the
// dialog reopens and after a new sign-in; and "Remove photo" brings back the
// photo of the sign-in.
#include <QLabel>
#include <QTemporaryDir>
#include <cstdlib>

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

    // Whether `image` shows `colour` in its middle (a flat photo, through JPEG).
    static bool showsColour(const QImage& image, const QColor& colour) {
        if (image.isNull()) return false;
        const QColor middle = image.pixelColor(image.width() / 2, image.height() / 2);
        return std::abs(middle.red() - colour.red()) < 40 && std::abs(middle.green() - colour.green()) < 40 &&
               std::abs(middle.blue() - colour.blue()) < 40;
    }
    // The header's avatar as painted, and the dialog's round picture.
    bool headerShows(const QColor& colour) {
        ui::AvatarButton* avatar = headerAvatar();
        return avatar && avatar->hasPhoto() && showsColour(avatar->grab().toImage(), colour);
    }
    bool dialogShows(const QColor& colour) {
        auto* avatar = waitFor<QLabel>(QStringLiteral("profileAvatar"));
        return avatar && showsColour(avatar->pixmap().toImage(), colour);
    }

    // Gives `uid` a sign-in photo of `colour`, as the identity service keeps
    // one from the account's sign-in provider: here a picture the stand-in's
    // storage host serves (another account's photo). Its address.
    QString keepSignInPhoto(const std::string& uid, const QColor& colour) {
        const std::string keeper = "signin-pictures";
        standin.control("identity/users", {{"uid", keeper}, {"email", keeper + "@example.test"}, {"displayName", keeper}});
        standin.control("workspace/account", {{"uid", keeper},
                                              {"profileType", "photographer"},
                                              {"email", keeper + "@example.test"},
                                              {"displayName", keeper}});
        IdentityClient identity(
            IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
            std::make_shared<MemoryTokenStore>());
        const auto token = standin.control("identity/custom-token", {{"uid", keeper}})["customToken"].get<std::string>();
        runTask(identity.signInWithCustomToken(QString::fromStdString(token)));
        DesktopAccount account;
        account.uid = QString::fromStdString(keeper);
        account.displayName = account.editableDisplayName = QString::fromStdString(keeper);
        const DesktopAccount saved =
            runTask(CreatorBackend::create(&identity, config)->saveProfilePhoto(account, flatJpeg(600, 600, colour), std::nullopt));
        EXPECT_FALSE(saved.photoUrl.isEmpty());
        standin.control("identity/users", {{"uid", uid}, {"photoUrl", saved.photoUrl.toStdString()}});
        return saved.photoUrl;
    }

    // Chooses `file` in the open dialog's real panel and saves it.
    void saveChosenPhoto(const QString& file) {
        ASSERT_TRUE(clickWhenLaidOut(waitFor<QPushButton>(QStringLiteral("choosePhotoButton"))));
        ASSERT_TRUE(chooseInFilePanel(waitForFilePanel(), {file}));
        auto* dialog = waitFor<ui::ProfilePhotoDialog>(QStringLiteral("profileDialog"));
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(waitUntil([dialog] { return !dialog->state().busy && dialog->state().newPhoto; },
                              std::chrono::seconds(20)));
        click(QStringLiteral("saveProfileButton"));
        ASSERT_TRUE(waitUntil([this] { return !profileDialogOpen(); }));
    }
    bool profileDialogOpen() { return app->findChild<ui::ProfilePhotoDialog*>(QStringLiteral("profileDialog")); }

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
    saveChosenPhoto(photo);

    EXPECT_TRUE(waitUntil([this] { return headerAvatar()->hasPhoto(); })) << "after saving";

    click(QStringLiteral("refreshButton"));
    ASSERT_TRUE(waitUntil([screen] { return !screen->state()._loading; }));
    EXPECT_TRUE(waitUntil([this] { return headerAvatar()->hasPhoto(); })) << "after Refresh";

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

TEST_F(ProfilePhotoRoundTest, RemovePhotoBringsBackTheSignInPhoto) {
    const QColor signInColour(30, 200, 60), ownColour(230, 20, 20);
    const QString signInPhoto = keepSignInPhoto("demo-professional", signInColour);
    ui::UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->_currentAccount().photoUrl, signInPhoto);
    EXPECT_TRUE(waitUntil([&] { return headerShows(signInColour); })) << "the sign-in photo before any of one's own";

    const QString own = dir.filePath(QStringLiteral("me.jpg"));
    {
        QFile f(own);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(flatJpeg(800, 800, ownColour));
    }
    openProfile();
    saveChosenPhoto(own);
    EXPECT_TRUE(waitUntil([&] { return headerShows(ownColour); })) << "one's own photo replaces it";
    EXPECT_NE(screen->_currentAccount().photoUrl, signInPhoto);

    openProfile();
    EXPECT_TRUE(waitUntil([&] { return dialogShows(ownColour); }));
    click(QStringLiteral("removePhotoButton"));
    ASSERT_TRUE(waitUntil([this] { return !profileDialogOpen(); }));
    EXPECT_EQ(screen->_currentAccount().photoUrl, signInPhoto) << "the account shows the sign-in photo's address";
    EXPECT_FALSE(screen->_currentAccount().hasCustomPhoto);
    EXPECT_TRUE(waitUntil([&] { return headerShows(signInColour); })) << "the header shows the sign-in photo again";

    openProfile();
    EXPECT_TRUE(waitUntil([&] { return dialogShows(signInColour); })) << "so does the dialog";
    for (QPushButton* remove : app->findChildren<QPushButton*>(QStringLiteral("removePhotoButton")))
        EXPECT_FALSE(remove->isVisibleTo(app.get())) << "nothing of one's own is left to remove";
    click(QStringLiteral("profileCancelButton"));

    click(QStringLiteral("refreshButton"));
    ASSERT_TRUE(waitUntil([screen] { return !screen->state()._loading; }));
    EXPECT_EQ(screen->_currentAccount().photoUrl, signInPhoto);
    EXPECT_TRUE(waitUntil([&] { return headerShows(signInColour); })) << "after Refresh";
}

}  // namespace
}  // namespace kavro::test
