// Lists of rows from the keyboard alone, as a user without a mouse goes
// through them: the share dialog from opening to shared, the pool's cards
// and the collection browser's tiles. Keys go to whatever has the focus.
#include <QApplication>
#include <QLineEdit>

#include "kavro_uploader/ui/browser/client_project_browser_screen.h"
#include "kavro_uploader/ui/sharing/choice_list.h"
#include "kavro_uploader/ui/sharing/connection_list.h"
#include "kavro_uploader/ui/sharing/connections_screen.h"
#include "kavro_uploader/ui/tests/browser_fixture.h"
#include "workspace_fixture.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::focusedName;
using kavro::test::runTask;

namespace {

// A key where the platform delivers it: the focused control, else `window`.
void press(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    QTest::keyClick(target ? target : window, key, modifiers);
}

// Presses Tab until `name` has the keyboard; every stop on the way lies in
// `area`. Whether it got there.
bool tabTo(QWidget* window, QWidget* area, const QString& name) {
    for (int i = 0; i < 20; ++i) {
        if (focusedName() == name) return true;
        press(window, Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (!now || !area->isAncestorOf(now)) {
            ADD_FAILURE() << "Tab left for " << focusedName().toStdString();
            return false;
        }
    }
    return false;
}

class KeyboardListsTest : public kavro::test::WorkspaceFixture {
protected:
    Navigator* navigator() { return app->navigator(); }
    Route* waitForTop(const QString& name) {
        if (!waitUntil([&] { return navigator()->top() && navigator()->top()->objectName() == name; })) return nullptr;
        return navigator()->top();
    }
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { press(app.get(), k, modifiers); }
};

bool selectedAt(ChoiceListView* list, int row) {
    return list->model()->index(row, 0).data(ChoiceListModel::SelectedRole).toBool();
}

}  // namespace

TEST_F(KeyboardListsTest, TheShareDialogFromOpeningToSharedWithKeysAlone) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    // Two more people in the pool whose names start like Sam's.
    runTask(screen->backend()->createClient(QStringLiteral("Samir Khan"), QStringLiteral("samir@example.test")));
    runTask(screen->backend()->createClient(QStringLiteral("Sasha Grey"), QStringLiteral("sasha@example.test")));
    click(QStringLiteral("refreshButton"));
    ASSERT_TRUE(waitUntil([&] { return !screen->state()._loading && screen->state()._workspace->clients.size() >= 4; }));
    screen->showProjects();
    QApplication::setActiveWindow(app.get());
    QWidget* manage = waitFor(QStringLiteral("manageSharingButton"));
    ASSERT_NE(manage, nullptr);
    manage->setFocus(Qt::TabFocusReason);

    // Return on "Manage sharing": the dialog reads who has access, then
    // takes what the user types in its search field.
    key(Qt::Key_Return);
    Route* dialog = waitForTop(QStringLiteral("collectionSharingDialog"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !dialog->isBusy() && focusedName() == QStringLiteral("recipientSearch"); }))
        << focusedName().toStdString();
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("sa"));
    auto* list = dialog->findChild<ChoiceListView*>(QStringLiteral("recipientChoices"));
    ASSERT_NE(list, nullptr);
    QStringList offered;
    for (const auto& c : list->choiceModel()->choices()) offered << c.displayName;
    ASSERT_EQ(offered, (QStringList{"Sam Patel", "Samir Khan", "Sasha Grey"}));
    auto* share = dialog->findChild<QPushButton*>(QStringLiteral("shareButton"));
    EXPECT_FALSE(share->isEnabled());
    // Return from the field: "Share collection" is not ready, nothing happens.
    key(Qt::Key_Return);
    EXPECT_EQ(sent("assignCreatorProjectClient"), 0u);

    // Down into the list and through it; Up from its first row back to the field.
    key(Qt::Key_Down);
    EXPECT_TRUE(list->hasFocus());
    EXPECT_EQ(list->currentIndex().row(), 0);
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    EXPECT_EQ(list->currentIndex().row(), 2);
    key(Qt::Key_Up);
    key(Qt::Key_Up);
    key(Qt::Key_Up);
    EXPECT_EQ(focusedName(), QStringLiteral("recipientSearch"));
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    ASSERT_EQ(list->currentIndex().row(), 1);

    // Space chooses the row and lets it go again; Return chooses it.
    key(Qt::Key_Space);
    EXPECT_TRUE(selectedAt(list, 1));
    EXPECT_TRUE(share->isEnabled());
    key(Qt::Key_Space);
    EXPECT_FALSE(selectedAt(list, 1));
    EXPECT_FALSE(share->isEnabled());
    key(Qt::Key_Return);
    EXPECT_TRUE(selectedAt(list, 1));
    EXPECT_FALSE(dialog->isFinished()) << "Return on a row chooses it, it does not share yet";
    EXPECT_EQ(list->currentIndex().row(), 1) << "the keyboard keeps its row through the rebuild";

    // Tab to "Share collection" (past "Done"), and Return shares. Samir has
    // no account: the invitation shows, and Return is "Done".
    ASSERT_TRUE(tabTo(app.get(), dialog, QStringLiteral("shareButton")));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("invitationDoneButton"); }))
        << focusedName().toStdString();
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("collectionSharingDialogTitle"))->text(),
              QStringLiteral("Invitation ready"));
    EXPECT_EQ(sent("assignCreatorProjectClient"), 1u);
    key(Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] {
        return navigator()->depth() == 0 &&
               screen->state()._notice ==
                   QStringLiteral("Collection shared. A registration invitation email is queued for sending.");
    })) << screen->state()._notice.value_or(QString()).toStdString();
    EXPECT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("manageSharingButton"); }))
        << "back on its opener: " << focusedName().toStdString();
}

// A new contact from the keyboard: "New recipient" opens the form typing
// into its name, Return in a field adds the contact, and the keyboard lands
// on "Share collection" with the contact chosen; "Back" returns to the button
// that opened the form.
TEST_F(KeyboardListsTest, AddingAContactFromTheKeyboardLeadsOnToSharingIt) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    screen->showProjects();
    QApplication::setActiveWindow(app.get());
    waitFor(QStringLiteral("manageSharingButton"))->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    Route* dialog = waitForTop(QStringLiteral("collectionSharingDialog"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("recipientSearch"); }));

    ASSERT_TRUE(tabTo(app.get(), dialog, QStringLiteral("newRecipientButton")));
    key(Qt::Key_Return);
    EXPECT_EQ(focusedName(), QStringLiteral("nameField"));
    key(Qt::Key_Tab);
    EXPECT_EQ(focusedName(), QStringLiteral("emailField"));
    ASSERT_TRUE(tabTo(app.get(), dialog, QStringLiteral("backButton")));
    key(Qt::Key_Return);
    EXPECT_EQ(focusedName(), QStringLiteral("newRecipientButton"));

    key(Qt::Key_Return);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Noor Haddad"));
    key(Qt::Key_Tab);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("noor@example.test"));
    key(Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("shareButton"); })) << focusedName().toStdString();
    EXPECT_EQ(sent("createCreatorClient"), 1u);
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("invitationDoneButton"); }))
        << focusedName().toStdString();
    EXPECT_EQ(sent("assignCreatorProjectClient"), 1u);
}

TEST_F(KeyboardListsTest, ThePoolCardsAnswerTheKeyboardButtonByButton) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    click(QStringLiteral("recipientPoolCard"));
    auto* pool = qobject_cast<ConnectionsScreen*>(waitForTop(QStringLiteral("connectionsScreen")));
    ASSERT_NE(pool, nullptr);
    ConnectionListView* list = pool->list();
    ASSERT_TRUE(waitUntil([&] { return !pool->isLoading() && list->model()->rowCount() > 0; }));
    QApplication::setActiveWindow(app.get());
    waitFor(QStringLiteral("poolSearch"))->setFocus(Qt::TabFocusReason);

    key(Qt::Key_Down);
    ASSERT_TRUE(list->hasFocus());
    EXPECT_EQ(list->currentIndex().row(), 0);
    EXPECT_EQ(list->keyboardButton(), ConnectionDelegate::Button::Change);
    // Left to "Report account": Return opens the report; Escape closes it
    // and the keyboard is back on the card.
    key(Qt::Key_Left);
    EXPECT_EQ(list->keyboardButton(), ConnectionDelegate::Button::Report);
    key(Qt::Key_Return);
    ASSERT_NE(waitForTop(QStringLiteral("reportDialog")), nullptr);
    key(Qt::Key_Escape);
    ASSERT_NE(waitForTop(QStringLiteral("connectionsScreen")), nullptr);
    EXPECT_TRUE(waitUntil([&] { return list->hasFocus(); })) << focusedName().toStdString();
    // Right to "Block": Return opens the block dialog on its safe choice,
    // where Return cancels.
    key(Qt::Key_Right);
    key(Qt::Key_Return);
    Route* block = waitForTop(QStringLiteral("blockDialog"));
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("cancelButton"); }));
    key(Qt::Key_Return);
    ASSERT_NE(waitForTop(QStringLiteral("connectionsScreen")), nullptr);
    EXPECT_EQ(sent("setUserBlock"), 0u);
    EXPECT_EQ(sent("reportAbuse"), 0u);
}

namespace {

class KeyboardBrowserTest : public kavro::test::BrowserFixture {};

}  // namespace

TEST_F(KeyboardBrowserTest, TheTilesOpenFoldersAndFilesFromTheKeyboard) {
    const UploaderProject project = seedProject(
        "keys", "Dune Walk",
        Json::array({{{"id", "a"}, {"name", "dune_a.jpg"}, {"category", "raw_photos"}, {"text", "aaaa"}},
                     {{"id", "b"}, {"name", "dune_b.jpg"}, {"category", "raw_photos"}, {"text", "bbbb"}},
                     {{"id", "c"}, {"name", "edit_c.jpg"}, {"category", "signature_full"}, {"text", "cccc"}}}));
    auto* screen = push(new ClientProjectBrowserScreen(backend, project, QStringLiteral("Shared collections")));
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    QApplication::setActiveWindow(window.get());
    find(QStringLiteral("browser-search"))->setFocus(Qt::TabFocusReason);
    const auto key = [&](Qt::Key k) { press(window.get(), k); };
    const auto current = [&] { return screen->shownView()->currentIndex().data(BrowserItemsModel::KeyRole).toString(); };

    // Down from the search into the tiles, Right to the next, Return opens it.
    key(Qt::Key_Down);
    ASSERT_EQ(QApplication::focusWidget(), screen->shownView());
    EXPECT_EQ(current(), QStringLiteral("browser-folder-signature"));
    key(Qt::Key_Right);
    EXPECT_EQ(current(), QStringLiteral("browser-folder-raw"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return screen->currentFolder() == QStringLiteral("raw"); }));
    EXPECT_EQ(QApplication::focusWidget(), screen->shownView()) << focusedName().toStdString();
    // The folder opens on its first tile: Space, as Return, opens Photos at
    // once, and its first file is current in turn.
    EXPECT_EQ(current(), QStringLiteral("browser-folder-photos"));
    key(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return screen->currentFolder() == QStringLiteral("photos"); }));
    EXPECT_EQ(current(), QStringLiteral("browser-file-a"));
    // Then the second file's preview; Escape closes it.
    key(Qt::Key_Right);
    EXPECT_EQ(current(), QStringLiteral("browser-file-b"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return navigator->top() && navigator->top()->objectName() == "filePreviewDialog"; }));
    EXPECT_NE(find(QStringLiteral("file-preview-b")), nullptr);
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return navigator->top() == screen; }));
    EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == screen->shownView(); })) << focusedName().toStdString();
    // Up from the top row of tiles goes back to the search.
    key(Qt::Key_Up);
    EXPECT_EQ(focusedName(), QStringLiteral("browser-search"));
}
