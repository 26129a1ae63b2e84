// How the theme reads, measured as accessibility guidance measures it.
// The keyboard focus mark on every kind of button the theme styles: a
// control with keyboard focus must look clearly different from the same
// control without it, that is pixels whose colour changes with a contrast of
// at least 3:1, over an area at least as large as the control's outline.
// Lists mark the row (or the drawn button) the keyboard is on the same way.
// Text: at least 4.5:1 against what it is drawn on; the date picker's days of
// the neighbouring months step back but still read.
#include <QApplication>
#include <QCalendarWidget>
#include <QTextCharFormat>
#include <QToolButton>
#include <QGridLayout>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

#include "kavro_uploader/ui/browser/browser_items.h"
#include "kavro_uploader/ui/collections/project_ladder.h"
#include "kavro_uploader/ui/collections/shoot_date_picker.h"
#include "kavro_uploader/ui/sharing/choice_list.h"
#include "kavro_uploader/ui/sharing/connection_list.h"
#include "kavro_uploader/ui/workspace/choose_collection_dialog.h"
#include "kavro_uploader/ui/keyboard/focus_ring.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"
#include "contrast.h"

using namespace kavro::ui;

namespace {

// The shoot date picker on 18 May 2026, in the application's theme, shown;
// none when it never showed.
std::unique_ptr<ShootDatePicker> shownDatePicker() {
    theme::applyTheme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    auto picker = std::make_unique<ShootDatePicker>(QDate(2026, 5, 18));
    picker->resize(picker->sizeHint());
    picker->show();
    if (!QTest::qWaitForWindowExposed(picker.get())) return nullptr;
    return picker;
}

// Pixels that change between the two pictures with a contrast of 3:1 or more.
int markedPixels(const QImage& without, const QImage& with) {
    int count = 0;
    for (int y = 0; y < std::min(without.height(), with.height()); ++y)
        for (int x = 0; x < std::min(without.width(), with.width()); ++x)
            if (kavro::test::contrastRatio(without.pixel(x, y), with.pixel(x, y)) >= 3.0) ++count;
    return count;
}

QPushButton* outlined(const QString& text, const QString& name) {
    // As the collection toolbar styles its buttons, with a sheet of its own.
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: 1px solid %1; border-radius: 18px; "
                                    "padding: 8px 16px; color: %2; font-weight: 600; }")
                         .arg(theme::scheme().outline.name(), theme::scheme().primary.name()));
    return b;
}

QPushButton* kind(const QString& text, const QString& name, const char* kavroKind) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setProperty("kavroKind", QString::fromLatin1(kavroKind));
    return b;
}

}  // namespace

TEST(FocusMark, EveryButtonStyleShowsKeyboardFocusClearly) {
    theme::applyTheme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    const std::vector<std::pair<QString, std::function<QPushButton*(const QString&)>>> styles = {
        {QStringLiteral("filled"), [](const QString& n) { return makeFilledButton(QStringLiteral("Save changes"), n); }},
        {QStringLiteral("text"), [](const QString& n) { return makeTextButton(QStringLiteral("Cancel"), n); }},
        {QStringLiteral("outlined"), [](const QString& n) { return outlined(QStringLiteral("Manage sharing"), n); }},
        {QStringLiteral("bar action"), [](const QString& n) { return kind(QStringLiteral("Refresh"), n, "barAction"); }},
    };
    QWidget window;
    window.setObjectName(QStringLiteral("appRoot"));
    window.setAttribute(Qt::WA_StyledBackground, true);
    KeyboardFocusRing ring(&window);
    auto* grid = new QGridLayout(&window);
    grid->setSpacing(24);
    std::vector<std::pair<QPushButton*, QPushButton*>> pairs;
    for (size_t i = 0; i < styles.size(); ++i) {
        QPushButton* plain = styles[i].second(QStringLiteral("plain%1").arg(i));
        QPushButton* focused = styles[i].second(QStringLiteral("focused%1").arg(i));
        grid->addWidget(plain, static_cast<int>(i), 0);
        grid->addWidget(focused, static_cast<int>(i), 1);
        pairs.emplace_back(plain, focused);
    }
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    for (size_t i = 0; i < pairs.size(); ++i) {
        auto [plain, focused] = pairs[i];
        // Reached by Tab from the control before it.
        QWidget* before = focused->previousInFocusChain();
        before->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(before, Qt::Key_Tab);
        ASSERT_TRUE(focused->hasFocus()) << styles[i].first.toStdString();
        QCoreApplication::processEvents();
        const auto around = [&window](QWidget* w) { return window.grab(w->geometry().adjusted(-8, -8, 8, 8)).toImage(); };
        const int marked = markedPixels(around(plain), around(focused));
        const int outline = 2 * (focused->width() + focused->height());
        EXPECT_GE(marked, outline) << styles[i].first.toStdString() << ": " << marked << " clearly changed pixels";
    }
}

// The keyboard's row of each list, and on a pool card the drawn button it is
// on, look clearly different from the same place without the keyboard; no
// ring goes round the whole list as well.
TEST(FocusMark, ListsMarkTheRowTheKeyboardIsOn) {
    theme::applyTheme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    QWidget window;
    window.setObjectName(QStringLiteral("appRoot"));
    window.setAttribute(Qt::WA_StyledBackground, true);
    KeyboardFocusRing ring(&window);
    auto* grid = new QGridLayout(&window);
    auto* before = new QPushButton(QStringLiteral("Before"));
    grid->addWidget(before, 0, 0);
    auto* choices = new ChoiceListView;
    std::vector<kavro::UploaderClient> contacts(2);
    contacts[0].id = QStringLiteral("c1");
    contacts[0].displayName = QStringLiteral("Sam Patel");
    contacts[1].id = QStringLiteral("c2");
    contacts[1].displayName = QStringLiteral("Sasha Grey");
    choices->setChoices(contacts, {});
    grid->addWidget(choices, 1, 0);
    auto* pool = new ConnectionListView;
    auto connections = std::make_shared<std::vector<kavro::SharingConnection>>(2);
    (*connections)[0].id = QStringLiteral("uid:a");
    (*connections)[1].id = QStringLiteral("uid:b");
    pool->showConnections(connections, {0, 1});
    pool->setMinimumSize(600, 260);
    grid->addWidget(pool, 2, 0);
    ChooseCollectionDialog chooser({QStringLiteral("Harbour Lights"), QStringLiteral("Dune Walk")});
    grid->addWidget(&chooser, 3, 0);
    auto* ladder = new ProjectLadder;
    auto workspace = std::make_shared<kavro::UploaderWorkspace>();
    workspace->projects.resize(2);
    workspace->projects[0].id = QStringLiteral("p1");
    workspace->projects[0].name = QStringLiteral("Harbour Lights");
    workspace->projects[1].id = QStringLiteral("p2");
    workspace->projects[1].name = QStringLiteral("Dune Walk");
    ladder->show(workspace, std::nullopt);
    ladder->setMinimumSize(360, 240);
    grid->addWidget(ladder, 0, 1, 2, 1);
    std::vector<kavro::DesktopDownloadFile> files(2);
    files[0].id = QStringLiteral("a");
    files[0].name = QStringLiteral("dune_a.jpg");
    files[1].id = QStringLiteral("b");
    files[1].name = QStringLiteral("dune_b.jpg");
    const BrowserListing listing(files);
    BrowserItemsModel tilesModel;
    tilesModel.reset(&listing, {BrowserItem{nullptr, 0}, BrowserItem{nullptr, 1}});
    auto* tiles = new BrowserItemsView(true, &tilesModel);
    tiles->setMinimumSize(600, 260);
    grid->addWidget(tiles, 2, 1, 2, 1);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const auto picture = [&window](QWidget* view, QRect area) {
        QCoreApplication::processEvents();
        return window.grab(QRect(view->mapTo(&window, area.topLeft()), area.size())).toImage();
    };
    struct Case {
        const char* what;
        QAbstractItemView* view;
        std::function<QRect()> marked;  // in the view's viewport
        std::function<void()> step;     // keys after it took the keyboard
    };
    const std::vector<Case> cases = {
        {"recipient choices", choices, [&] { return choices->visualRect(choices->currentIndex()); }, [] {}},
        {"pool card, Block", pool, [&] { return pool->buttonRect(0, ConnectionDelegate::Button::Change); }, [] {}},
        {"pool card, Report", pool, [&] { return pool->buttonRect(0, ConnectionDelegate::Button::Report); },
         [&] { QTest::keyClick(pool, Qt::Key_Left); }},
        {"collection chooser", chooser.list(), [&] { return chooser.list()->visualRect(chooser.list()->currentIndex()); },
         [] {}},
        {"collection list", ladder, [&] { return ladder->visualRect(ladder->currentIndex()); }, [] {}},
        {"browser tiles", tiles, [&] { return tiles->visualRect(tiles->currentIndex()); },
         [&] { tiles->setCurrentIndex(tilesModel.index(0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        before->setFocus(Qt::OtherFocusReason);
        c.view->setCurrentIndex(c.view->model()->index(0, 0));
        const QRect area = c.marked().adjusted(-6, -6, 6, 6).translated(c.view->viewport()->pos());
        const QImage without = picture(c.view, area);
        c.view->setFocus(Qt::TabFocusReason);
        QTest::keyClick(c.view, Qt::Key_Down);
        QTest::keyClick(c.view, Qt::Key_Up);
        c.step();
        ASSERT_TRUE(c.view->hasFocus());
        const QRect row = c.marked();
        EXPECT_GE(markedPixels(without, picture(c.view, area)), row.width() + row.height());
        EXPECT_EQ(ring.target(), nullptr);
    }
}

TEST(DatePicker, TitleAndWeekendsReadAtTextContrast) {
    const auto shown = shownDatePicker();
    ASSERT_TRUE(shown);
    ShootDatePicker& picker = *shown;
    for (const char* part : {"qt_calendar_monthbutton", "qt_calendar_yearbutton"}) {
        auto* title = picker.findChild<QToolButton*>(QString::fromLatin1(part));
        ASSERT_NE(title, nullptr) << part;
        // As drawn over the bar behind it.
        const QRect area(title->mapTo(&picker, QPoint(0, 0)), title->size());
        EXPECT_GE(kavro::test::textContrast(picker.grab(area).toImage()), 4.5) << part;
    }
    for (Qt::DayOfWeek day : {Qt::Saturday, Qt::Sunday}) {
        const QColor text = picker.calendar()->weekdayTextFormat(day).foreground().color();
        EXPECT_GE(kavro::test::contrastRatio(text.rgb(), theme::kCard), 4.5) << day;
    }
}

TEST(DatePicker, DaysOfTheNeighbouringMonthsAreQuieterYetReadable) {
    // May 2026 begins on a Friday: the first week shows days of April.
    const auto shown = shownDatePicker();
    ASSERT_TRUE(shown);
    ShootDatePicker& picker = *shown;
    auto* days = picker.calendar()->findChild<QTableView*>(QStringLiteral("qt_calendar_calendarview"));
    ASSERT_NE(days, nullptr);
    const auto contrastAt = [days](int row, int column) {
        const QRect cell = days->visualRect(days->model()->index(row, column));
        return kavro::test::textContrast(days->viewport()->grab(cell).toImage());
    };
    const double april = contrastAt(1, 0);  // row 0 names the weekdays
    const double may = contrastAt(3, 2);    // mid-May, not the selected day
    EXPECT_GE(may, 4.5);
    EXPECT_GE(april, 4.5) << "still readable";
    EXPECT_LE(april, may * 2 / 3) << "visibly quieter: " << april << " against " << may;
}
