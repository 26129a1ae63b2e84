// The recipient's list of a large linked folder as the user moves about in
// it: the place in view and the card holding the keyboard across reloads,
// and Tab after the list was scrolled away from the focused card. Real
// widgets against a stand-in serving the folder; the folder changes between
// loads as the professional adds and removes sub-folders.
#include <QFileDialog>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <fstream>
#include <set>

#include "kavro_uploader/ui/recipient/project_card.h"
#include "kavro_uploader/ui/recipient/recipient_card_list.h"
#include "kavro_uploader/ui/recipient/recipient_view.h"
#include "kavro_uploader/ui/tests/workspace_fixture.h"
#include "standin/tests/mega_folder_writer.h"
#include "testsupport/file_panel.h"
#include "testsupport/files.h"

namespace kavro::test {
namespace {

using Json = nlohmann::json;
using ui::UploaderWorkspaceScreen;

constexpr int kGalleryCount = 240;
constexpr std::int64_t kNewestGallery = 1'700'000'000;  // Gallery 000's date; each next one an hour older

QString galleryName(int i) { return QStringLiteral("Gallery %1").arg(i, 3, 10, QLatin1Char('0')); }

// A folder of galleries, one sub-folder each, and sub-folders that the
// professional adds later: "Added 1", dated between two galleries, and
// "Added 2" to "Added 4", the oldest (a new row at the end).
class LinkedGalleries {
public:
    LinkedGalleries() {
        MegaFolderWriter writer(dir_.path(), QStringLiteral("Galleries"));
        const auto add = [&](const QString& name, std::int64_t ts) {
            const QString handle = writer.addFolder(writer.rootHandle(), name, ts);
            writer.addListedFile(handle, name + QStringLiteral(".nef"), 1000);
            handles_[name] = handle.toStdString();
        };
        for (int i = 0; i < kGalleryCount; ++i) add(galleryName(i), kNewestGallery - i * 3600);
        // Between Gallery 010 and Gallery 011.
        add(QStringLiteral("Added 1"), kNewestGallery - 10 * 3600 - 1800);
        for (int i = 2; i <= 4; ++i) add(QStringLiteral("Added %1").arg(i), kNewestGallery - (kGalleryCount + i) * 3600);
        link_ = writer.finish();
        std::ifstream in((dir_.path() + QStringLiteral("/linked.json")).toStdString());
        full_ = Json::parse(in);
    }

    const QString& link() const { return link_; }

    // The stand-in serves the folder without the sub-folders named.
    void serve(StandinProcess& standin, const QStringList& without) const {
        std::set<std::string> gone;
        for (const QString& name : without) gone.insert(handles_.at(name));
        Json spec = full_;
        Json nodes = Json::array();
        for (const Json& node : full_["nodes"])
            if (!gone.count(node.value("h", "")) && !gone.count(node.value("p", ""))) nodes.push_back(node);
        spec["nodes"] = std::move(nodes);
        std::ofstream((dir_.path() + QStringLiteral("/linked.json")).toStdString()) << spec.dump();
        standin.control("mega/folder", {{"dir", dir_.path().toStdString()}});
    }

private:
    QTemporaryDir dir_;
    QString link_;
    Json full_;
    std::map<QString, std::string> handles_;
};

const QStringList kGalleriesAddedLater = {QStringLiteral("Added 1"), QStringLiteral("Added 2"),
                                          QStringLiteral("Added 3"), QStringLiteral("Added 4")};

class RecipientListTest : public WorkspaceFixture {
protected:
    RecipientListTest() {
        // The reader's caches stay apart (tmp_); the linked-folder API is this stand-in's.
        routeMediaToStandin();
        folder_.serve(standin, kGalleriesAddedLater);
        standin.control("mega/link", {{"uid", "demo-recipient"}, {"link", folder_.link().toStdString()},
                                      {"id", "galleries"}, {"creatorName", "Mara Quell"}});
    }
    // Signs the recipient in; the list once it shows.
    ui::RecipientCardList* open() {
        screen_ = signIn("demo-recipient");
        if (!screen_) return nullptr;
        app->activateWindow();
        waitUntil([&] { return QApplication::activeWindow() == app.get() && shownList(); });
        return shownList();
    }
    // The list shown now, if any (a reload replaces it).
    ui::RecipientCardList* shownList() const {
        auto* view = app->findChild<ui::RecipientView*>(QStringLiteral("recipientView"));
        return view && view->list()->isVisible() ? view->list() : nullptr;
    }

    QString idOf(const QString& name) const {
        for (const UploaderProject& p : screen_->state()._workspace->collections())
            if (p.name == name) return p.id;
        return {};
    }
    QString nameOf(const QString& id) const {
        const UploaderProject* p = screen_->state()._workspace->findCollection(id);
        return p ? p->name : QString();
    }
    // The collections in the list's order.
    QStringList order() const {
        QStringList names;
        for (const UploaderProject& p : *screen_->state()._workspace.sortedShared()) names << p.name;
        return names;
    }

    // The card at the top left of the view, of those partly (or wholly) in it.
    static ui::ProjectCard* topLeft(ui::RecipientCardList* list, bool wholly) {
        const QRect view(QPoint(0, 0), list->viewport()->size());
        ui::ProjectCard* first = nullptr;
        for (ui::ProjectCard* card : list->cards()) {
            if (!card->isVisible() || !(wholly ? view.contains(card->geometry()) : view.intersects(card->geometry())))
                continue;
            if (!first || card->y() < first->y() || (card->y() == first->y() && card->x() < first->x())) first = card;
        }
        return first;
    }
    // The first collection in view and its card's top in the view.
    std::pair<QString, int> firstInView(ui::RecipientCardList* list) const {
        ui::ProjectCard* first = topLeft(list, false);
        return first ? std::pair{nameOf(first->projectId()), first->y()} : std::pair{QString(), 0};
    }
    QString firstWhollyInView(ui::RecipientCardList* list) const {
        ui::ProjectCard* first = topLeft(list, true);
        return first ? nameOf(first->projectId()) : QString();
    }
    int topOf(ui::RecipientCardList* list, const QString& name) const {
        ui::ProjectCard* card = list->card(idOf(name));
        return card ? card->y() : INT_MIN;
    }
    bool inView(ui::RecipientCardList* list, const QString& name) const {
        ui::ProjectCard* card = list->card(idOf(name));
        return card && card->isVisible() && QRect(QPoint(0, 0), list->viewport()->size()).contains(card->geometry());
    }

    // Wheel clicks over the list, down when positive.
    static void wheel(ui::RecipientCardList* list, int clicks) {
        QWidget* viewport = list->viewport();
        const QPoint at = viewport->rect().center();
        for (int i = 0; i < std::abs(clicks); ++i) {
            QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, clicks > 0 ? -120 : 120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(viewport, &event);
        }
    }

    const OwnTempFolder tmp_;
    LinkedGalleries folder_;
    UploaderWorkspaceScreen* screen_ = nullptr;
};

TEST_F(RecipientListTest, AReloadKeepsTheFirstCollectionInViewAndTheFocusedCard) {
    enum class Reload { Refresh, BrowserClosed, Subscription };
    // Collections by their place in the list's order before the reload,
    // counted from the first one in view.
    struct Case {
        const char* what;
        Reload reload;
        int wheel;  // clicks down from the top
        bool inGap; // then the scroll bar moved to put the view's top just above a row
        std::vector<int> removed;
        QStringList added;        // of `kGalleriesAddedLater`, come in
        int focus;                // whose card holds the keyboard
        int shownFirst;           // whose row is where the first one's was
        bool focusStaysOnTheCard; // else the list keeps it
    };
    const std::vector<Case> cases = {
        {"a collection removed above the place", Reload::Refresh, 30, false, {-3}, {}, 4, 0, true},
        {"the collection at the place and the two before it removed", Reload::Refresh, 30, false, {0, -1, -2}, {}, 4,
         -3, true},
        {"the collection at the place removed, the view's top between two rows", Reload::Refresh, 30, true, {0}, {},
         4, -1, true},
        {"a collection added above the place", Reload::Refresh, 30, false, {}, {QStringLiteral("Added 1")}, 4, 0,
         true},
        {"collections added below, the list at its end", Reload::Refresh, 1000, false, {},
         kGalleriesAddedLater.mid(1), 1, 0, true},
        {"the focused collection removed", Reload::Refresh, 30, false, {4}, {}, 4, 0, false},
        {"the collection at the place removed, the browser closed", Reload::BrowserClosed, 30, false, {0}, {}, 5, -1,
         true},
        {"the subscription refreshed", Reload::Subscription, 30, false, {}, {}, 4, 0, true},
    };
    ui::RecipientCardList* list = open();
    ASSERT_NE(list, nullptr);
    // Until the workspace that `reload` asks for has landed and its list shows.
    const auto reloaded = [&](const std::function<void()>& reload) {
        const std::uint64_t generation = screen_->state()._workspace.generation();
        reload();
        return waitUntil([&] {
            return screen_->state()._workspace.generation() != generation && !screen_->state()._loadToken &&
                   (list = shownList());
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases.front()) {
            folder_.serve(standin, kGalleriesAddedLater);
            ASSERT_TRUE(reloaded([&] { click(QStringLiteral("refreshButton")); }));
        }
        list->verticalScrollBar()->setValue(0);
        wheel(list, c.wheel);
        if (c.inGap) {
            QScrollBar* bar = list->verticalScrollBar();
            bar->setValue(bar->value() + firstInView(list).second - ui::RecipientCardList::kGap / 2);
        }
        const auto [first, top] = firstInView(list);
        const QStringList before = order();
        const int at = static_cast<int>(before.indexOf(first));
        ASSERT_GT(at, before.indexOf(QStringLiteral("Gallery 011")));
        ASSERT_LT(at + c.focus, before.size());
        const QString focusId = idOf(before[at + c.focus]);
        const QString control = (c.reload == Reload::BrowserClosed ? QStringLiteral("browse-project-")
                                                                   : QStringLiteral("download-project-")) +
                                focusId;

        QStringList without;
        for (const QString& later : kGalleriesAddedLater)
            if (!c.added.contains(later)) without << later;
        for (int offset : c.removed) without << before[at + offset];
        folder_.serve(standin, without);
        ASSERT_TRUE(reloaded([&] {
            switch (c.reload) {
                case Reload::Refresh:
                    waitFor(control)->setFocus(Qt::TabFocusReason);
                    click(QStringLiteral("refreshButton"));
                    break;
                case Reload::BrowserClosed:
                    click(control);
                    waitFor(QStringLiteral("clientProjectBrowser"));
                    click(QStringLiteral("browserCrumbRoot"));
                    break;
                case Reload::Subscription:
                    waitFor(control)->setFocus(Qt::TabFocusReason);
                    runTask(screen_->_refreshSubscriptionAtExpiry());
                    break;
            }
        }));
        // What the showing posted (layout requests) runs first.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        for (int offset : c.removed) EXPECT_TRUE(idOf(before[at + offset]).isEmpty());
        for (const QString& name : c.added) EXPECT_TRUE(order().contains(name));

        EXPECT_EQ(topOf(list, before[at + c.shownFirst]), top);
        EXPECT_EQ(firstInView(list).second, top);
        EXPECT_EQ(focusedName(), c.focusStaysOnTheCard ? control : QStringLiteral("recipientList"));
        if (!c.focusStaysOnTheCard) {
            // From the list, Tab goes on at the view.
            QTest::keyClick(list, Qt::Key_Tab);
            EXPECT_EQ(focusedName(), QStringLiteral("browse-project-") + idOf(firstInView(list).first));
        }
    }
}

TEST_F(RecipientListTest, TabAfterScrollingAwayGoesOnFromTheFocusedCard) {
    ui::RecipientCardList* list = open();
    ASSERT_NE(list, nullptr);
    const QStringList names = order();
    QStringList own;
    for (const UploaderProject& p : *screen_->state()._workspace.sortedShared())
        if (p.privateCollection) own << p.name;
    ASSERT_FALSE(own.isEmpty());
    const QString lastOwn = own.back();
    const QString firstShared = names[own.size()];

    struct Case {
        const char* what;
        int scrolled;  // wheel clicks before choosing, from the top
        // The focused control: of the first collection wholly in view, or
        // of one named.
        QString fromName;
        QString fromControl;
        int wheel;  // wheel clicks after focusing, down when positive
        bool refresh;  // a Refresh then
        bool backwards;
        // Where the keyboard goes: a collection counted from the focused
        // one, or one named.
        int to;
        QString toName;
        QString toControl;
    };
    const QString browse = QStringLiteral("browse-project-"), download = QStringLiteral("download-project-"),
                  remove = QStringLiteral("delete-project-");
    const std::vector<Case> cases = {
        {"Tab from a card's last control, the list turned down", 30, {}, download, 40, false, false, 1, {}, browse},
        {"Shift+Tab from a card's first control, the list turned down", 30, {}, browse, 40, false, true, -1, {},
         download},
        {"Tab within a card, the list turned up", 70, {}, browse, -40, false, false, 0, {}, download},
        {"Tab after a Refresh, the list turned down", 30, {}, download, 40, true, false, 1, {}, browse},
        {"Tab from the last private collection to the first shared one", 0, lastOwn, remove, 40, false, false, 0,
         firstShared, browse},
        {"Shift+Tab from the first shared collection to the last private one", 0, firstShared, browse, 40, false,
         true, 0, lastOwn, remove},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        list->verticalScrollBar()->setValue(0);
        wheel(list, c.scrolled);
        const QString fromName = c.fromName.isEmpty() ? firstWhollyInView(list) : c.fromName;
        const QString fromId = idOf(fromName);
        list->scrollToCard(fromId);
        const QString toName = c.toName.isEmpty() ? names[names.indexOf(fromName) + c.to] : c.toName;
        QWidget* start = waitFor(c.fromControl + fromId);
        ASSERT_NE(start, nullptr);
        start->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(inView(list, nameOf(fromId)));
        wheel(list, c.wheel);
        ASSERT_FALSE(inView(list, nameOf(fromId)));
        if (c.refresh) {
            click(QStringLiteral("refreshButton"));
            ASSERT_TRUE(waitUntil([&] { return !screen_->state()._loading && (list = shownList()); }));
            ASSERT_EQ(focusedName(), c.fromControl + fromId);
        }

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, c.backwards ? Qt::ShiftModifier : Qt::NoModifier);
        EXPECT_EQ(focusedName(), c.toControl + idOf(toName));
        EXPECT_TRUE(inView(list, toName));
    }
}

// Deep in a long list, one key leaves it: Home and End take the keyboard to
// the first and the last card (and Shift+Tab from the first card goes on
// above the cards, not back down), F6 and Shift+F6 to the app bar and back
// to the card it left.
TEST_F(RecipientListTest, HomeEndAndF6TakeTheKeyboardOutOfADeepPlace) {
    ui::RecipientCardList* list = open();
    ASSERT_NE(list, nullptr);
    const QStringList names = order();
    const QString deep = names[names.size() * 3 / 4];
    const QString browse = QStringLiteral("browse-project-");
    const QString first = browse + idOf(names.front()), last = browse + idOf(names.back());
    struct Case {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString lands;     // the control that has the keyboard then
        QString shown;     // the collection brought into view, if any
    };
    const std::vector<Case> cases = {
        {"Home", Qt::Key_Home, Qt::NoModifier, first, names.front()},
        {"Ctrl+Home", Qt::Key_Home, Qt::ControlModifier, first, names.front()},
        {"End", Qt::Key_End, Qt::NoModifier, last, names.back()},
        {"Ctrl+End", Qt::Key_End, Qt::ControlModifier, last, names.back()},
        {"F6", Qt::Key_F6, Qt::NoModifier, QStringLiteral("refreshButton"), {}},
        {"Shift+F6", Qt::Key_F6, Qt::ShiftModifier, QStringLiteral("refreshButton"), {}},
    };
    const auto press = [](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        list->scrollToCard(idOf(deep));
        QWidget* start = waitFor(browse + idOf(deep));
        ASSERT_NE(start, nullptr);
        start->setFocus(Qt::TabFocusReason);
        press(c.key, c.modifiers);
        EXPECT_EQ(focusedName(), c.lands);
        if (!c.shown.isEmpty()) {
            EXPECT_TRUE(inView(list, c.shown));
        }
        if (c.key == Qt::Key_Home) {
            press(Qt::Key_Tab, Qt::ShiftModifier);
            QWidget* above = list->findChild<QWidget*>(QStringLiteral("recipientListTop"));
            EXPECT_TRUE(above && above->isAncestorOf(QApplication::focusWidget())) << focusedName().toStdString();
        }
        if (c.key == Qt::Key_F6) {
            // And the same key again: back on the card it left, still in view.
            press(c.key, c.modifiers);
            EXPECT_EQ(focusedName(), browse + idOf(deep));
            EXPECT_TRUE(inView(list, deep));
        }
    }
}

// "Download to computer" turns itself off while the folder chooser is up
// and while the download runs: the keyboard stays in the collection's card
// meanwhile (never on the next collection's "Browse files") and is back on
// "Download to computer" once that is on again. The real chooser, left by
// Escape or by choosing a folder.
TEST_F(RecipientListTest, ACardsDownloadKeepsTheKeyboardInItsCard) {
    ui::RecipientCardList* list = open();
    ASSERT_NE(list, nullptr);
    const QStringList names = order();
    const QString gallery = names[names.size() / 2];
    const QString id = idOf(gallery);
    QTemporaryDir target;
    for (const bool choose : {false, true}) {
        SCOPED_TRACE(choose ? "a folder chosen" : "Escape in the chooser");
        list->scrollToCard(id);
        QWidget* download = waitFor(QStringLiteral("download-project-") + id);
        ASSERT_NE(download, nullptr);
        download->setFocus(Qt::TabFocusReason);
        QTest::keyClick(download, Qt::Key_Return);
        QFileDialog* panel = waitForFilePanel();
        ASSERT_NE(panel, nullptr);
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == panel; }));
        if (choose) {
            // The download holds at its first request to the folder's service.
            standin.control("faults", {{"method", "POST"}, {"path", "/cs"}, {"hold", "linked-download"}});
            ASSERT_TRUE(chooseInFilePanel(panel, {target.path()}));
        } else {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : panel, Qt::Key_Escape);
        }
        // The window manager hands the window its activation back.
        ASSERT_TRUE(waitUntil([] { return !filePanelShown(); }));
        app->activateWindow();
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == app.get(); }));
        if (choose) {
            ASSERT_TRUE(waitUntil([&] {
                const auto download = screen_->state()._downloads.find(id);
                return download != screen_->state()._downloads.end() && download->second->started;
            }));
            EXPECT_EQ(focusedName(), QStringLiteral("browse-project-") + id) << "waits beside it in its card";
            standin.control("faults/release", {{"hold", "linked-download"}});
            ASSERT_TRUE(waitUntil([&] { return screen_->state()._downloads.count(id) == 0; }));
        }
        EXPECT_TRUE(waitUntil([&] { return focusedName() == QStringLiteral("download-project-") + id; }))
            << focusedName().toStdString();
    }
}

}  // namespace
}  // namespace kavro::test
