// Keyboard use: where a dialog opens the keyboard, what Return and Enter
// press, focus going back to the control that opened a dialog once the
// dialog closes, and a control rebuilt under the focus keeping it.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "kavro_uploader/ui/keyboard/focus_return.h"
#include "kavro_uploader/ui/keyboard/scroll_stops.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/upload/acceptable_use_dialog.h"
#include "kavro_uploader/ui/upload/selectable_tile.h"
#include "kavro_uploader/ui/workspace/choose_collection_dialog.h"
#include "kavro_uploader/ui/workspace/workspace_app_bar.h"

#include "key_frame.h"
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

namespace {

using kavro::test::add;
using kavro::test::focusedName;
using kavro::test::KeyFrame;

struct Tile : SelectableTile {
    void paintEvent(QPaintEvent*) override {}
};

// A key as the platform delivers it: to the focused control, else the window.
void key(QWidget* window, Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool autoRepeat = false) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
    QKeyEvent press(QEvent::KeyPress, k, modifiers, QString(), autoRepeat);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, k, modifiers, QString(), autoRepeat);
    if (QApplication::focusWidget()) QApplication::sendEvent(QApplication::focusWidget(), &release);
}

}  // namespace

// Return and keypad Enter press the focused button; from a text field, a
// closed drop-down or the dialog itself they press its primary action, once,
// and only while it shows and is enabled.
TEST(DialogFocus, EnterPressesTheFocusedButtonElseThePrimaryAction) {
    KeyFrame f;
    auto* dialog = new Route(Route::Kind::Dialog);
    new QVBoxLayout(dialog);
    auto* field = add(dialog, new QLineEdit, "field");
    auto* choice = add(dialog, new QComboBox, "choice");
    choice->addItems({QStringLiteral("One"), QStringLiteral("Two")});
    auto* check = add(dialog, new QCheckBox(QStringLiteral("Also")), "check");
    auto* tile = add(dialog, new Tile, "tile");
    tile->setFixedSize(40, 40);
    // A list whose rows open a dialog over this one; Qt's lists pass Return
    // on once they have acted on it.
    auto* list = add(dialog, new QListWidget, "list");
    list->addItems({QStringLiteral("Harbour Lights"), QStringLiteral("Dune Walk")});
    list->setCurrentRow(0);
    std::vector<QCoro::Task<QVariant>> opened;
    QObject::connect(list, &QListWidget::activated, [&] {
        auto* over = new Route(Route::Kind::Dialog);
        new QVBoxLayout(over);
        add(over, new QPushButton(QStringLiteral("Close")), "close");
        opened.push_back(f.navigator->push(over));
    });
    auto* cancel = add(dialog, new QPushButton(QStringLiteral("Cancel")), "cancel");
    auto* save = add(dialog, new QPushButton(QStringLiteral("Save")), "save");
    dialog->setPrimaryAction(save);
    std::map<std::string, int> clicks;
    for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>())
        QObject::connect(b, &QAbstractButton::clicked, [&clicks, b] { ++clicks[b->objectName().toStdString()]; });
    auto pushed = f.navigator->push(dialog);
    ASSERT_EQ(QApplication::focusWidget(), field) << "a dialog with a text field opens typing into it";

    struct Case {
        const char* what;
        QWidget* focus;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool autoRepeat;
        const char* pressed;  // the one button pressed once, or none
    };
    const std::vector<Case> cases = {
        {"Return in the field", field, Qt::Key_Return, Qt::NoModifier, false, "save"},
        {"keypad Enter in the field", field, Qt::Key_Enter, Qt::KeypadModifier, false, "save"},
        {"Ctrl+Return in the field", field, Qt::Key_Return, Qt::ControlModifier, false, nullptr},
        {"Return held down in the field", field, Qt::Key_Return, Qt::NoModifier, true, nullptr},
        {"Return on the closed drop-down", choice, Qt::Key_Return, Qt::NoModifier, false, "save"},
        {"Return on the dialog itself", dialog, Qt::Key_Return, Qt::NoModifier, false, "save"},
        {"Return on Cancel", cancel, Qt::Key_Return, Qt::NoModifier, false, "cancel"},
        {"keypad Enter on Cancel", cancel, Qt::Key_Enter, Qt::KeypadModifier, false, "cancel"},
        {"Return held down on Cancel", cancel, Qt::Key_Return, Qt::NoModifier, true, nullptr},
        {"Return on the check box", check, Qt::Key_Return, Qt::NoModifier, false, "check"},
        {"Return on a tile", tile, Qt::Key_Return, Qt::NoModifier, false, "tile"},
        // Last: the dialog it opens stays over this one until closed below.
        {"Return on a list row that opens a dialog over this one", list, Qt::Key_Return, Qt::NoModifier, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clicks.clear();
        c.focus->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), c.focus);
        key(&f.window, c.key, c.modifiers, c.autoRepeat);
        std::map<std::string, int> expected;
        if (c.pressed) expected[c.pressed] = 1;
        EXPECT_EQ(clicks, expected);
    }
    EXPECT_TRUE(check->isChecked()) << "Return on a check box ticks it, as Space does";
    ASSERT_EQ(opened.size(), 1u) << "the list's row opened its dialog";
    f.navigator->top()->finish();
    ASSERT_EQ(f.navigator->top(), dialog);

    // A tile locked during a run refuses Return as it refuses Space.
    clicks.clear();
    tile->setTapLocked(true);
    tile->setFocus(Qt::TabFocusReason);
    key(&f.window, Qt::Key_Return);
    EXPECT_TRUE(clicks.empty());

    // A primary action that is disabled or hidden is not pressed.
    field->setFocus(Qt::TabFocusReason);
    save->setEnabled(false);
    key(&f.window, Qt::Key_Return);
    save->setEnabled(true);
    save->hide();
    key(&f.window, Qt::Key_Return);
    EXPECT_TRUE(clicks.empty());
    EXPECT_FALSE(dialog->isFinished());
}

// The avatar takes keys as every other button: Return, keypad Enter and Space
// press it, once, and Return with a modifier or held down does not.
TEST(DialogFocus, TheAvatarTakesKeysAsEveryButtonDoes) {
    KeyFrame f;
    auto* bar = new QWidget;
    new QHBoxLayout(bar);
    auto* avatar = add(bar, new AvatarButton, "avatar");
    auto* refresh = add(bar, new QPushButton(QStringLiteral("Refresh")), "refresh");
    f.navigator->setFirst(bar);
    std::map<std::string, int> clicks;
    for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{avatar, refresh})
        QObject::connect(b, &QAbstractButton::clicked, [&clicks, b] { ++clicks[b->objectName().toStdString()]; });
    struct Case {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool autoRepeat;
        int presses;
    };
    const std::vector<Case> cases = {
        {"Return", Qt::Key_Return, Qt::NoModifier, false, 1},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, false, 1},
        {"Space", Qt::Key_Space, Qt::NoModifier, false, 1},
        {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, false, 0},
        {"Shift+Return", Qt::Key_Return, Qt::ShiftModifier, false, 0},
        {"Return held down", Qt::Key_Return, Qt::NoModifier, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (QWidget* button : {static_cast<QWidget*>(avatar), static_cast<QWidget*>(refresh)}) {
            clicks.clear();
            button->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(button->hasFocus());
            key(&f.window, c.key, c.modifiers, c.autoRepeat);
            EXPECT_EQ(clicks[button->objectName().toStdString()], c.presses) << button->objectName().toStdString();
        }
    }
}

// Enter on a list that chooses and closes its dialog presses nothing of the
// dialog below, even where that one has a primary action.
TEST(DialogFocus, EnterThatClosesADialogPressesNothingBelowIt) {
    KeyFrame f;
    auto* below = new Route(Route::Kind::Dialog);
    new QVBoxLayout(below);
    auto* save = add(below, new QPushButton(QStringLiteral("Save")), "save");
    below->setPrimaryAction(save);
    int saved = 0;
    QObject::connect(save, &QPushButton::clicked, [&saved] { ++saved; });
    auto belowPushed = f.navigator->push(below);
    auto* chooser = new ChooseCollectionDialog({QStringLiteral("Harbour Lights"), QStringLiteral("Dune Walk")});
    std::optional<int> chosen;
    QObject::connect(chooser, &Route::finished, [&chosen](const QVariant& v) { chosen = v.toInt(); });
    auto pushed = f.navigator->push(chooser);
    ASSERT_EQ(QApplication::focusWidget(), chooser->list());
    key(&f.window, Qt::Key_Down);
    key(&f.window, Qt::Key_Return);
    EXPECT_EQ(chosen, std::optional<int>(1));
    EXPECT_EQ(saved, 0);
    EXPECT_FALSE(below->isFinished());
}

// A dialog without a text field opens on its safe choice when it has one,
// else on its primary action; one that reads what it shows first opens on
// itself and, once ready, puts the keyboard where it would have opened,
// unless the user has put it elsewhere meanwhile.
TEST(DialogFocus, ADialogOpensOnItsSafeChoiceElseItsPrimaryActionOnceReady) {
    KeyFrame f;
    const auto makeDialog = [](bool safe) {
        auto* dialog = new Route(Route::Kind::Dialog);
        new QVBoxLayout(dialog);
        add(dialog, new QPushButton(QStringLiteral("Help")), "help");
        auto* cancel = add(dialog, new QPushButton(QStringLiteral("Cancel")), "cancel");
        auto* confirm = add(dialog, new QPushButton(QStringLiteral("Delete")), "confirm");
        dialog->setPrimaryAction(confirm);
        if (safe) dialog->setSafeAction(cancel);
        return dialog;
    };
    {
        auto pushed = f.navigator->push(makeDialog(true));
        EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("cancel"));
        f.navigator->popToFirst();
    }
    {
        auto pushed = f.navigator->push(makeDialog(false));
        EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("confirm"));
        f.navigator->popToFirst();
    }
    for (const bool userMoved : {false, true}) {
        SCOPED_TRACE(userMoved ? "the user moved meanwhile" : "untouched");
        auto* dialog = new Route(Route::Kind::Dialog);
        new QVBoxLayout(dialog);
        auto* retry = add(dialog, new QPushButton(QStringLiteral("Retry")), "retry");
        auto* search = add(dialog, new QLineEdit, "search");
        retry->hide();
        search->hide();
        dialog->setBusy(true);
        auto pushed = f.navigator->push(dialog);
        EXPECT_EQ(QApplication::focusWidget(), dialog) << "nothing to type into yet";
        retry->show();
        if (userMoved) retry->setFocus(Qt::TabFocusReason);
        search->show();
        dialog->setBusy(false);
        kavro::test::spinFor(std::chrono::milliseconds(5));
        QWidget* const expected = userMoved ? static_cast<QWidget*>(retry) : search;
        kavro::test::waitUntil([&] { return QApplication::focusWidget() == expected; });
        EXPECT_EQ(QApplication::focusWidget(), expected);
        f.navigator->popToFirst();
        kavro::test::spinFor(std::chrono::milliseconds(5));
    }
}

// A dialog's body that shows whole is no stop for Tab; one that has to
// scroll is, so that the keyboard can scroll it, also when a control of its
// own lies scrolled out of view. Tab and Shift+Tab both read the rule again
// as they are pressed.
TEST(DialogFocus, ABodyIsATabStopOnlyWhileItHasToScroll) {
    KeyFrame f;
    struct Row {
        bool small;
        bool backwards;
        bool controlBelow;  // a button at the body's end, out of view in a short window
    };
    for (const Row& row : {Row{false, false, false}, Row{true, false, false}, Row{true, true, false},
                           Row{false, false, true}, Row{true, false, true}}) {
        const bool small = row.small, backwards = row.backwards;
        SCOPED_TRACE(testing::Message() << (small ? "a short window, " : "a tall window, ")
                                        << (backwards ? "Shift+Tab" : "Tab")
                                        << (row.controlBelow ? ", a button below the text" : ""));
        f.window.resize(800, small ? 320 : 900);
        auto* dialog = new AcceptableUseDialog(QStringLiteral("https://kavrohaven.com"));
        auto* body = dialog->findChild<QScrollArea*>(QStringLiteral("acceptableUseDialogBody"));
        ASSERT_NE(body, nullptr);
        if (row.controlBelow) body->widget()->layout()->addWidget(new QPushButton(QStringLiteral("Below")));
        auto pushed = f.navigator->push(dialog);
        ASSERT_TRUE(kavro::test::waitUntil([&] { return (body->verticalScrollBar()->maximum() > 0) == small; }));
        bool reached = false;
        for (int i = 0; i < 6; ++i) {
            if (backwards) key(&f.window, Qt::Key_Backtab, Qt::ShiftModifier);
            else key(&f.window, Qt::Key_Tab);
            reached = reached || body->hasFocus();
        }
        EXPECT_EQ(reached, small);
        if (small) {
            ASSERT_TRUE(kavro::test::waitUntil([&] { return body->verticalScrollBar()->pageStep() > 0; }));  // laid out
            body->setFocus(Qt::TabFocusReason);
            key(&f.window, Qt::Key_PageDown);
            EXPECT_GT(body->verticalScrollBar()->value(), 0);
        }
        f.navigator->popToFirst();
        kavro::test::spinFor(std::chrono::milliseconds(5));
    }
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

namespace {

// Two cards of three buttons each ("a-1" to "c-2"), in a window of their own.
struct CardFrame : KeyFrame {
    QWidget* page = new QWidget;
    CardFrame() {
        new QVBoxLayout(page);
        for (int i = 1; i <= 2; ++i) addCard(i);
        navigator->setFirst(page);
        QApplication::setActiveWindow(&window);
    }
    QWidget* addCard(int i) {
        auto* card = new QWidget;
        card->setObjectName(QStringLiteral("card-%1").arg(i));
        markFocusScope(card);
        auto* row = new QHBoxLayout(card);
        for (const char* b : {"a", "b", "c"}) {
            auto* button = new QPushButton(QString::fromLatin1(b));
            button->setObjectName(QStringLiteral("%1-%2").arg(QString::fromLatin1(b)).arg(i));
            row->addWidget(button);
        }
        page->layout()->addWidget(card);
        return card;
    }
    QWidget* named(const QString& name) const { return page->findChild<QWidget*>(name); }
};

}  // namespace

// The keyboard's place after an action: a control that turns off under it
// (a button disabled while its action runs), is hidden, or is rebuilt keeps
// the keyboard in its own card, and has it back once it is on again; a
// dialog that closes while its opener is off does the same.
TEST(KeyboardPlace, AControlThatGoesOffKeepsTheKeyboardInItsCardAndHasItBack) {
    struct Case {
        const char* what;
        std::function<void(CardFrame&)> off;
        const char* whileOff;  // where the keyboard waits
        std::function<void(CardFrame&)> on;
        const char* after;
        const char* from = "c-1";  // the control that has the keyboard first
    };
    QPointer<QWidget> keep;
    std::unique_ptr<QCoro::Task<QVariant>> dialog;
    const std::vector<Case> cases = {
        {"turned off", [](CardFrame& f) { f.named("c-1")->setEnabled(false); }, "b-1",
         [](CardFrame& f) { f.named("c-1")->setEnabled(true); }, "c-1"},
        {"hidden", [](CardFrame& f) { f.named("c-1")->hide(); }, "b-1",
         [](CardFrame& f) { f.named("c-1")->show(); }, "c-1"},
        {"its card rebuilt",
         [](CardFrame& f) {
             f.named("card-1")->deleteLater();
             f.addCard(1);
         },
         nullptr, [](CardFrame&) {}, "c-1"},
        {"its card rebuilt with it off",
         [](CardFrame& f) {
             f.named("card-1")->deleteLater();
             f.addCard(1)->findChild<QWidget*>(QStringLiteral("c-1"))->setEnabled(false);
         },
         nullptr, [](CardFrame&) {}, "b-1"},
        {"a dialog opened by it closes while it is off",
         [&dialog](CardFrame& f) {
             auto* route = new Route(Route::Kind::Dialog);
             new QVBoxLayout(route);
             add(route, new QPushButton(QStringLiteral("OK")), "ok");
             dialog = std::make_unique<QCoro::Task<QVariant>>(f.navigator->push(route));
             f.named("c-1")->setEnabled(false);
             key(&f.window, Qt::Key_Escape);
         },
         "b-1", [](CardFrame& f) { f.named("c-1")->setEnabled(true); }, "c-1"},
        {"turned off while another window has the keys (a file panel)",
         [](CardFrame& f) {
             f.named("c-1")->setEnabled(false);
             QWidget panel;
             panel.show();
             panel.activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
             QTest::keyClick(&panel, Qt::Key_Escape);
             panel.close();
             // The window manager hands the window its activation back.
             ASSERT_TRUE(kavro::test::waitUntil([&] { return QApplication::activeWindow() != &panel; }));
             f.window.activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
         },
         "b-1", [](CardFrame& f) { f.named("c-1")->setEnabled(true); }, "c-1"},
        {"a control with neighbours on both sides turned off: the one after it waits",
         [](CardFrame& f) { f.named("b-1")->setEnabled(false); }, "c-1",
         [](CardFrame& f) { f.named("b-1")->setEnabled(true); }, "b-1", "b-1"},
        {"turned off, then the user moved on",
         [](CardFrame& f) {
             f.named("c-1")->setEnabled(false);
             key(&f.window, Qt::Key_Left);
         },
         "a-1", [](CardFrame& f) { f.named("c-1")->setEnabled(true); }, "a-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardFrame f;
        f.named(QString::fromLatin1(c.from))->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), f.named(QString::fromLatin1(c.from)));
        c.off(f);
        if (c.whileOff) {
            EXPECT_TRUE(kavro::test::waitUntil([&] { return focusedName() == QString::fromLatin1(c.whileOff); }))
                << focusedName().toStdString();
        }
        c.on(f);
        EXPECT_TRUE(kavro::test::waitUntil([&] {
            return focusedName() == QString::fromLatin1(c.after) && f.named("card-1") &&
                   f.named("card-1")->isAncestorOf(QApplication::focusWidget());
        })) << focusedName().toStdString();
    }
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

// A landing card that opened a page has the keyboard back once the page has
// closed and the workspace has reloaded and rebuilt the landing (after a
// save the reload shows the spinner in its place for a while).
TEST_F(KeyboardFocusTest, ALandingCardHasTheKeyboardBackAfterItsPageAndTheReload) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    struct Case {
        const char* card;
        const char* page;
        std::vector<const char*> pressed;  // with Return, in order
    };
    const std::vector<Case> cases = {
        {"watermarkCard", "watermarkScreen", {"positionCentre", "watermarkSaveButton"}},
        {"instagramCard", "instagramScreen", {"instagramWatermarkSwitch", "instagramSaveButton"}},
        {"recipientPoolCard", "connectionsScreen", {"backButton"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        const std::uint64_t generation = screen->state()._workspace.generation();
        QApplication::setActiveWindow(app.get());
        QWidget* card = waitFor(QString::fromLatin1(c.card));
        ASSERT_NE(card, nullptr);
        card->setFocus(Qt::TabFocusReason);
        QTest::keyClick(card, Qt::Key_Return);
        ASSERT_NE(waitFor(QString::fromLatin1(c.page)), nullptr);
        for (const char* name : c.pressed) {
            QWidget* control = waitFor(QString::fromLatin1(name));
            ASSERT_NE(control, nullptr);
            control->setFocus(Qt::TabFocusReason);
            QTest::keyClick(control, Qt::Key_Return);
        }
        ASSERT_TRUE(waitUntil([&] {
            return app->navigator()->depth() == 0 && screen->state()._workspace.generation() != generation &&
                   !screen->state()._loadToken;
        }));
        EXPECT_TRUE(waitUntil([&] { return focused() == QString::fromLatin1(c.card); })) << focused().toStdString();
    }
}

// Every screen and view opens with the keyboard on its first useful control,
// as a keyboard user walks through them: never on nothing, on a scroll area
// with nothing to scroll, or on the control of a screen that went before
// ("Sign out" once signed in again).
TEST_F(KeyboardFocusTest, EveryScreenOpensWithTheKeyboardOnItsFirstUsefulControl) {
    UploaderWorkspaceScreen* screen = signIn("demo-recipient");
    ASSERT_NE(screen, nullptr);
    QApplication::setActiveWindow(app.get());
    const auto press = [&](const QString& name) {
        QWidget* w = waitFor(name);
        ASSERT_NE(w, nullptr);
        w->setFocus(Qt::TabFocusReason);
        QTest::keyClick(w, Qt::Key_Return);
    };
    // There, and in view once laid out.
    const auto lands = [&](const QString& expected) {
        EXPECT_TRUE(waitUntil([&] {
            QWidget* focused = QApplication::focusWidget();
            return kavro::test::focusedName() == expected && shownWithin(focused, app.get());
        })) << "on " << kavro::test::focusedName().toStdString();
    };
    QString created;
    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<QString()> lands;  // the control that has the keyboard then
    };
    const auto named = [](const char* name) { return [name] { return QString::fromLatin1(name); }; };
    const std::vector<Step> steps = {
        {"the workspace, signed in", [] {}, named("storageUpgradeButton")},
        {"a recipient's first private collection",
         [&] {
             const auto before = screen->state()._workspace->personalProjects.size();
             press(QStringLiteral("createPrivateCollectionButton"));
             auto* field = waitFor<QLineEdit>(QStringLiteral("createCollectionName"));
             ASSERT_NE(field, nullptr);
             QTest::keyClicks(field, QStringLiteral("Harbour Lights"));
             QTest::keyClick(field, Qt::Key_Return);
             ASSERT_TRUE(waitUntil([&] {
                 return !screen->state()._savingProject && screen->state()._workspace->personalProjects.size() > before;
             }));
             created = screen->state()._selectedProject ? screen->state()._selectedProject->id : QString();
         },
         named("privateCollectionsBack")},
        {"back from it: its card", [&] { press(QStringLiteral("privateCollectionsBack")); },
         [&] { return QStringLiteral("browse-project-") + created; }},
        {"signed out from the keyboard and in again",
         [&] {
             press(QStringLiteral("workspaceSignOutButton"));
             ASSERT_NE(waitFor(QStringLiteral("signOutDialog")), nullptr);
             press(QStringLiteral("signOutConfirmButton"));
             ASSERT_NE(waitFor(QStringLiteral("qrCode")), nullptr);
             standin.control("desktop/approve", {{"uid", "demo-professional"}});
             ASSERT_TRUE(waitUntil([&] {
                 screen = app->findChild<UploaderWorkspaceScreen*>(QStringLiteral("workspaceScreen"));
                 return screen && screen->isVisible() && !screen->state()._loading && screen->state()._workspace;
             }));
         },
         named("storageUpgradeButton")},
        {"a landing card", [&] { press(QStringLiteral("collectionsCard")); }, named("newCollectionButton")},
        {"Home", [&] { press(QStringLiteral("homeButton")); }, named("storageUpgradeButton")},
        {"the share dialog of a collection whose sharing is full",
         [&] {
             standin.control("connections/sharing-limit", {{"uid", "demo-professional"}, {"limit", 1}});
             screen->showProjects();
             for (const UploaderProject& p : screen->state()._workspace->projects)
                 if (p.name == QStringLiteral("Hartley Wedding")) kavro::test::runTask(screen->_selectProject(p));
             press(QStringLiteral("manageSharingButton"));
             ASSERT_NE(waitFor(QStringLiteral("sharingFull")), nullptr);
         },
         named("addContactButton")},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        if (HasFatalFailure()) return;
        lands(step.lands());
    }
}
