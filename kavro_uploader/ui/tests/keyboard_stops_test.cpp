// Where Tab and F6 take the keyboard on whole screens: Tab and Shift+Tab
// stop on controls only (never on a page, a dialog's body, a list of cards
// or a preview that holds controls of its own), in the order they show; F6
// and Shift+F6 go round the app bar, the list or rail and the page. Keys go
// to whatever has the focus, as a user's keys do.
#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <set>

#include "kavro_uploader/ui/keyboard/focus_ring.h"
#include "kavro_uploader/ui/keyboard/scroll_stops.h"
#include "workspace_fixture.h"

using namespace kavro;
using namespace kavro::ui;

namespace {

bool takesKeyboard(const QWidget* w) { return (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisible(); }

// Why a scroll area may not be a stop now, read from its scroll bars and
// where its controls lie, apart from the rule under test: it has nothing to
// scroll, or a control of its own shows in its view.
QString whyNoScrollStop(QWidget* w) {
    auto* area = qobject_cast<QAbstractScrollArea*>(w);
    if (area->verticalScrollBar()->maximum() <= 0 && area->horizontalScrollBar()->maximum() <= 0)
        return QStringLiteral("a scroll area with nothing to scroll");
    QWidget* viewport = area->viewport();
    for (QWidget* control : viewport->findChildren<QWidget*>())
        if (takesKeyboard(control) &&
            viewport->rect().intersects(QRect(control->mapTo(viewport, QPoint(0, 0)), control->size())))
            return QStringLiteral("a scroll area showing ") + kavro::test::widgetName(control);
    return {};
}

// A stop that holds other stops is an area, not a control (a tile or tab
// with its own info button is still a button); so is a scroll area that may
// not be a stop now.
QString whyNoControl(QWidget* stop) {
    for (QWidget* inside : stop->findChildren<QWidget*>())
        if (takesKeyboard(inside) && !qobject_cast<QAbstractButton*>(stop) && !isPlainScrollArea(stop))
            return QStringLiteral("holds ") + kavro::test::widgetName(inside);
    if (isPlainScrollArea(stop)) return whyNoScrollStop(stop);
    return {};
}

class KeyboardStopsTest : public kavro::test::WorkspaceFixture {
protected:
    static QWidget* focused() { return QApplication::focusWidget(); }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(focused() ? focused() : app.get(), key, modifiers);
    }

    // Tab (Shift+Tab when backwards) from where the keyboard is, round to
    // the first stop again: the stops in order. Each is checked as it is
    // reached (`check`).
    std::vector<QWidget*> tabRound(bool forwards, const std::function<void(QWidget*)>& check = {}) {
        const Qt::KeyboardModifiers modifiers = forwards ? Qt::NoModifier : Qt::ShiftModifier;
        std::vector<QWidget*> stops;
        press(Qt::Key_Tab, modifiers);
        QWidget* first = focused();
        for (int i = 0; i < 150 && focused(); ++i) {
            stops.push_back(focused());
            if (check) check(focused());
            press(Qt::Key_Tab, modifiers);
            if (focused() == first) return stops;
        }
        ADD_FAILURE() << "Tab never came round, at " << kavro::test::widgetName(focused()).toStdString();
        return stops;
    }

    // Both rounds stop on controls only.
    void expectControlsOnly() {
        for (const bool forwards : {true, false}) {
            tabRound(forwards, [forwards](QWidget* stop) {
                const QString why = whyNoControl(stop);
                EXPECT_TRUE(why.isEmpty()) << (forwards ? "Tab" : "Shift+Tab") << " stopped on "
                                           << kavro::test::widgetName(stop).toStdString() << ", which " << why.toStdString();
            });
        }
    }

    Route* waitForTop(const QString& name) {
        Navigator* navigator = app->navigator();
        if (!waitUntil([&] { return navigator->top() && navigator->top()->objectName() == name; })) return nullptr;
        return navigator->top();
    }
    void closeEverything() {
        app->navigator()->popToFirst();
        ASSERT_TRUE(waitUntil([&] { return app->navigator()->depth() == 0; }));
    }
};

struct ScreenRow {
    const char* name;
    std::function<void()> open;
};

}  // namespace

TEST_F(KeyboardStopsTest, TabStopsOnControlsOnlyOnTheProfessionalsScreens) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    const auto home = [&] {
        screen->showHome();
        waitFor(QStringLiteral("watermarkCard"));
    };
    const auto projects = [&] {
        screen->showProjects();
        waitFor(QStringLiteral("collectionHeader"));
    };
    const std::vector<ScreenRow> rows = {
        {"the landing", home},
        {"the collection page", projects},
        {"the Instagram page",
         [&] {
             home();
             click(QStringLiteral("instagramCard"));
             waitForTop(QStringLiteral("instagramScreen"));
         }},
        {"the watermark page",
         [&] {
             home();
             click(QStringLiteral("watermarkCard"));
             waitForTop(QStringLiteral("watermarkScreen"));
         }},
        {"the file manager",
         [&] {
             projects();
             click(QStringLiteral("manageFilesButton"));
             waitFor(QStringLiteral("fileManagerBackButton"));
         }},
        {"Edit profile",
         [&] {
             QTest::mouseClick(waitFor(QStringLiteral("avatarButton")), Qt::LeftButton);
             waitFor(QStringLiteral("displayNameField"));
         }},
        {"Create collection",
         [&] {
             projects();
             click(QStringLiteral("newCollectionButton"));
             waitFor(QStringLiteral("projectNameField"));
         }},
        {"Edit collection",
         [&] {
             projects();
             click(QStringLiteral("editCollectionButton"));
             waitFor(QStringLiteral("projectNameField"));
         }},
        {"the file preview",
         [&] {
             projects();
             click(QStringLiteral("uploadRowThumbnail"));
             waitForTop(QStringLiteral("filePreviewDialog"));
         }},
    };
    for (const ScreenRow& row : rows) {
        SCOPED_TRACE(row.name);
        QApplication::setActiveWindow(app.get());
        row.open();
        // A dialog that reads what it shows first, once it is ready.
        QPointer<Route> top = app->navigator()->top();
        ASSERT_TRUE(waitUntil([&] { return !top || !top->isBusy(); }));
        expectControlsOnly();
        closeEverything();
        ASSERT_TRUE(waitUntil([&] { return !screen->state()._loading && !screen->state()._savingProject; }));
    }
}

TEST_F(KeyboardStopsTest, TabStopsOnControlsOnlyOnTheRecipientsScreensAndAfterSignOut) {
    UploaderWorkspaceScreen* screen = signIn("demo-recipient");
    ASSERT_NE(screen, nullptr);
    QApplication::setActiveWindow(app.get());

    {
        SCOPED_TRACE("the list of collections");
        waitFor(QStringLiteral("recipientList"));
        expectControlsOnly();
    }
    {
        SCOPED_TRACE("the collection browser, its folder tree in its place");
        QString shared;
        for (const UploaderProject& p : screen->state()._workspace->collections())
            if (!p.privateCollection) shared = p.id;
        click(QStringLiteral("browse-project-") + shared);
        ASSERT_NE(waitForTop(QStringLiteral("clientProjectBrowser")), nullptr);
        ASSERT_NE(waitFor(QStringLiteral("browserTree-root")), nullptr);
        ASSERT_TRUE(waitUntil([&] { return waitFor(QStringLiteral("browser-grid"))->isVisible(); }));
        waitFor(QStringLiteral("browserHome"))->setFocus(Qt::TabFocusReason);
        expectControlsOnly();
        // In the order they show: the tool row, the tree, the files.
        std::vector<QString> order;
        for (QWidget* stop : tabRound(true)) order.push_back(kavro::test::widgetName(stop));
        const auto at = [&](const QString& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
        EXPECT_LT(at(QStringLiteral("browserListView")), at(QStringLiteral("browserTree-root")));
        EXPECT_LT(at(QStringLiteral("browserTree-root")), at(QStringLiteral("browser-grid")));
        EXPECT_LT(at(QStringLiteral("browser-grid")), static_cast<std::ptrdiff_t>(order.size()));
        closeEverything();
    }
    {
        SCOPED_TRACE("the connect screen after signing out from the keyboard");
        QWidget* signOut = waitFor(QStringLiteral("workspaceSignOutButton"));
        ASSERT_NE(signOut, nullptr);
        signOut->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Return);
        ASSERT_NE(waitForTop(QStringLiteral("signOutDialog")), nullptr);
        waitFor(QStringLiteral("signOutConfirmButton"))->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Return);
        ASSERT_NE(waitFor(QStringLiteral("qrCode")), nullptr);
        auto* ring = app->findChild<KeyboardFocusRing*>();
        ASSERT_NE(ring, nullptr);
        EXPECT_TRUE(!ring->target() || whyNoControl(ring->target()).isEmpty())
            << "the ring goes round " << kavro::test::widgetName(ring->target()).toStdString();
        if (focused()) expectControlsOnly();
    }
}

// On the collection page Tab goes as the page reads: the area tabs, the RAW
// sharing switch at the RAW FILES tab's end, the category cards, then the
// upload panel beside them; also once another area has rebuilt the cards.
TEST_F(KeyboardStopsTest, OnTheCollectionPageTabFollowsWhatIsSeen) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    QApplication::setActiveWindow(app.get());
    screen->showProjects();
    waitFor(QStringLiteral("collectionHeader"));
    struct Row {
        _ProjectArea area;
        const char* firstCard;
        const char* lastCard;
    };
    for (const Row& row : {Row{_ProjectArea::signatureEdits, "uploadCategoryCard-instagram", "uploadCategoryCard-fullQuality"},
                           Row{_ProjectArea::rawFiles, "uploadCategoryCard-rawPhotos", "uploadCategoryCard-rawVideos"}}) {
        SCOPED_TRACE(row.firstCard);
        screen->_selectProjectArea(row.area);
        ASSERT_NE(waitFor(QString::fromLatin1(row.firstCard)), nullptr);
        waitFor(QStringLiteral("projectLadder"))->setFocus(Qt::TabFocusReason);
        std::vector<QString> order;
        for (QWidget* stop : tabRound(true)) order.push_back(kavro::test::widgetName(stop));
        const auto at = [&](const char* name) {
            const auto found = std::find(order.begin(), order.end(), QString::fromLatin1(name));
            EXPECT_NE(found, order.end()) << name << " never reached";
            return found - order.begin();
        };
        EXPECT_LT(at("uploadAreaTab-signatureEdits"), at("uploadAreaTab-rawFiles"));
        EXPECT_LT(at("uploadAreaTab-rawFiles"), at("rawSharingSwitch"));
        EXPECT_LT(at("rawSharingSwitch"), at(row.firstCard));
        EXPECT_LT(at(row.firstCard), at(row.lastCard));
        EXPECT_LT(at(row.lastCard), at("uploadChooseFilesButton"));
    }
}

// A body that has to scroll and shows no control is a stop, so the keys can
// scroll it; Return there presses nothing, not even the dialog's primary action.
TEST_F(KeyboardStopsTest, ReturnOnAScrollingBodyPressesNothing) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional", 900, 600);
    ASSERT_NE(screen, nullptr);
    QApplication::setActiveWindow(app.get());
    screen->showProjects();
    waitFor(QStringLiteral("collectionHeader"));
    click(QStringLiteral("editCollectionButton"));
    Route* dialog = waitForTop(QStringLiteral("projectDetailsDialog"));
    ASSERT_NE(dialog, nullptr);
    auto* body = dialog->findChild<QScrollArea*>();
    ASSERT_NE(body, nullptr);
    int saved = 0;
    QObject::connect(dialog->primaryAction(), &QAbstractButton::clicked, [&saved] { ++saved; });
    body->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    press(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(saved, 0);
    EXPECT_FALSE(dialog->isFinished());
}

// F6 and Shift+F6 go round the places of the screen from anywhere in them,
// back onto the control each place last had.
TEST_F(KeyboardStopsTest, F6GoesRoundTheAppBarTheRailAndThePage) {
    // Short enough that the page scrolls.
    UploaderWorkspaceScreen* screen = signIn("demo-professional", 1200, 640);
    ASSERT_NE(screen, nullptr);
    QApplication::setActiveWindow(app.get());
    screen->showProjects();
    QWidget* ladder = waitFor(QStringLiteral("projectLadder"));
    ASSERT_NE(ladder, nullptr);
    ladder->setFocus(Qt::TabFocusReason);
    const auto placeOf = [&]() -> QString {
        for (const char* place : {"workspaceAppBar", "collectionsLadderPane", "collectionsPanePage"}) {
            QWidget* w = waitFor(QString::fromLatin1(place));
            if (w && w->isAncestorOf(focused())) return QString::fromLatin1(place);
        }
        return QStringLiteral("elsewhere: ") + kavro::test::widgetName(focused());
    };
    struct Press {
        Qt::KeyboardModifiers modifiers;
        const char* place;
    };
    const std::vector<Press> presses = {
        {Qt::NoModifier, "collectionsPanePage"},   {Qt::NoModifier, "workspaceAppBar"},
        {Qt::NoModifier, "collectionsLadderPane"}, {Qt::ShiftModifier, "workspaceAppBar"},
        {Qt::ShiftModifier, "collectionsPanePage"}, {Qt::ShiftModifier, "collectionsLadderPane"},
    };
    QWidget* inPage = nullptr;
    for (const Press& p : presses) {
        press(Qt::Key_F6, p.modifiers);
        EXPECT_EQ(placeOf(), QString::fromLatin1(p.place));
        if (QString::fromLatin1(p.place) == QStringLiteral("collectionsPanePage")) {
            if (inPage) {
                EXPECT_EQ(focused(), inPage) << "back on the control it left";
            }
            // Elsewhere in the page before going on.
            press(Qt::Key_Tab);
            inPage = focused();
        }
    }
    EXPECT_EQ(focused(), ladder) << "the rail's list has it back";

    // Back into the page: onto the control it had last while any of it is in
    // view, brought wholly into view; scrolled out of view meanwhile, onto
    // the first control in view instead.
    auto* scroll = qobject_cast<QScrollArea*>(waitFor(QStringLiteral("projectPanelScroll")));
    ASSERT_NE(scroll, nullptr);
    auto* control = waitFor(QStringLiteral("editCollectionButton"));
    ASSERT_NE(control, nullptr);
    const auto topInPage = [&] { return control->mapTo(scroll->widget(), QPoint(0, 0)).y(); };
    const auto whollyInView = [&](QWidget* w) {
        const QRect at(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
        return scroll->viewport()->rect().contains(at);
    };
    struct Back {
        const char* what;
        std::function<int()> scrolledTo;  // the page's position while the keyboard is away
        bool onTheControl;
    };
    const std::vector<Back> backs = {
        {"its top cut off", [&] { return topInPage() + control->height() / 2; }, true},
        {"wholly above the view", [&] { return topInPage() + control->height() + 4; }, false},
    };
    for (const Back& back : backs) {
        SCOPED_TRACE(back.what);
        scroll->ensureWidgetVisible(control);
        control->setFocus(Qt::TabFocusReason);
        press(Qt::Key_F6);
        ASSERT_EQ(placeOf(), QStringLiteral("workspaceAppBar"));
        QScrollBar* bar = scroll->verticalScrollBar();
        const int to = back.scrolledTo();
        ASSERT_LE(to, bar->maximum()) << "the page does not scroll that far";
        bar->setValue(to);
        press(Qt::Key_F6, Qt::ShiftModifier);
        ASSERT_EQ(placeOf(), QStringLiteral("collectionsPanePage"));
        EXPECT_EQ(focused() == control, back.onTheControl) << "on " << kavro::test::widgetName(focused()).toStdString();
        EXPECT_TRUE(whollyInView(focused())) << kavro::test::widgetName(focused()).toStdString();
    }
}
