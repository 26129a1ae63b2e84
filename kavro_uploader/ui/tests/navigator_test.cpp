/*
 * Drives a stack of pages and dialogs laid over a first widget, along with the passing message
 * bar, the app's foreground state and the drawing of QR codes. A navigator test pushes a route,
 * which yields a task, and then finishes, dismisses or deletes that route to see what the task
 * answers. The awaiting side resumes from the event loop, so results are read only after
 * waitUntil, settle or runTask has let events run. An invalid QVariant is the answer of a route
 * that closed without a result.
 */
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "kavro_uploader/ui/app_lifecycle.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/signin/qr_code_view.h"
#include "kavro_uploader/ui/snack_bar.h"
#include "testsupport/run_task.h"

using namespace kavro::ui;
using kavro::test::spinFor;
using kavro::test::waitUntil;

namespace {

struct NavigatorFrame {
    Navigator navigator;
    QWidget* first = new QWidget;
    NavigatorFrame() {
        navigator.setFirst(first);
        // The coordinates in the dimming test rest on this size: a dialog 400 wide starts at (800
        // - 400) / 2 = 200. The window must also be shown, because isVisible() is false for
        // children of a hidden window.
        navigator.resize(800, 600);
        navigator.show();
    }
};

// Collects the result of a pushed route without blocking the test.
struct Outcome {
    bool done = false;
    QVariant value;
};

// Returns to the test at the first suspension, with the route still open, so the test can go on to
// act on it. The value is stored before done is raised, so whoever sees done may read value.
QCoro::Task<void> collect(QCoro::Task<QVariant> task, Outcome* out) {
    out->value = co_await std::move(task);
    out->done = true;
}

// Awaiting callers resume from the event loop.
void settle() { spinFor(std::chrono::milliseconds(5)); }

}  // namespace

TEST(Navigator, DialogResultReachesTheAwaitingCaller) {
    NavigatorFrame f;
    auto* dialog = new Route(Route::Kind::Dialog);
    Outcome out;
    auto running = collect(f.navigator.push(dialog), &out);
    // The first widget is not counted: depth is 1 with one route pushed and 0 once it has closed.
    EXPECT_EQ(f.navigator.depth(), 1);
    EXPECT_TRUE(f.first->isVisible()) << "a dialog leaves the page below visible";
    dialog->finish(QStringLiteral("chosen"));
    ASSERT_TRUE(waitUntil([&] { return out.done; }));
    EXPECT_EQ(out.value.toString(), QStringLiteral("chosen"));
    EXPECT_EQ(f.navigator.depth(), 0);
}

TEST(Navigator, PagesCoverWhatLiesBelowAndPopToFirstClosesEverything) {
    NavigatorFrame f;
    auto* page = new Route(Route::Kind::Page);
    auto* dialog = new Route(Route::Kind::Dialog);
    // Busy dialogs withstand Escape and barrier clicks, so setting this shows that popToFirst
    // closes even those.
    dialog->setBusy(true);
    Outcome pageOut, dialogOut;
    auto a = collect(f.navigator.push(page), &pageOut);
    EXPECT_FALSE(f.first->isVisible());
    auto b = collect(f.navigator.push(dialog), &dialogOut);
    EXPECT_TRUE(page->isVisible());
    f.navigator.popToFirst();
    EXPECT_TRUE(waitUntil([&] { return pageOut.done && dialogOut.done; }));
    // A route closed by popToFirst still ends its caller's wait, with an invalid value in place of
    // a result.
    EXPECT_FALSE(dialogOut.value.isValid());
    EXPECT_EQ(f.navigator.depth(), 0);
    EXPECT_TRUE(f.first->isVisible());
}

TEST(Navigator, BusyDialogsRefuseEscapeAndBarrierClicksUndismissibleOnesOnlyTheClicks) {
    NavigatorFrame f;
    auto* dialog = new Route(Route::Kind::Dialog);
    // Centred in 800 by 600, the dialog covers 300..500 by 250..350, so a click at (5, 5) lands on
    // the barrier and not on the dialog.
    dialog->setFixedSize(200, 100);
    Outcome out;
    auto running = collect(f.navigator.push(dialog), &out);
    dialog->setBusy(true);
    QTest::keyClick(&f.navigator, Qt::Key_Escape);
    auto* barrier = f.navigator.findChild<QWidget*>(QStringLiteral("dialogBarrier"));
    ASSERT_NE(barrier, nullptr);
    QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(5, 5));
    // Without this pause the check below would prove nothing: a caller that had been answered
    // would not have resumed yet, and done would be false either way.
    settle();
    EXPECT_FALSE(out.done);
    dialog->setBusy(false);
    dialog->setDismissible(false);
    QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(5, 5));
    settle();
    EXPECT_FALSE(out.done) << "a click outside does not close an undismissible dialog";
    // Escape cancels it all the same.
    QTest::keyClick(&f.navigator, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return out.done; }));
    // Escape is a cancel, so the caller gets no value.
    EXPECT_FALSE(out.value.isValid());

    auto* other = new Route(Route::Kind::Dialog);
    other->setFixedSize(200, 100);
    Outcome clicked;
    auto again = collect(f.navigator.push(other), &clicked);
    QTest::mouseClick(other->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));  // its barrier
    EXPECT_TRUE(waitUntil([&] { return clicked.done; })) << "a dismissible one closes on a click outside";
}

TEST(Navigator, TypedResultsAndRoutesDeletedByTheirOwner) {
    NavigatorFrame f;
    auto* dialog = new Route(Route::Kind::Dialog);
    // The zero timer fires only once the event loop runs, by which time the push below is already
    // waiting. With the dialog as context, the call is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, dialog, [dialog] { dialog->finish(42); });
    EXPECT_EQ(kavro::test::runTask(f.navigator.pushFor<int>(dialog)), std::optional<int>(42));

    // An invalid value has to come out as nullopt; a plain conversion to int would give 0, which a
    // caller could not tell from a real answer.
    auto* wrongType = new Route(Route::Kind::Dialog);
    QTimer::singleShot(0, wrongType, [wrongType] { wrongType->finish(QVariant()); });
    EXPECT_EQ(kavro::test::runTask(f.navigator.pushFor<int>(wrongType)), std::nullopt);

    auto* deleted = new Route(Route::Kind::Page);
    // Deleting a route from outside must do all that closing does: end the wait, take the route
    // off the stack and show the page below again.
    QTimer::singleShot(0, deleted, [deleted] { delete deleted; });
    EXPECT_FALSE(kavro::test::runTask(f.navigator.push(deleted)).isValid());
    EXPECT_EQ(f.navigator.depth(), 0);
    EXPECT_TRUE(f.first->isVisible());
}

TEST(Navigator, ADialogUnderAnotherIsDimmedAsThePageIs) {
    NavigatorFrame f;
    // Filling the background is needed because a plain child widget does not paint its Window
    // colour by itself. An undimmed pixel is then exactly white, and any shade over it shows up in
    // the comparison.
    const auto white = [](QWidget* w) {
        QPalette palette = w->palette();
        palette.setColor(QPalette::Window, Qt::white);
        w->setPalette(palette);
        w->setAutoFillBackground(true);
    };
    white(f.first);
    auto* lower = new Route(Route::Kind::Dialog);
    lower->setFixedSize(400, 300);  // centred: 200..600 by 150..450
    white(lower);
    auto* upper = new Route(Route::Kind::Dialog);
    upper->setFixedSize(100, 100);  // centred: 350..450 by 250..350
    white(upper);
    // The first point lies outside both dialogs, the second inside the lower one but clear of the
    // upper, and the third inside both.
    const QPoint onPage(50, 50), onLower(250, 200), onUpper(400, 300);
    const auto shown = [&f] {
        settle();
        return f.navigator.grab().toImage();
    };

    Outcome lowerOut, upperOut;
    auto a = collect(f.navigator.push(lower), &lowerOut);
    QImage image = shown();
    const QRgb pageUnderOne = image.pixel(onPage);
    EXPECT_NE(pageUnderOne, QColor(Qt::white).rgb()) << "the page is dimmed";
    EXPECT_EQ(image.pixel(onLower), QColor(Qt::white).rgb());

    auto b = collect(f.navigator.push(upper), &upperOut);
    image = shown();
    // Both surfaces are white, so equal pixels mean equal shade. If each dialog simply added its
    // own layer, the page would lie under two and the lower dialog under one, and the two would
    // differ.
    EXPECT_EQ(image.pixel(onLower), image.pixel(onPage)) << "the dialog below is dimmed exactly as the page";
    EXPECT_LT(qGray(image.pixel(onPage)), qGray(pageUnderOne)) << "and both recede further";
    EXPECT_EQ(image.pixel(onUpper), QColor(Qt::white).rgb());

    upper->finish();
    image = shown();
    EXPECT_EQ(image.pixel(onLower), QColor(Qt::white).rgb()) << "lit again once on top";
    // Compared with the earlier pixel, so closing the upper dialog must bring back exactly the
    // shade of one open dialog.
    EXPECT_EQ(image.pixel(onPage), pageUnderOne);
}

TEST(Navigator, SnackBarShowsForItsDurationAndIsFoundFromAnyChild) {
    NavigatorFrame f;
    // The label is a child of the first page, not of the navigator itself, so the bar has to be
    // found by way of the widget's ancestors.
    auto* child = new QLabel(f.first);
    showSnackBar(child, QStringLiteral("Saved."), std::chrono::milliseconds(60));
    EXPECT_EQ(f.navigator.snackBar()->text(), QStringLiteral("Saved."));
    EXPECT_TRUE(f.navigator.snackBar()->isVisible());
    EXPECT_TRUE(waitUntil([&] { return !f.navigator.snackBar()->isVisible(); }));
}

TEST(AppLifecycle, ResumedFiresOnlyOnReturnToTheForeground) {
    auto& lifecycle = AppLifecycle::instance();
    // The lifecycle object is shared by the whole process and may hold any state left by earlier
    // code. Setting it before the spy is attached keeps this change out of the count.
    lifecycle.setState(LifecycleState::Resumed);
    QSignalSpy resumed(&lifecycle, &AppLifecycle::resumed);
    lifecycle.setState(LifecycleState::Resumed);
    EXPECT_EQ(resumed.count(), 0);
    lifecycle.setState(LifecycleState::Hidden);
    lifecycle.setState(LifecycleState::Resumed);
    EXPECT_EQ(resumed.count(), 1);
}

TEST(QrCodeView, RenderedModulesReadBackAsTheEncodedText) {
    const QString text = QStringLiteral("kavrohaven://desktop-connect?code=ABCD-2345");
    QrCodeView view(nullptr, 180, 10);
    view.setText(text);
    // With a width of 0 the loop below would sample nothing, and two empty matrices would compare
    // equal.
    ASSERT_GT(view.matrix().width, 0);
    EXPECT_EQ(view.matrix(), encodeQr(text));
    // Shows that the matrix depends on the text, without which the equality above would say
    // little.
    EXPECT_NE(view.matrix(), encodeQr(text + QStringLiteral("X")));
    // Sample the centre of every module in the rendered image.
    const QImage image = view.grab().toImage();
    const QrMatrix& m = view.matrix();
    // Modules are stored row by row: with a width of 25, the module at x 3, y 2 has index 2 * 25 +
    // 3 = 53. A dark pixel, grey below 128, counts as set.
    QrMatrix readBack{m.width, std::vector<bool>(m.modules.size())};
    for (int y = 0; y < m.width; ++y)
        for (int x = 0; x < m.width; ++x) {
            const QPoint c = view.moduleRect(x, y).center().toPoint();
            readBack.modules[static_cast<size_t>(y * m.width + x)] = qGray(image.pixel(c)) < 128;
        }
    EXPECT_EQ(readBack, m);
}

TEST(Navigator, ClosingTheWindowWithAnOpenDialogAndPage) {
    // Made on the heap so that it can be deleted while routes are open and their tasks are still
    // held here.
    auto* navigator = new Navigator;
    navigator->resize(400, 300);
    navigator->show();
    auto* closing = new Route(Route::Kind::Page);
    auto closed = navigator->push(closing);
    closing->finish();  // off the stack, its deletion still pending
    auto page = navigator->push(new Route(Route::Kind::Page));
    auto dialog = navigator->push(new Route(Route::Kind::Dialog));
    delete navigator;  // the routes die with it; their callers learn it
    // The tasks outlive the navigator: each is run only after the delete and must still end, with
    // an invalid value.
    EXPECT_FALSE(kavro::test::runTask(std::move(dialog)).isValid());
    EXPECT_FALSE(kavro::test::runTask(std::move(page)).isValid());
}
