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
