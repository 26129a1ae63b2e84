// Keyboard use: a dialog opens with focus on its first control, focus goes
// back to the control that opened a dialog once the dialog closes, and a
// control rebuilt under the focus keeps it.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "kavro_uploader/ui/navigator.h"

#include "workspace_fixture.h"

using namespace kavro;
using namespace kavro::ui;

namespace {

class KeyboardFocusTest : public kavro::test::WorkspaceFixture {
protected:
    // Gives `name` the keyboard focus as Tab would, and presses Space on it.
    void pressWithKeyboard(const QString& name) {
        QWidget* w = waitFor(name);
        ASSERT_NE(w, nullptr);
        QApplication::setActiveWindow(app.get());
        w->setFocus(Qt::TabFocusReason);
        QTest::keyClick(w, Qt::Key_Space);
    }
    QString focused() {
        QWidget* w = QApplication::focusWidget();
        return w ? w->objectName() : QStringLiteral("(none)");
    }
};

}  // namespace

TEST(DialogFocus, ADialogOpensWithFocusOnItsFirstControlNotOnAnIcon) {
    Navigator navigator;
    navigator.setFirst(new QWidget);
    navigator.resize(800, 600);
    navigator.show();
    QApplication::setActiveWindow(&navigator);
    auto* dialog = new Route(Route::Kind::Dialog);
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(new QLabel(QStringLiteral("!")));
    auto* first = new QPushButton(QStringLiteral("Keep disabled"));
    column->addWidget(first);
    column->addWidget(new QPushButton(QStringLiteral("I understand")));
    auto pushed = navigator.push(dialog);
    EXPECT_EQ(QApplication::focusWidget(), first);
    navigator.popToFirst();
    kavro::test::spinFor(std::chrono::milliseconds(5));
}

// Focus that ends up behind an open dialog goes back into it: after the
// dialog's focused control went away (a rebuild), and when the window comes
// back from another window while every control of the dialog is busy.
TEST(DialogFocus, FocusThatLandsBehindADialogGoesBackIntoIt) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* navigator = new Navigator;
    layout->addWidget(navigator);
    auto* first = new QWidget;
    auto* behind = new QPushButton(QStringLiteral("Home"), first);
    behind->setObjectName(QStringLiteral("behind"));
    navigator->setFirst(first);
    window.resize(800, 600);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* dialog = new Route(Route::Kind::Dialog);
    auto* column = new QVBoxLayout(dialog);
    auto* rebuilt = new QPushButton(QStringLiteral("Retry"));
    auto* save = new QPushButton(QStringLiteral("Save"));
    save->setObjectName(QStringLiteral("save"));
    column->addWidget(rebuilt);
    column->addWidget(save);
    auto pushed = navigator->push(dialog);
    ASSERT_EQ(QApplication::focusWidget(), rebuilt);
    const auto inDialog = [dialog] { return dialog->isAncestorOf(QApplication::focusWidget()) || dialog->hasFocus(); };

    // The focused control deleted: the keys still go to the dialog, and
    // Tab reaches its controls only.
    delete rebuilt;
    EXPECT_TRUE(inDialog());
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), save);

    // Every control busy while another window (a panel) has the keyboard;
    // back in this window, nothing behind the dialog takes them.
    save->setEnabled(false);
    QWidget panel;
    panel.show();
    QApplication::setActiveWindow(&panel);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
    panel.hide();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_FALSE(behind->hasFocus());
    EXPECT_TRUE(inDialog());
    save->setEnabled(true);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), save);
    navigator->popToFirst();
    kavro::test::spinFor(std::chrono::milliseconds(5));
}

TEST_F(KeyboardFocusTest, FocusReturnsToTheOpenerWhenADialogCloses) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    screen->showProjects();
    waitFor(QStringLiteral("collectionHeader"));

    // Dismissed with Escape.
    pressWithKeyboard(QStringLiteral("editCollectionButton"));
    waitFor(QStringLiteral("projectNameField"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return focused() == QStringLiteral("editCollectionButton"); })) << focused().toStdString();

    // Cancelled with its button.
    ASSERT_TRUE(waitUntil([&] { return !screen->state()._savingProject; }));
    pressWithKeyboard(QStringLiteral("editCollectionButton"));
    pressWithKeyboard(QStringLiteral("projectDetailsCancel"));
    EXPECT_TRUE(waitUntil([&] { return focused() == QStringLiteral("editCollectionButton"); })) << focused().toStdString();

    // Saved: the workspace reloads and rebuilds the header meanwhile.
    ASSERT_TRUE(waitUntil([&] { return !screen->state()._savingProject; }));
    pressWithKeyboard(QStringLiteral("editCollectionButton"));
    pressWithKeyboard(QStringLiteral("projectDetailsSave"));
    EXPECT_TRUE(waitUntil([&] { return focused() == QStringLiteral("editCollectionButton") && !screen->state()._loading; }))
        << focused().toStdString();

    // An app bar action.
    pressWithKeyboard(QStringLiteral("workspaceSignOutButton"));
    pressWithKeyboard(QStringLiteral("signOutCancelButton"));
    EXPECT_TRUE(waitUntil([&] { return focused() == QStringLiteral("workspaceSignOutButton"); })) << focused().toStdString();
}

TEST_F(KeyboardFocusTest, AControlRebuiltUnderTheFocusKeepsIt) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    screen->showProjects();
    waitFor(QStringLiteral("collectionHeader"));
    // Choosing an area rebuilds the collection's panel, the tab included.
    QPointer<QWidget> tab = waitFor(QStringLiteral("uploadAreaTab-rawFiles"));
    pressWithKeyboard(QStringLiteral("uploadAreaTab-rawFiles"));
    ASSERT_TRUE(waitUntil([&] { return screen->state()._projectArea == _ProjectArea::rawFiles; }));
    EXPECT_TRUE(waitUntil([&] { return focused() == QStringLiteral("uploadAreaTab-rawFiles"); })) << focused().toStdString();
}
