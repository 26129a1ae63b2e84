// A key held down, as the X server repeats it (a release and a press with one
// time stamp, Qt marking only some as repeats; presses alone for a client
// that asked), acts once where it acts and keeps repeating where it types or
// moves, but never into a dialog that opened during the hold. Keys reach the
// window as the platform delivers them, with the server's time stamps; the
// test of the real server's keys is held_keys_on_x_test.cpp.
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>
#include <functional>
#include <thread>
#include <gtest/gtest.h>

#include "kavro_uploader/ui/keyboard/held_keys.h"
#include "kavro_uploader/ui/keyboard/key_regions.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/tests/key_frame.h"
#include "testsupport/run_task.h"
#include "testsupport/widget_input.h"

using namespace kavro::ui;

namespace {

using kavro::test::add;
using kavro::test::KeyFrame;

// How the server sends a hold's repeats.
enum class Repeats { None, Pairs, MarkedPairs, PressesAlone };

using kavro::test::deliver;
using kavro::test::Key;
using Keys = std::vector<Key>;

// A press at `start`, eight repeats 40 ms apart from 600 ms on, the release.
Keys hold(quint64 start, Repeats how) {
    Keys keys{{QEvent::KeyPress, start, false}};
    quint64 at = start + 600;
    for (int i = 0; i < 8 && how != Repeats::None; ++i, at += 40) {
        if (how != Repeats::PressesAlone) keys.push_back({QEvent::KeyRelease, at, how == Repeats::MarkedPairs});
        keys.push_back({QEvent::KeyPress, at, how == Repeats::MarkedPairs});
    }
    keys.push_back({QEvent::KeyRelease, at + 30, false});
    return keys;
}

Keys operator+(Keys a, const Keys& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Presses of a key that a control sees and that are no repeat in the
// frame's eyes.
class FreshPresses : public QObject {
public:
    explicit FreshPresses(QWidget* w) { w->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && !HeldKeys::isRepeat(static_cast<QKeyEvent*>(event))) ++count;
        return false;
    }
};

}  // namespace

TEST(HeldKeys, AHoldActsOnceTypesAndMovesOnAndNeverReachesADialogItOpened) {
    KeyFrame f;
    Navigator* navigator = f.navigator;
    QWindow* platformWindow = f.window.windowHandle();

    auto* dialog = new Route(Route::Kind::Dialog);
    new QVBoxLayout(dialog);
    auto* field = add(dialog, new QLineEdit, "field");
    auto* box = add(dialog, new QPlainTextEdit, "box");
    auto* button = add(dialog, new QPushButton(QStringLiteral("Press")), "button");
    auto* opener = add(dialog, new QPushButton(QStringLiteral("Open")), "opener");
    auto* list = add(dialog, new QListWidget, "list");
    for (int i = 0; i < 30; ++i) list->addItem(QStringLiteral("Row %1").arg(i));
    // Three places that F6 goes round, each with a button ("go-1" to "go-3").
    QPushButton* inFirstPlace = nullptr;
    for (const char* name : {"place-1", "place-2", "place-3"}) {
        auto* place = add(dialog, new QWidget, name);
        markKeyRegion(place);
        new QHBoxLayout(place);
        auto* go = add(place, new QPushButton(QStringLiteral("Go")), name);
        go->setObjectName(QString::fromLatin1(name).replace(QStringLiteral("place"), QStringLiteral("go")));
        if (!inFirstPlace) inFirstPlace = go;
    }
    auto* save = add(dialog, new QPushButton(QStringLiteral("Save")), "save");
    dialog->setPrimaryAction(save);
    // A form swapped into the dialog in place of the button that opens it,
    // typing into its field (as "New recipient" does).
    auto* formOpener = add(dialog, new QPushButton(QStringLiteral("New recipient")), "formOpener");
    auto* formField = add(dialog, new QLineEdit, "formField");
    formField->hide();
    QObject::connect(formOpener, &QPushButton::clicked, [&] {
        formOpener->hide();
        formField->show();
        formField->setFocus(Qt::OtherFocusReason);
    });
    int pressed = 0, saved = 0, confirmed = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++pressed; });
    QObject::connect(save, &QPushButton::clicked, [&] { ++saved; });
    auto pushed = navigator->push(dialog);
    std::vector<QCoro::Task<QVariant>> above;
    // A dialog over the first, typing into its field; Return confirms it.
    QPointer<QLineEdit> aboveField;
    const auto openAbove = [&] {
        auto* over = new Route(Route::Kind::Dialog);
        new QVBoxLayout(over);
        aboveField = add(over, new QLineEdit, "aboveField");
        auto* confirm = add(over, new QPushButton(QStringLiteral("Confirm")), "confirm");
        over->setPrimaryAction(confirm);
        QObject::connect(confirm, &QPushButton::clicked, [&] { ++confirmed; });
        above.push_back(navigator->push(over));
    };
    QObject::connect(opener, &QPushButton::clicked, openAbove);
    FreshPresses fresh(list);

    struct Case {
        const char* what;
        std::function<QWidget*()> focus;  // where the hold begins, once set up
        Qt::Key key;
        std::function<Keys(quint64)> keys;  // from a start time
        std::function<QString()> seen;
        QString expected;
        std::function<void()> duringTheHold = nullptr;  // after the first press
    };
    const auto held = [](Repeats how) { return [how](quint64 start) { return hold(start, how); }; };
    const auto count = [](const int& n) { return [&n] { return QString::number(n); }; };
    const auto on = [](QWidget* w) { return [w] { return w; }; };
    const std::vector<Case> cases = {
        {"Return held on a button, repeated as a release and a press with one time stamp", on(button), Qt::Key_Return,
         held(Repeats::Pairs), count(pressed), "1"},
        {"Return held on a button, repeats Qt marked", on(button), Qt::Key_Return, held(Repeats::MarkedPairs),
         count(pressed), "1"},
        {"Return held on a button, repeated as presses alone", on(button), Qt::Key_Return, held(Repeats::PressesAlone),
         count(pressed), "1"},
        {"Return pressed twice", on(button), Qt::Key_Return,
         [](quint64 start) { return hold(start, Repeats::None) + hold(start + 300, Repeats::None); }, count(pressed),
         "2"},
        {"Space held on a button", on(button), Qt::Key_Space, held(Repeats::Pairs), count(pressed), "1"},
        {"Return held in a field: the primary action", on(field), Qt::Key_Return, held(Repeats::Pairs), count(saved),
         "1"},
        {"Escape held in a dialog over another closes the top one",
         [&]() -> QWidget* {
             openAbove();
             return aboveField;
         },
         Qt::Key_Escape, held(Repeats::Pairs), [&] { return QString::number(navigator->depth()); }, "1"},
        {"Return held on a button that opens a dialog: nothing of the new dialog", on(opener), Qt::Key_Return,
         held(Repeats::Pairs), [&] { return QStringLiteral("%1 %2").arg(navigator->depth()).arg(confirmed); }, "2 0"},
        {"Space held in a field types a space a press", on(field), Qt::Key_Space, held(Repeats::Pairs),
         [&] { return field->text(); }, QString(9, QLatin1Char(' '))},
        {"a letter held in a field", on(field), Qt::Key_A, held(Repeats::Pairs), [&] { return field->text(); },
         QString(9, QLatin1Char('a'))},
        {"Return held in a text box starts a line a press", on(box), Qt::Key_Return, held(Repeats::Pairs),
         [&] { return QString::number(box->toPlainText().count(QLatin1Char('\n'))); }, "9"},
        {"Down held on a list moves on, and the list can tell the repeats", on(list), Qt::Key_Down,
         held(Repeats::Pairs), [&] { return QStringLiteral("row %1, %2 fresh").arg(list->currentRow()).arg(fresh.count); },
         "row 9, 1 fresh"},
        {"F6 held goes on to the next place once", on(inFirstPlace), Qt::Key_F6, held(Repeats::Pairs),
         [] { return kavro::test::focusedName(); }, "go-2"},
        {"a letter held as a dialog opens over the field", on(field), Qt::Key_A, held(Repeats::Pairs),
         [&] { return field->text() + QLatin1Char('|') + (aboveField ? aboveField->text() : QStringLiteral("gone")); },
         "a|", openAbove},
        {"Space held on a button that swaps a form in: nothing typed into the form's field", on(formOpener),
         Qt::Key_Space, held(Repeats::Pairs),
         [&] { return QStringLiteral("[%1] %2").arg(formField->text(), kavro::test::focusedName()); },
         "[] formField"},
        {"a letter held as the keyboard is placed in another field", on(field), Qt::Key_A, held(Repeats::Pairs),
         [&] { return field->text() + QLatin1Char('|') + box->toPlainText(); }, "a|",
         [&] {
             // A reply, from the event loop.
             kavro::test::spinFor(std::chrono::milliseconds(1));
             box->setFocus(Qt::OtherFocusReason);
         }},
        {"Tab held goes on through the controls", on(button), Qt::Key_Tab, held(Repeats::Pairs),
         [] { return kavro::test::focusedName(); }, "box"},
    };
    quint64 start = 10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pressed = saved = confirmed = fresh.count = 0;
        field->clear();
        box->clear();
        list->setCurrentRow(0);
        formField->clear();
        formField->hide();
        formOpener->show();
        QWidget* focus = c.focus();
        ASSERT_NE(focus, nullptr);
        focus->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(focus->hasFocus());
        const Keys keys = c.keys(start);
        for (size_t i = 0; i < keys.size(); ++i) {
            deliver(platformWindow, c.key, keys[i]);
            if (i == 0 && c.duringTheHold) c.duringTheHold();
        }
        EXPECT_EQ(c.seen(), c.expected);
        // The last release ends the hold.
        EXPECT_TRUE(kavro::test::waitUntil([] { return !HeldKeys::instance()->actionKeyHeld(); }));
        while (navigator->depth() > 1) navigator->top()->finish();
        kavro::test::spinFor(std::chrono::milliseconds(5));
        start += 10000;
    }
}

// What a panel of the desktop's own waits for before it opens: the key that
// asked for it up, that is a release that no repeat's press follows; with no
// key held it opens at once.
TEST(HeldKeys, TheKeysAreUpOnceTheLastReleaseIsNoRepeat) {
    QWidget window;
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    HeldKeys* keys = HeldKeys::instance();
    bool up = false;
    auto waiting = [](bool& up) -> QCoro::Task<void> {
        co_await HeldKeys::instance()->actionKeysUp();
        up = true;
    };
    EXPECT_FALSE(keys->actionKeyHeld());
    QCoro::Task<void> first = waiting(up);
    EXPECT_TRUE(up) << "nothing held: at once";

    up = false;
    const Keys pressAndRepeat = {{QEvent::KeyPress, 5000, false}, {QEvent::KeyRelease, 5600, false}};
    for (const Key& k : pressAndRepeat) deliver(window.windowHandle(), Qt::Key_Return, k);
    QCoro::Task<void> second = waiting(up);
    // The release that follows a repeat's press, not a repeat's own release.
    deliver(window.windowHandle(), Qt::Key_Return, {QEvent::KeyPress, 5600, false});
    kavro::test::spinFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(up) << "still held";
    deliver(window.windowHandle(), Qt::Key_Return, {QEvent::KeyRelease, 5700, false});
    EXPECT_TRUE(kavro::test::waitUntil([&] { return up; }));
    EXPECT_FALSE(keys->actionKeyHeld());

    // A key whose release never comes here: the wait ends at its limit.
    up = false;
    deliver(window.windowHandle(), Qt::Key_Return, {QEvent::KeyPress, 8000, false});
    auto limited = [](bool& up) -> QCoro::Task<void> {
        co_await HeldKeys::instance()->actionKeysUp(std::chrono::milliseconds(50));
        up = true;
    };
    QCoro::Task<void> third = limited(up);
    EXPECT_TRUE(kavro::test::waitUntil([&] { return up; }, std::chrono::seconds(5))) << "waited past its limit";
    EXPECT_TRUE(keys->actionKeyHeld());

    // The keyboard gone to another application: its releases go there, so
    // nothing is held here any more.
    // (The offscreen platform never leaves the application without a
    // window that has the keyboard: the test says it as a platform does.)
    up = false;
    QCoro::Task<void> fourth = waiting(up);
    emit qApp->focusWindowChanged(nullptr);
    EXPECT_TRUE(kavro::test::waitUntil([&] { return up; }, std::chrono::seconds(5)));
    EXPECT_FALSE(keys->actionKeyHeld());
}

// A hold ends when its release is not followed by a repeat's press, however
// late the event loop runs, and also when its release never arrives (a
// window that a modal one blocks drops its keys unseen): it does not wait
// out the limit, and the key's next press is a press, not a repeat.
TEST(HeldKeys, AHoldEndsHoweverLateTheLoopRunsAndWhereverItsReleaseGoes) {
    KeyFrame f;
    auto* page = new QWidget;
    new QVBoxLayout(page);
    auto* button = add(page, new QPushButton(QStringLiteral("Download")), "button");
    f.navigator->setFirst(page);
    QWindow* platformWindow = f.window.windowHandle();
    int pressed = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++pressed; });
    bool up = false;
    auto waiting = [](bool& up) -> QCoro::Task<void> {
        co_await HeldKeys::instance()->actionKeysUp();
        up = true;
    };
    const auto send = [&](const Keys& keys) {
        for (const Key& k : keys) deliver(platformWindow, Qt::Key_Return, k);
    };

    {
        SCOPED_TRACE("the event loop late after a release, its repeat's press waiting behind it");
        button->setFocus(Qt::TabFocusReason);
        send({{QEvent::KeyPress, 1000, false}, {QEvent::KeyRelease, 1600, false}});
        up = false;
        QCoro::Task<void> wait = waiting(up);
        // The thread busy elsewhere well past the release's settling time.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kavro::test::spinFor(std::chrono::milliseconds(1));
        send({{QEvent::KeyPress, 1600, false}});
        EXPECT_FALSE(up) << "the key was still down";
        send({{QEvent::KeyRelease, 1700, false}});
        EXPECT_TRUE(kavro::test::waitUntil([&] { return up; }));
        EXPECT_EQ(pressed, 1);
    }
    {
        SCOPED_TRACE("a hold whose release never arrives, and a new press at once");
        pressed = 0;
        Keys lost = hold(20000, Repeats::Pairs);
        lost.pop_back();
        send(lost);
        send(hold(21000, Repeats::None));
        EXPECT_EQ(pressed, 2) << "the new press acts";
    }
    {
        SCOPED_TRACE("a hold whose release never arrives ends once its repeats stop");
        pressed = 0;
        Keys lost = hold(40000, Repeats::Pairs);
        lost.pop_back();
        send(lost);
        up = false;
        QCoro::Task<void> wait = waiting(up);
        EXPECT_TRUE(kavro::test::waitUntil([&] { return up; }, std::chrono::seconds(8))) << "waited out its limit";
        EXPECT_FALSE(HeldKeys::instance()->actionKeyHeld());
        send(hold(60000, Repeats::None));
        EXPECT_EQ(pressed, 2);
    }
}

// A repeat that reached nothing is no sign that the user moved on: the
// keyboard still goes back to the control that opened a dialog once a
// rebuild shows that control again.
TEST(HeldKeys, ARepeatThatReachedNothingLetsTheKeyboardGoBackToItsPlace) {
    KeyFrame f;
    Navigator* navigator = f.navigator;
    QWidget& window = f.window;
    auto* page = new QWidget;
    new QVBoxLayout(page);
    auto* opener = add(page, new QPushButton(QStringLiteral("Edit collection")), "opener");
    navigator->setFirst(page);
    std::optional<QCoro::Task<QVariant>> shown;
    auto* dialog = new Route(Route::Kind::Dialog);
    new QVBoxLayout(dialog);
    add(dialog, new QPushButton(QStringLiteral("Save")), "save");
    QObject::connect(opener, &QPushButton::clicked, [&] { shown.emplace(navigator->push(dialog)); });
    opener->setFocus(Qt::TabFocusReason);

    deliver(window.windowHandle(), Qt::Key_Return, {QEvent::KeyPress, 90000, false});
    ASSERT_EQ(navigator->top(), dialog);
    // The dialog saves and closes while the page rebuilds the control.
    opener->hide();
    dialog->finish();
    deliver(window.windowHandle(), Qt::Key_Return, {QEvent::KeyRelease, 90660, false});
    deliver(window.windowHandle(), Qt::Key_Return, {QEvent::KeyPress, 90660, false});
    auto* rebuilt = add(page, new QPushButton(QStringLiteral("Edit collection")), "opener");
    rebuilt->show();
    EXPECT_TRUE(kavro::test::waitUntil([&] { return rebuilt->hasFocus(); }));
    deliver(window.windowHandle(), Qt::Key_Return, {QEvent::KeyRelease, 90700, false});
}
