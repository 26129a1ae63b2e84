// A key held down is one press, with the key events the X server really
// sends: the application's widgets in a real window on Xvfb against the
// stand-in, Return held for 3 s with xdotool, repeated by the server as it
// repeats a user's key. One table: where the keyboard is, what the service
// is asked per hold, and what the one press opens.
#include <QAbstractItemModel>
#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWindow>
#include <iostream>
#include <map>

#include "kavro_uploader/ui/collections/project_ladder.h"
#include "kavro_uploader/ui/keyboard/held_keys.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/tests/workspace_fixture.h"
#include "kavro_uploader/ui/tests/xserver/xserver_session.h"
#include "kavro_uploader/ui/workspace/workspace_app_bar.h"
#include "testsupport/file_panel.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::focusedName;

namespace {

constexpr auto kHold = std::chrono::seconds(3);

// The presses of Return as the application's windows get them from the
// server, and how many of them Qt marked as repeats.
class ReturnPresses : public QObject {
public:
    ReturnPresses() { qApp->installEventFilter(this); }
    ~ReturnPresses() override { qApp->removeEventFilter(this); }
    int seen = 0;
    int markedAsRepeats = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && watched->isWindowType()) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Return) {
                ++seen;
                if (key->isAutoRepeat()) ++markedAsRepeats;
            }
        }
        return false;
    }
};

// What opens while it watches, by object name: dialogs and pages pushed on
// the navigator, and file panels.
class Openings : public QObject {
public:
    explicit Openings(Navigator* navigator) : navigator_(navigator), depth_(navigator->depth()) {
        connect(navigator, &Navigator::stackChanged, this, [this] {
            if (navigator_->depth() > depth_ && navigator_->top()) names << navigator_->top()->objectName();
            depth_ = navigator_->depth();
        });
        qApp->installEventFilter(this);
    }
    ~Openings() override { qApp->removeEventFilter(this); }
    QStringList names;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && qobject_cast<QFileDialog*>(watched)) names << watched->objectName();
        return false;
    }

private:
    QPointer<Navigator> navigator_;
    int depth_;
};

struct HoldRow {
    const char* where;
    const char* account;
    std::function<void()> place;  // sets up and puts the keyboard where the hold begins
    std::vector<std::pair<std::string, size_t>> calls;  // callable functions and how often one hold sends each
    QStringList opens;                                   // what the one press opens
    std::function<void()> settle;                        // waits until what the press started has ended
};

class HeldKeysOnXTest : public kavro::test::WorkspaceFixture {
protected:
    Navigator* navigator() { return app->navigator(); }
    // A new sign-in of `uid`, in a new window, with nothing kept of the last.
    UploaderWorkspaceScreen* signInAnew(const std::string& uid) {
        app.reset();
        store = std::make_shared<MemoryTokenStore>();
        identity = std::make_unique<IdentityClient>(
            IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true}, store);
        return signIn(uid);
    }
    // The server gives the window the keyboard, as a window manager would.
    bool windowHasTheKeyboard() {
        app->activateWindow();
        return waitUntil([&] {
            return QGuiApplication::focusWindow() == app->windowHandle() && QApplication::activeWindow() == app.get();
        });
    }
    // The collections page, once its header shows and nothing is open.
    void toProjects(UploaderWorkspaceScreen* screen) {
        navigator()->popToFirst();
        ASSERT_TRUE(waitUntil([&] { return navigator()->depth() == 0 && !screen->state()._loading; }));
        screen->showProjects();
        waitFor(QStringLiteral("collectionHeader"));
    }
    template <typename T = QWidget>
    T* focusOn(const QString& name) {
        T* w = waitFor<T>(name);
        if (w) w->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(waitUntil([&] { return w && w->hasFocus(); })) << "on " << focusedName().toStdString();
        return w;
    }
    Route* waitForTop(const QString& name) {
        if (!waitUntil([&] { return navigator()->top() && navigator()->top()->objectName() == name; })) return nullptr;
        return navigator()->top();
    }
};

}  // namespace

TEST_F(HeldKeysOnXTest, ReturnHeldDownActsOnceWhereverTheKeyboardIs) {
    if (!kavro::test::xServerRunning()) GTEST_SKIP() << "needs Xvfb and xdotool";
    routeMediaToStandin();
    UploaderWorkspaceScreen* screen = nullptr;
    std::string account;
    QString selectedId;

    const std::vector<HoldRow> rows = {
        {"a collection row", "demo-professional",
         [&] {
             toProjects(screen);
             auto* ladder = waitFor<ProjectLadder>(QStringLiteral("projectLadder"));
             ASSERT_NE(ladder, nullptr);
             ASSERT_GE(ladder->model()->rowCount(), 2);
             const QString shown = screen->state()._selectedProject ? screen->state()._selectedProject->id : QString();
             int row = 0;
             while (ladder->ladderModel()->projectAt(row)->id == shown) ++row;
             selectedId = ladder->ladderModel()->projectAt(row)->id;
             ladder->setCurrentIndex(ladder->model()->index(row, 0));
             focusOn(QStringLiteral("projectLadder"));
         },
         {{"getR2ProjectManifest", 1}, {"getUploadScanStatus", 1}},
         {},
         [&] {
             EXPECT_TRUE(waitUntil([&] {
                 return screen->state()._selectedProject && screen->state()._selectedProject->id == selectedId &&
                        !screen->state()._loadingStoredFiles;
             }));
         }},
        {"Edit collection, the service taking 1 s", "demo-professional",
         [&] {
             toProjects(screen);
             standin.control("faults", {{"path", "/functions/updateCreatorProjectDetails"}, {"delayMs", 1000}, {"count", 100}});
             click(QStringLiteral("editCollectionButton"));
             ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("projectNameField"); }));
         },
         {{"updateCreatorProjectDetails", 1}},
         {},
         [&] {
             EXPECT_TRUE(waitUntil([&] {
                 return navigator()->depth() == 0 && !screen->state()._savingProject && !screen->state()._loading;
             }));
             EXPECT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("editCollectionButton"); }))
                 << "back on its opener, which the reload rebuilt: " << focusedName().toStdString();
         }},
        {"\"Add to pool\" in the share dialog's New recipient form", "demo-professional",
         [&] {
             toProjects(screen);
             click(QStringLiteral("manageSharingButton"));
             Route* sharing = waitForTop(QStringLiteral("collectionSharingDialog"));
             ASSERT_NE(sharing, nullptr);
             ASSERT_TRUE(waitUntil([&] { return !sharing->isBusy(); }));
             click(QStringLiteral("newRecipientButton"));
             waitFor<QLineEdit>(QStringLiteral("nameField"))->setText(QStringLiteral("Noor Haddad"));
             waitFor<QLineEdit>(QStringLiteral("emailField"))->setText(QStringLiteral("noor@example.test"));
             focusOn(QStringLiteral("emailField"));
         },
         {{"createCreatorClient", 1}, {"assignCreatorProjectClient", 0}},
         {},
         [&] {
             EXPECT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("shareButton"); }))
                 << "the contact added and chosen, ready to share: " << focusedName().toStdString();
         }},
        {"Edit profile, the service refusing", "demo-professional",
         [&] {
             toProjects(screen);
             standin.control("faults", {{"path", "/functions/saveCreatorProfilePhoto"},
                                        {"status", 400},
                                        {"body", R"({"error":{"message":"Profiles are read-only today.","status":"FAILED_PRECONDITION"}})"},
                                        {"count", 100}});
             click(QStringLiteral("avatarButton"));
             ASSERT_NE(waitForTop(QStringLiteral("profileDialog")), nullptr);
             waitFor<QLineEdit>(QStringLiteral("displayNameField"))->setText(QStringLiteral("Avery Stone"));
             focusOn(QStringLiteral("displayNameField"));
         },
         {{"saveCreatorProfilePhoto", 1}},
         {},
         [&] {
             EXPECT_TRUE(waitUntil([&] {
                 Route* top = navigator()->top();
                 return top && top->objectName() == QStringLiteral("profileDialog") && !top->isBusy();
             }));
             EXPECT_EQ(text(QStringLiteral("profileError")), QStringLiteral("Profiles are read-only today."));
         }},
        {"the avatar", "demo-professional",
         [&] {
             toProjects(screen);
             focusOn(QStringLiteral("avatarButton"));
         },
         {{"saveCreatorProfilePhoto", 0}},
         {QStringLiteral("profileDialog")},
         [&] { EXPECT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("displayNameField"); })); }},
        {"a card's \"Download to computer\" opening the folder chooser", "demo-recipient",
         [&] {
             ui::setOpenPanelHandler({});
             QPushButton* download = nullptr;
             ASSERT_TRUE(waitUntil([&] {
                 for (auto* b : app->findChildren<QPushButton*>())
                     if (b->objectName().startsWith(QStringLiteral("download-project-")) && b->isVisible() &&
                         b->isEnabled())
                         download = b;
                 return download != nullptr;
             }));
             download->setFocus(Qt::TabFocusReason);
         },
         {{"getR2ProjectManifest", 0}, {"getR2FileUrl", 0}},
         {QStringLiteral("openPanel")},
         [&] {
             QFileDialog* panel = kavro::test::waitForFilePanel();
             ASSERT_NE(panel, nullptr);
             EXPECT_TRUE(panel->isVisible()) << "the chooser waits for the user's choice";
             EXPECT_TRUE(kavro::test::cancelFilePanel(panel));
             EXPECT_TRUE(waitUntil([] { return !kavro::test::filePanelShown(); }));
         }},
    };

    for (const HoldRow& row : rows) {
        SCOPED_TRACE(row.where);
        if (account != row.account) {
            account = row.account;
            screen = signInAnew(account);
            ASSERT_NE(screen, nullptr);
        }
        ASSERT_TRUE(windowHasTheKeyboard());
        row.place();
        if (HasFatalFailure()) return;
        std::map<std::string, size_t> before;
        for (const auto& [call, count] : row.calls) before[call] = sent(call);

        Openings openings(navigator());
        ReturnPresses presses;
        ASSERT_TRUE(kavro::test::xdotool({QStringLiteral("keydown"), QStringLiteral("Return")}));
        kavro::test::spinFor(kHold);  // the hold itself
        // A file panel opens once the key is up: one of the desktop's own
        // would take the repeats beyond the application's reach.
        EXPECT_FALSE(openings.names.contains(QStringLiteral("openPanel"))) << "a file panel opened during the hold";
        ASSERT_TRUE(kavro::test::xdotool({QStringLiteral("keyup"), QStringLiteral("Return")}));
        EXPECT_TRUE(waitUntil([] { return !HeldKeys::instance()->actionKeyHeld(); }));
        row.settle();

        EXPECT_GE(presses.seen, 10) << "the server repeated the held key";
        std::cout << row.where << ": " << presses.seen << " presses of Return, " << presses.markedAsRepeats
                  << " of them marked as repeats by Qt\n";
        for (const auto& [call, count] : row.calls) EXPECT_EQ(sent(call) - before[call], count) << call;
        EXPECT_EQ(openings.names, row.opens);

        standin.control("faults/clear", nlohmann::json::object());
        navigator()->popToFirst();
        ASSERT_TRUE(waitUntil([&] { return navigator()->depth() == 0 && !screen->state()._loading; }));
    }
}

// A held Space on a button that swaps a form into the share dialog in place
// opens the form once and types nothing into its Name field: the keyboard
// moved under the hold, which then reaches nothing. Beside busy loops the
// server's repeats often arrive unmarked, the first of them clicking the
// button before the key is up. A name typed afterwards is the field's text.
TEST_F(HeldKeysOnXTest, SpaceHeldOnAFormsButtonTypesNothingIntoTheForm) {
    if (!kavro::test::xServerRunning()) GTEST_SKIP() << "needs Xvfb and xdotool";
    UploaderWorkspaceScreen* screen = signInAnew("demo-professional");
    ASSERT_NE(screen, nullptr);
    struct Row {
        const char* opener;
        int sharingLimit;  // Hartley Wedding has one recipient: 1 makes its sharing full
    };
    for (const Row& row : {Row{"newRecipientButton", 10}, Row{"addContactButton", 1}}) {
        SCOPED_TRACE(row.opener);
        standin.control("connections/sharing-limit", {{"uid", "demo-professional"}, {"limit", row.sharingLimit}});
        ASSERT_TRUE(windowHasTheKeyboard());
        toProjects(screen);
        for (const UploaderProject& p : screen->state()._workspace->projects)
            if (p.name == QStringLiteral("Hartley Wedding")) kavro::test::runTask(screen->_selectProject(p));
        waitFor(QStringLiteral("collectionHeader"));
        click(QStringLiteral("manageSharingButton"));
        Route* sharing = waitForTop(QStringLiteral("collectionSharingDialog"));
        ASSERT_NE(sharing, nullptr);
        ASSERT_TRUE(waitUntil([&] { return !sharing->isBusy(); }));
        focusOn(QString::fromLatin1(row.opener));

        ASSERT_TRUE(kavro::test::xdotool({QStringLiteral("keydown"), QStringLiteral("space")}));
        kavro::test::spinFor(kHold);
        ASSERT_TRUE(kavro::test::xdotool({QStringLiteral("keyup"), QStringLiteral("space")}));
        EXPECT_TRUE(waitUntil([] { return !HeldKeys::instance()->actionKeyHeld(); }));
        auto* name = waitFor<QLineEdit>(QStringLiteral("nameField"));
        ASSERT_NE(name, nullptr);
        EXPECT_TRUE(waitUntil([&] { return name->hasFocus(); })) << "on " << focusedName().toStdString();
        EXPECT_EQ(name->text().toStdString(), "") << "typed into the form the hold opened";

        ASSERT_TRUE(kavro::test::xdotool({QStringLiteral("type"), QStringLiteral("Noor")}));
        EXPECT_TRUE(waitUntil([&] { return name->text() == QStringLiteral("Noor"); })) << name->text().toStdString();
        navigator()->popToFirst();
        ASSERT_TRUE(waitUntil([&] { return navigator()->depth() == 0 && !screen->state()._loading; }));
    }
}
