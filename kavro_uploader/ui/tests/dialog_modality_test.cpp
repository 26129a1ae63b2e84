// While a dialog or the file preview is open, the keyboard stays in it, as
// in a modal window: Tab and Shift+Tab cycle among its own controls, nothing
// behind it takes a key or a click, Escape closes it, and focus comes back
// into it after a file panel; one with a text field opens typing into it.
// Return presses the focused button, or from a text field the dialog's
// primary action. Keys go to whatever has the focus, as a user's keys do.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QWindow>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/browser/project_file_preview_dialog.h"
#include "kavro_uploader/ui/browser/save_filename_dialog.h"
#include "kavro_uploader/ui/collections/invitation_dialog.h"
#include "kavro_uploader/ui/collections/raw_sharing_dialogs.h"
#include "kavro_uploader/ui/gates/optional_update_dialog.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/recipient/create_private_collection_dialog.h"
#include "kavro_uploader/ui/settings/question_dialog.h"
#include "kavro_uploader/ui/sharing/connection_list.h"
#include "kavro_uploader/ui/sharing/connections_screen.h"
#include "kavro_uploader/ui/sharing/sharing_dialog.h"
#include "kavro_uploader/ui/upload/acceptable_use_dialog.h"
#include "kavro_uploader/ui/upload/skipped_files_dialog.h"
#include "kavro_uploader/ui/workspace/choose_collection_dialog.h"
#include "testsupport/file_panel.h"
#include "workspace_fixture.h"

using namespace kavro;
using namespace kavro::ui;

namespace {

bool within(const QWidget* area, const QWidget* w) { return w && area && (w == area || area->isAncestorOf(w)); }

class DialogModalityTest : public kavro::test::WorkspaceFixture {
protected:
    DialogModalityTest() {
        // The preview's download reaches the object store over the stand-in's TLS.
        routeMediaToStandin();
    }
    ~DialogModalityTest() override { setOpenPanelHandler({}); }

    Navigator* navigator() { return app->navigator(); }
    static QWidget* focused() { return QApplication::focusWidget(); }

    // A key press and release where the platform delivers it: the focused
    // control, else the window.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = focused();
        QTest::keyClick(target ? target : app.get(), key, modifiers);
    }

    // A click where `w` shows, delivered through the window: whatever is on
    // top at that point takes it.
    void clickThroughWindowAt(QWidget* w) {
        const QPoint at = w->mapTo(app.get(), w->rect().center());
        QTest::mouseClick(app->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
        kavro::test::spinFor(std::chrono::milliseconds(20));
    }

    // Presses Tab (Shift+Tab when backwards) until focus comes round to the
    // control it reached first; every stop must lie inside `dialog`. The
    // stops, in order, or none when focus left the dialog.
    std::vector<QWidget*> tabRound(Route* dialog, bool forwards) {
        const Qt::KeyboardModifiers modifiers = forwards ? Qt::NoModifier : Qt::ShiftModifier;
        std::vector<QWidget*> stops;
        press(Qt::Key_Tab, modifiers);
        QWidget* first = focused();
        for (int i = 0; i < 60; ++i) {
            QWidget* now = focused();
            if (!within(dialog, now)) {
                ADD_FAILURE() << (forwards ? "Tab" : "Shift+Tab") << " went to " << kavro::test::widgetName(now).toStdString()
                              << " behind " << kavro::test::widgetName(dialog).toStdString();
                return {};
            }
            stops.push_back(now);
            press(Qt::Key_Tab, modifiers);
            if (focused() == first) return stops;
        }
        ADD_FAILURE() << "Tab never came round in " << kavro::test::widgetName(dialog).toStdString();
        return {};
    }

    // The window manager hands the window its activation back once a panel
    // over it closes (offscreen, nobody else does).
    void backFromThePanel() {
        ASSERT_TRUE(waitUntil([] { return !kavro::test::filePanelShown(); }));
        app->activateWindow();
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == app.get(); }));
    }

    // The dialog on top, once one shows.
    Route* waitForDialog() {
        if (!waitUntil([&] {
                Route* top = navigator()->top();
                return top && top->kind() == Route::Kind::Dialog && top->isVisible();
            }))
            return nullptr;
        return navigator()->top();
    }

    void closeEverything() {
        navigator()->popToFirst();
        ASSERT_TRUE(waitUntil([&] { return navigator()->depth() == 0; }));
        kavro::test::spinFor(std::chrono::milliseconds(20));
    }

    // Pushes `dialog` over what is shown, as the screens push theirs.
    void push(Route* dialog) { pending_.push_back(std::make_unique<QCoro::Task<QVariant>>(navigator()->push(dialog))); }
    // Asks a question over what is shown, as the sharing screens ask theirs.
    void ask(const QString& title, const QString& confirm, const QString& name, Confirming kind) {
        QWidget* context = navigator()->top() ? static_cast<QWidget*>(navigator()->top()) : navigator()->first();
        asked_.push_back(std::make_unique<QCoro::Task<bool>>(
            confirmAction(context, title, QStringLiteral("Sharing can resume."), confirm, name, kind)));
    }

    // The professional's collections page, unless something is open over it.
    void toProjects() {
        if (navigator()->depth() == 0 && screen_->state()._creatorView != _CreatorView::projects) screen_->showProjects();
        waitFor(QStringLiteral("collectionHeader"));
    }
    // The dialogs several tables open, each from the collections page.
    void openCreateCollection() {
        toProjects();
        click(QStringLiteral("newCollectionButton"));
    }
    void openEditCollection() {
        toProjects();
        click(QStringLiteral("editCollectionButton"));
    }
    void openEditProfile() {
        toProjects();
        QTest::mouseClick(waitFor(QStringLiteral("avatarButton")), Qt::LeftButton);
    }
    // The recipient pool, once its list has loaded.
    ConnectionsScreen* openPool() {
        screen_->showHome();
        click(QStringLiteral("recipientPoolCard"));
        auto* pool = waitFor<ConnectionsScreen>(QStringLiteral("connectionsScreen"));
        if (!pool || !waitUntil([pool] { return pool->list()->model()->rowCount() > 0 && !pool->list()->isBusy(); }))
            return nullptr;
        return pool;
    }
    // A button of the pool's first row.
    void pressRowButton(ConnectionDelegate::Button button) {
        ConnectionsScreen* pool = openPool();
        ASSERT_NE(pool, nullptr);
        ConnectionListView* list = pool->list();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->buttonRect(0, button).center());
    }

    // A control that shows behind the open dialogs, clear of them: Home,
    // else (on Home itself) "Sign out", else (on a page over the workspace)
    // the page's back button.
    QAbstractButton* controlBehind(const Route* dialog) {
        for (const char* name : {"homeButton", "workspaceSignOutButton", "backButton", "fileManagerBackButton"}) {
            for (auto* button : app->findChildren<QAbstractButton*>(QString::fromLatin1(name))) {
                bool inDialog = false;
                for (QWidget* w = button; w && !inDialog; w = w->parentWidget())
                    if (auto* route = qobject_cast<Route*>(w)) inDialog = route->kind() == Route::Kind::Dialog;
                const QRect shown(button->mapTo(app.get(), QPoint(0, 0)), button->size());
                const QRect covered(dialog->mapTo(app.get(), QPoint(0, 0)), dialog->size());
                if (!inDialog && button->isVisible() && button->isEnabled() && !covered.contains(shown.center()))
                    return button;
            }
        }
        return nullptr;
    }

    UploaderWorkspaceScreen* screen_ = nullptr;
    std::vector<std::unique_ptr<QCoro::Task<QVariant>>> pending_;
    std::vector<std::unique_ptr<QCoro::Task<bool>>> asked_;
};

struct DialogRow {
    const char* name;
    const char* dialog;  // its object name
    std::function<void()> open;
    const char* opensOn;  // the control that has the keyboard once it is ready (a name's start)
    const char* primary;  // what Return presses from a text field, or none
    const char* sentOnce = nullptr;  // a call that Return at the opening sends exactly once
    // Sets the open dialog to work on a call the stand-in holds as "busy":
    // Escape must leave it open until the call has ended.
    std::function<void()> busyWith = nullptr;
};

}  // namespace

TEST_F(DialogModalityTest, EveryDialogKeepsTheKeyboardAndTheClicksUntilItCloses) {
    UploaderWorkspaceScreen* screen = screen_ = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    // Return where the preview opens presses its "Download": its folder
    // chooser answers as cancelled at once (the real one is driven below and
    // in file_preview_test.cpp).
    setOpenPanelHandler([](QWidget*, OpenPanelRequest) -> QCoro::Task<QStringList> { co_return QStringList{}; });
    UploaderProject project;
    project.id = QStringLiteral("p1");
    project.name = QStringLiteral("Harbour Lights");
    ProjectClientAssignment invitation;
    invitation.code = QStringLiteral("KH-2048");
    invitation.url = QStringLiteral("https://kavrohaven.com/join/KH-2048");
    DesktopVersionPolicy policy;
    policy.latestVersion = QStringLiteral("9.0.0");

    const std::vector<DialogRow> rows = {
        {"Create collection", "projectDetailsDialog", [&] { openCreateCollection(); }, "projectNameField",
         "projectDetailsSave"},
        {"Edit collection", "projectDetailsDialog", [&] { openEditCollection(); }, "projectNameField",
         "projectDetailsSave", "updateCreatorProjectDetails"},
        {"Shoot date over Create collection", "shootDatePicker",
         [&] {
             openCreateCollection();
             click(QStringLiteral("projectShootDateButton"));
             waitFor(QStringLiteral("shootDatePicker"));
         },
         "qt_calendar_calendarview", nullptr},
        {"RAW sharing question", "rawSharingWarning",
         [&] {
             toProjects();
             EXPECT_TRUE(kavro::test::clickWhenLaidOut(waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"))));
         },
         "rawSharingKeepDisabled", "rawSharingUnderstand"},
        {"RAW sharing final confirmation", "rawSharingFinal",
         [&] {
             toProjects();
             EXPECT_TRUE(kavro::test::clickWhenLaidOut(waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"))));
             click(QStringLiteral("rawSharingUnderstand"));
             waitFor(QStringLiteral("rawSharingFinal"));
         },
         "rawSharingEnable", "rawSharingEnable", "updateCreatorProjectRawSharing"},
        {"Collection sharing", "collectionSharingDialog",
         [&] {
             toProjects();
             click(QStringLiteral("manageSharingButton"));
         },
         "recipientSearch", "shareButton"},
        {"Sign out", "signOutDialog",
         [&] {
             toProjects();
             click(QStringLiteral("workspaceSignOutButton"));
         },
         "signOutCancelButton", "signOutConfirmButton"},
        {"Edit profile", "profileDialog", [&] { openEditProfile(); }, "displayNameField", "saveProfileButton", nullptr,
         [&] {
             standin.control("faults", {{"path", "/functions/saveCreatorProfilePhoto"},
                                        {"status", 400},
                                        {"body", R"({"error":{"message":"Try again.","status":"FAILED_PRECONDITION"}})"},
                                        {"hold", "busy"}});
             waitFor<QLineEdit>(QStringLiteral("displayNameField"))->setText(QStringLiteral("Avery Stone"));
             click(QStringLiteral("saveProfileButton"));
         }},
        {"File preview", "filePreviewDialog",
         [&] {
             toProjects();
             click(QStringLiteral("uploadRowThumbnail"));
         },
         "previewDownload", "previewDownload"},
        {"Storage plans", "storagePlansDialog",
         [&] {
             screen->showHome();
             click(QStringLiteral("storageUpgradeButton"));
         },
         "storagePlansRefreshButton", "storagePlansRefreshButton"},
        {"Add recipient over the pool", "addRecipientDialog",
         [&] {
             openPool();
             click(QStringLiteral("addRecipientButton"));
         },
         "nameField", "addButton"},
        {"Report over the pool", "reportDialog", [&] { pressRowButton(ConnectionDelegate::Button::Report); },
         "reportDescription", "sendReportButton"},
        {"Block over the pool", "blockDialog", [&] { pressRowButton(ConnectionDelegate::Button::Change); },
         "cancelButton", nullptr},
        {"Block without saving", "confirmBlockDialog",
         [&] {
             pressRowButton(ConnectionDelegate::Button::Change);
             Route* block = waitForDialog();
             ASSERT_NE(block, nullptr);
             ASSERT_TRUE(waitUntil([&] { return !block->isBusy(); }));
             click(QStringLiteral("blockWithoutSavingButton"));
             ASSERT_TRUE(waitUntil([&] { return navigator()->top() && navigator()->top() != block; }));
         },
         "cancelButton", "confirmButton"},
        {"Move to Trash over the file manager", "confirmDialog",
         [&] {
             toProjects();
             click(QStringLiteral("manageFilesButton"));
             click(QStringLiteral("moveToTrashButton"));
         },
         "confirmCancelButton", "confirmButton"},
        // Dialogs that need a run of work to show, pushed as their screens push them.
        {"Before you upload", "acceptableUseDialog",
         [&] { push(new AcceptableUseDialog(QStringLiteral("https://kavrohaven.com"))); }, "acceptableUseAgreeButton",
         "acceptableUseAgreeButton"},
        {"Skipped files", "skippedFilesDialog",
         [&] { push(new SkippedFilesDialog(SkippedFiles{2, {}, {QStringLiteral("a:b.jpg: Rename this file.")}})); },
         "skippedFilesContinueButton", "skippedFilesContinueButton"},
        {"Invitation", "invitationDialog", [&] { push(new InvitationDialog(std::nullopt, invitation)); },
         "invitationDone", "invitationDone"},
        {"Optional update", "optionalUpdateDialog", [&] { push(new OptionalUpdateDialog(policy)); },
         "optionalUpdateButton", "optionalUpdateButton"},
        {"Save As", "saveFilenameDialog",
         [&] { push(new _SaveFilenameDialog(QStringLiteral("Rename this file."), QStringLiteral(".jpg"))); },
         "saveAsField", "saveAsSave"},
        {"Replace existing file", "confirmDialog",
         [&] {
             push(new QuestionDialog(QuestionRequest{QStringLiteral("Replace existing file?"),
                                                     QStringLiteral("photo.jpg already exists in this folder."), {}, {},
                                                     {}, QStringLiteral("Replace")}));
         },
         "confirmCancelButton", "confirmButton"},
        {"Remove recipient", "removeRecipientDialog",
         [&] {
             ask(QStringLiteral("Remove recipient?"), QStringLiteral("Remove"), QStringLiteral("removeRecipientDialog"),
                 Confirming::Destructive);
         },
         "cancelButton", "confirmButton"},
        {"Unblock", "unblockDialog",
         [&] {
             ask(QStringLiteral("Unblock Ana?"), QStringLiteral("Unblock"), QStringLiteral("unblockDialog"),
                 Confirming::Harmless);
         },
         "confirmButton", "confirmButton"},
        {"Delete saved copy", "deletePersonalDialog",
         [&] { startDetached(screen->_deletePersonalProject(project), QStringLiteral("Delete saved copy")); },
         "keepCollectionButton", "confirmDeleteButton"},
        {"Disable RAW sharing", "rawSharingDisableDialog",
         [&] { push(new RawSharingQuestion(RawSharingQuestion::Kind::Disable)); }, "rawSharingDisableCancel",
         "rawSharingDisableConfirm"},
        {"Choose collection", "chooseCollectionDialog", [&] { push(new ChooseCollectionDialog({project.name, project.name})); },
         "chooseCollectionList", nullptr},
        {"Create private collection", "createPrivateCollectionDialog",
         [&] { push(new CreatePrivateCollectionDialog); }, "createCollectionName", "createCollectionCreate"},
    };

    const auto openRow = [&](const DialogRow& row) -> Route* {
        row.open();
        Route* dialog = waitForDialog();
        if (!dialog) return nullptr;
        EXPECT_EQ(kavro::test::widgetName(dialog), QString::fromLatin1(row.dialog));
        // One that reads what it shows first holds off Escape meanwhile.
        EXPECT_TRUE(waitUntil([&] { return !dialog->isBusy(); }));
        EXPECT_TRUE(waitUntil([&] { return within(dialog, focused()) && kavro::test::widgetName(focused()).startsWith(QString::fromLatin1(row.opensOn)); }))
            << "opened on " << kavro::test::widgetName(focused()).toStdString();
        EXPECT_EQ(kavro::test::widgetName(dialog->primaryAction()), QString::fromLatin1(row.primary ? row.primary : "(nothing)"));
        return dialog;
    };

    for (size_t index = 0; index < rows.size(); ++index) {
        const DialogRow& row = rows[index];
        SCOPED_TRACE(row.name);
        Route* dialog = openRow(row);
        ASSERT_NE(dialog, nullptr);
        QPointer<Route> open = dialog;

        // Round and round inside, both ways, over the same controls.
        const std::vector<QWidget*> forwards = tabRound(dialog, true);
        std::vector<QWidget*> backwards = tabRound(dialog, false);
        EXPECT_FALSE(forwards.empty());
        std::reverse(backwards.begin(), backwards.end());
        EXPECT_EQ(std::set<QWidget*>(forwards.begin(), forwards.end()),
                  std::set<QWidget*>(backwards.begin(), backwards.end()));

        // A click where a control behind shows lands on the barrier, not on
        // that control; it closes only a dialog that a click outside may close.
        QAbstractButton* behind = controlBehind(dialog);
        ASSERT_NE(behind, nullptr) << "nothing clear of the dialog to click";
        SCOPED_TRACE(kavro::test::widgetName(behind).toStdString());
        int clicked = 0;
        const QMetaObject::Connection counting = QObject::connect(behind, &QAbstractButton::clicked, [&] { ++clicked; });
        const auto view = screen->state()._creatorView;
        const int depth = navigator()->depth();
        const bool dismissible = dialog->isDismissible();
        clickThroughWindowAt(behind);
        QObject::disconnect(counting);
        EXPECT_EQ(clicked, 0);
        EXPECT_EQ(screen->state()._creatorView, view);
        EXPECT_EQ(open && !open->isFinished(), !dismissible);
        if (!open || open->isFinished()) {
            EXPECT_EQ(navigator()->depth(), depth - 1) << "only the dialog on top closed";
            closeEverything();
            ASSERT_TRUE(waitUntil([&] { return !screen->state()._loading; }));
            dialog = openRow(row);
            ASSERT_NE(dialog, nullptr);
            open = dialog;
        }

        // Escape goes to the dialog and cancels it, unless it is at work.
        // Focus then goes back to what lies below.
        if (row.busyWith) {
            row.busyWith();
            ASSERT_TRUE(waitUntil([&] { return dialog->isBusy(); }));
            press(Qt::Key_Escape);
            EXPECT_TRUE(open && !open->isFinished()) << "Escape closed it at work";
            standin.control("faults/release", {{"hold", "busy"}});
            ASSERT_TRUE(waitUntil([&] { return !open || !open->isBusy(); }));
        }
        press(Qt::Key_Escape);
        EXPECT_TRUE(waitUntil([&] { return !open || open->isFinished(); }));
        if (Route* below = navigator()->top(); below && below->kind() == Route::Kind::Dialog) {
            EXPECT_TRUE(waitUntil([&] { return within(below, focused()); })) << kavro::test::widgetName(focused()).toStdString();
        }
        closeEverything();
        ASSERT_TRUE(waitUntil([&] { return !screen->state()._loading; }));

        // Return (keypad Enter every other row) where the dialog opened: the
        // focused button, once; from a one-line text field the primary
        // action, once, when it is enabled; anything else keeps it.
        dialog = openRow(row);
        ASSERT_NE(dialog, nullptr);
        std::map<std::string, int> clicks;
        std::vector<QMetaObject::Connection> buttonsCounted;
        for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>())
            buttonsCounted.push_back(QObject::connect(b, &QAbstractButton::clicked,
                                                      [&clicks, b] { ++clicks[kavro::test::widgetName(b).toStdString()]; }));
        QWidget* at = focused();
        std::map<std::string, int> expected;
        if (qobject_cast<QAbstractButton*>(at)) {
            expected[kavro::test::widgetName(at).toStdString()] = 1;
        } else if (qobject_cast<QLineEdit*>(at) && dialog->primaryAction() && dialog->primaryAction()->isEnabled()) {
            expected[kavro::test::widgetName(dialog->primaryAction()).toStdString()] = 1;
        }
        const size_t sentBefore = row.sentOnce ? sent(row.sentOnce) : 0;
        if (index % 2 == 0) press(Qt::Key_Return);
        else press(Qt::Key_Enter, Qt::KeypadModifier);
        EXPECT_EQ(clicks, expected) << "at " << kavro::test::widgetName(at).toStdString();
        if (row.sentOnce) {
            EXPECT_TRUE(waitUntil([&] { return sent(row.sentOnce) > sentBefore; }));
            kavro::test::spinFor(std::chrono::milliseconds(100));
            EXPECT_EQ(sent(row.sentOnce), sentBefore + 1);
        }
        for (const auto& c : buttonsCounted) QObject::disconnect(c);
        closeEverything();
        ASSERT_TRUE(waitUntil([&] { return !screen->state()._loading; }));
    }
}

// A dialog with a text field opens with the keyboard in its first one:
// what the user types at once, as key presses to whatever has the focus,
// lands there.
TEST_F(DialogModalityTest, EveryDialogWithATextFieldOpensTypingIntoItsFirstField) {
    UploaderWorkspaceScreen* screen = screen_ = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    struct FieldRow {
        const char* name;
        const char* field;  // the first text field's object name
        std::function<void()> open;
    };
    const std::vector<FieldRow> rows = {
        {"Create collection", "projectNameField", [&] { openCreateCollection(); }},
        {"Edit collection", "projectNameField", [&] { openEditCollection(); }},
        {"Edit profile", "displayNameField", [&] { openEditProfile(); }},
        {"Add recipient over the pool", "nameField",
         [&] {
             openPool();
             click(QStringLiteral("addRecipientButton"));
         }},
        {"New recipient in the collection sharing dialog", "nameField",
         [&] {
             toProjects();
             click(QStringLiteral("manageSharingButton"));
             Route* sharing = waitForDialog();
             ASSERT_NE(sharing, nullptr);
             ASSERT_TRUE(waitUntil([&] { return !sharing->isBusy(); }));
             for (QAbstractButton* add : sharing->findChildren<QAbstractButton*>())
                 if ((add->objectName() == QStringLiteral("newRecipientButton") ||
                      add->objectName() == QStringLiteral("addContactButton")) && add->isVisible()) {
                     EXPECT_TRUE(kavro::test::clickWhenLaidOut(add));
                     return;
                 }
             ADD_FAILURE() << "no way to add a contact";
         }},
        {"Report over the pool", "reportDescription", [&] { pressRowButton(ConnectionDelegate::Button::Report); }},
        {"Save As", "saveAsField",
         [&] { push(new _SaveFilenameDialog(QStringLiteral("Rename this file."), QStringLiteral(".jpg"))); }},
        {"Create private collection", "createCollectionName", [&] { push(new CreatePrivateCollectionDialog); }},
    };
    const QString typed = QStringLiteral("Ana Ruiz");
    for (const FieldRow& row : rows) {
        SCOPED_TRACE(row.name);
        row.open();
        Route* dialog = waitForDialog();
        ASSERT_NE(dialog, nullptr);
        QWidget* field = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            for (QWidget* w : dialog->findChildren<QWidget*>(QString::fromLatin1(row.field)))
                if (w->isVisible() && w->isEnabled()) field = w;
            return field != nullptr;
        }));
        kavro::test::spinFor(std::chrono::milliseconds(50));  // whatever the opening does after it shows
        const auto textOf = [](QWidget* w) {
            if (auto* line = qobject_cast<QLineEdit*>(w)) return line->text();
            if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) return plain->toPlainText();
            return QString();
        };
        const QString before = textOf(field);
        EXPECT_EQ(focused(), field) << kavro::test::widgetName(focused()).toStdString();
        QTest::keyClicks(focused() ? focused() : app.get(), typed);
        EXPECT_EQ(textOf(field), before + typed);
        closeEverything();
        ASSERT_TRUE(waitUntil([&] { return !screen->state()._loading; }));
    }
}

TEST_F(DialogModalityTest, TabPastTheLastButtonAndSpaceStayInTheDialog) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    screen->showProjects();
    waitFor(QStringLiteral("collectionHeader"));
    QWidget* home = waitFor(QStringLiteral("homeButton"));
    ASSERT_NE(home, nullptr);

    for (const char* last : {"projectDetailsSave", "rawSharingUnderstand"}) {
        SCOPED_TRACE(last);
        if (QString::fromLatin1(last) == QStringLiteral("projectDetailsSave")) {
            click(QStringLiteral("newCollectionButton"));
        } else {
            ASSERT_TRUE(kavro::test::clickWhenLaidOut(waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"))));
        }
        Route* dialog = waitForDialog();
        ASSERT_NE(dialog, nullptr);
        QPointer<Route> open = dialog;
        ASSERT_TRUE(waitUntil([&] { return within(dialog, focused()); }));
        // Tab to the last button, then once more: round to the first control.
        for (int i = 0; i < 30 && kavro::test::widgetName(focused()) != QString::fromLatin1(last); ++i) press(Qt::Key_Tab);
        ASSERT_EQ(kavro::test::widgetName(focused()), QString::fromLatin1(last));
        press(Qt::Key_Tab);
        EXPECT_TRUE(within(dialog, focused())) << kavro::test::widgetName(focused()).toStdString();
        EXPECT_NE(focused(), home);
        press(Qt::Key_Space);
        EXPECT_EQ(screen->state()._creatorView, _CreatorView::projects) << "the page behind stayed";
        EXPECT_FALSE(home->hasFocus());
        closeEverything();
    }
    EXPECT_EQ(sent("updateCreatorProjectRawSharing"), 0u);
    EXPECT_EQ(sent("createCreatorProject"), 0u);
}

TEST_F(DialogModalityTest, FocusComesBackIntoTheDialogAfterAFilePanel) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    screen->showProjects();
    waitFor(QStringLiteral("collectionHeader"));
    setOpenPanelHandler({});
    QTemporaryDir folder;

    // The preview: "Download" pressed from the keyboard, a folder chosen in
    // the real panel; the keyboard is back in the preview, and Escape closes it.
    click(QStringLiteral("uploadRowThumbnail"));
    auto* preview = qobject_cast<FilePreviewRoute*>(waitForDialog());
    ASSERT_NE(preview, nullptr);
    QPointer<FilePreviewRoute> open = preview;
    auto* download = waitFor<QPushButton>(QStringLiteral("previewDownload"));
    ASSERT_NE(download, nullptr);
    download->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    QFileDialog* panel = kavro::test::waitForFilePanel();
    ASSERT_NE(panel, nullptr);
    // The panel has the keyboard; meanwhile the window loses track of the
    // control it would give the keyboard back to (as when a rebuild replaces
    // that control). Coming back, Qt hands the keyboard to the window's first
    // control, which lies behind the dialog: only the watcher brings it in.
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == panel; }));
    EXPECT_TRUE(within(preview, app->focusWidget())) << kavro::test::widgetName(app->focusWidget()).toStdString();
    if (QWidget* kept = app->focusWidget()) kept->clearFocus();
    ASSERT_EQ(app->focusWidget(), nullptr);
    ASSERT_TRUE(kavro::test::chooseInFilePanel(panel, {folder.path()}));
    ASSERT_TRUE(waitUntil([&] { return !preview->isBusy(); }));
    std::vector<QPointer<QWidget>> landed;
    const QMetaObject::Connection watching = QObject::connect(
        qApp, &QApplication::focusChanged, [&](QWidget*, QWidget* now) { landed.emplace_back(now); });
    backFromThePanel();
    QObject::disconnect(watching);
    EXPECT_TRUE(std::any_of(landed.begin(), landed.end(), [&](const QPointer<QWidget>& w) { return w && !within(preview, w); }))
        << "Qt put the keyboard behind the dialog first";
    EXPECT_FALSE(QDir(folder.path()).entryList(QDir::Files).isEmpty())
        << "downloaded: " << text(QStringLiteral("previewError")).toStdString()
        << text(QStringLiteral("previewStatus")).toStdString();
    EXPECT_TRUE(waitUntil([&] { return within(preview, focused()); })) << kavro::test::widgetName(focused()).toStdString();
    EXPECT_FALSE(tabRound(preview, true).empty());
    press(Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !open || open->isFinished(); }));
    EXPECT_EQ(kavro::test::widgetName(focused()), QStringLiteral("uploadRowThumbnail")) << "back to its opener";

    // The profile dialog: its photo panel cancelled.
    QTest::mouseClick(waitFor(QStringLiteral("avatarButton")), Qt::LeftButton);
    Route* profile = waitForDialog();
    ASSERT_NE(profile, nullptr);
    click(QStringLiteral("choosePhotoButton"));
    panel = kavro::test::waitForFilePanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(kavro::test::cancelFilePanel(panel));
    backFromThePanel();
    EXPECT_TRUE(waitUntil([&] { return within(profile, focused()) && !profile->isBusy(); }))
        << kavro::test::widgetName(focused()).toStdString();
    EXPECT_FALSE(tabRound(profile, true).empty());
}
