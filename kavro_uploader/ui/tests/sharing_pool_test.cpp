// The sharing pool page against the stand-in: both kinds of pool, search and
// the "Blocked by me" filter, abuse reports, unblocking and adding a
// recipient.
#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>

#include "kavro_common/errors.h"
#include "kavro_connections/connections_gateway.h"
#include "kavro_uploader/connections_channel.h"
#include "kavro_uploader/ui/sharing/connection_list.h"
#include "kavro_uploader/ui/sharing/connections_screen.h"
#include "kavro_uploader/ui/snack_bar.h"
#include "kavro_uploader/ui/tests/sharing_fixture.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::runTask;
using kavro::test::spinFor;
using Button = ConnectionDelegate::Button;

namespace {

class SharingPoolTest : public kavro::test::SharingScreens {
protected:
    // Riley and Bo have both an account and a contact entry, while Sam is only a contact, which
    // the report test needs for its refusal. The order of creation matters too: the tests expect
    // the rows as Riley, Sam, Bo.
    void SetUp() override {
        pro = account("pro", "photographer");
        riley = account("riley", "client");
        account("bo", "client");
        runTask(pro->createClient("Riley", "riley@example.test"));
        runTask(pro->createClient("Sam", "sam@example.test"));
        runTask(pro->createClient("Bo", "bo@example.test"));
    }

    ConnectionsScreen* openPool(std::shared_ptr<CreatorBackend> backend, bool professional) {
        // The workspace's reload; it fails with `changeFailure` when one is set.
        PoolAction changed = [this]() -> QCoro::Task<void> {
            // Counted when the reload is called, before its outcome is known, so a failing reload
            // counts as well.
            ++changes;
            // The failure goes in as a parameter, which a coroutine copies into its own frame.
            // Each reload therefore keeps the value it was called with, even if the test resets
            // `changeFailure` afterwards.
            return [](std::optional<std::string> failure) -> QCoro::Task<void> {
                if (failure) throw StateError(*failure);
                co_return;
            }(changeFailure);
        };
        auto* screen = new ConnectionsScreen(connectionsGateway(backend), professional, {}, {}, changed);
        // The pushed route's task is stored in the fixture rather than awaited, because the page
        // ends only when it is closed and awaiting it here would block the test.
        running.push_back(navigator.push(screen));
        EXPECT_TRUE(waitUntil([screen] { return !screen->isLoading(); }));
        return screen;
    }

    // Reads the list's model in row order, so with a search or filter on it gives just the rows
    // that are left. rowOf turns a position in this list into a row number, which is why display
    // names must be unique within a test.
    QStringList names(ConnectionsScreen* screen) {
        QStringList out;
        for (const auto& c : screen->list()->connectionModel()->connections()) out << c.displayName;
        return out;
    }

    // Gives -1 for a name that is not listed. clickRow checks for that; field and openRowMenu do
    // not, so their callers must name a listed row.
    int rowOf(ConnectionsScreen* screen, const QString& name) { return static_cast<int>(names(screen).indexOf(name)); }

    // The row's buttons are hit by position: the click goes to the viewport at the centre of the
    // rectangle the list reports for that button. A failed ASSERT here ends only this helper, and
    // the calling test runs on.
    void clickRow(ConnectionsScreen* screen, const QString& name, Button button) {
        const int row = rowOf(screen, name);
        ASSERT_GE(row, 0) << name.toStdString();
        ConnectionListView* list = screen->list();
        ASSERT_TRUE(waitUntil([list] { return !list->isBusy(); }));
        // Brings the row into the viewport before buttonRect is asked, as a click outside the
        // visible area would miss it.
        list->scrollTo(list->model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->buttonRect(row, button).center());
    }

    QString field(ConnectionsScreen* screen, const QString& name, int role) {
        return screen->list()->model()->index(rowOf(screen, name), 0).data(role).toString();
    }

    // Opens the row menu of the card of `name`, as a right click does.
    QMenu* openRowMenu(ConnectionsScreen* screen, const QString& name) {
        ConnectionListView* list = screen->list();
        const QPoint at = list->visualRect(list->model()->index(rowOf(screen, name), 0)).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &event);
        // The event above is delivered synchronously, so the menu exists by now. The last child is
        // the newest one, which matters when a menu opened earlier in the same test has not been
        // deleted yet.
        const QList<QMenu*> menus = list->findChildren<QMenu*>("connectionMenu");
        return menus.isEmpty() ? nullptr : menus.last();
    }

    static QAction* action(QMenu* menu, const QString& text) {
        for (QAction* a : menu->actions())
            if (a->text() == text) return a;
        return nullptr;
    }

    // The next "getUserConnections" answers `connections` (records as the backend sends them).
    void nextPoolIs(const Json& connections) {
        // A fault with status 200 serves as a canned success. The body is sent as text, so the
        // reply is dumped to a string inside the outer JSON.
        standin.control("faults", {{"method", "POST"},
                                   {"path", "/functions/getUserConnections"},
                                   {"status", 200},
                                   {"body", Json({{"result", {{"connections", connections}}}}).dump()}});
    }

    // Neither side has blocked the other in these records, so the row menu still offers "Block".
    static Json record(const std::string& id, const std::string& name) {
        return {{"id", id}, {"displayName", name}, {"email", ""}, {"blockedByMe", false}, {"blockedByOther", false}};
    }

    std::shared_ptr<CreatorBackend> pro, riley;
    // While set, every workspace reload throws a StateError with this text; reset it to let the
    // next one succeed.
    std::optional<std::string> changeFailure;
    int changes = 0;
    std::vector<QCoro::Task<QVariant>> running;
};

TEST_F(SharingPoolTest, SearchFilterAndBothKindsOfPool) {
    // Both blocks are in place before the page opens, so its first load already carries them. For
    // pro they give one contact blocked by pro and one who has blocked pro.
    standin.control("connections/block", {{"blocker", "pro"}, {"blocked", "bo"}});
    standin.control("connections/block", {{"blocker", "riley"}, {"blocked", "pro"}, {"name", "  "}});
    auto* screen = openPool(pro, true);
    EXPECT_EQ(text("poolTitle"), "Recipient Pool");
    EXPECT_EQ(text("poolIntro"), "People you share collections with.");
    EXPECT_NE(visible("addRecipientButton"), nullptr);
    EXPECT_EQ(names(screen), (QStringList{"Riley", "Sam", "Bo"}));
    // Blocked under a blank name: the display name stands in front.
    EXPECT_EQ(field(screen, "Riley", ConnectionListModel::BlockedByOtherTextRole),
              "Riley has blocked you. Shared collections and new sharing are unavailable.");
    EXPECT_TRUE(screen->list()->model()->index(rowOf(screen, "Bo"), 0).data(ConnectionListModel::BlockedByMeRole).toBool());

    auto* search = waitFor<QLineEdit>("poolSearch");
    EXPECT_EQ(search->placeholderText(), "Search by name");
    search->setText("SAM@EXAMPLE");  // the name search finds e-mail addresses
    EXPECT_EQ(names(screen), QStringList{"Sam"});
    search->clear();
    click("blockedByMeChip");
    EXPECT_EQ(names(screen), QStringList{"Bo"});
    // The "Blocked by me" filter is still on. Riley matches the text but was not blocked by pro,
    // so the two conditions together leave no row.
    search->setText("riley");
    EXPECT_EQ(text("noMatchingAccounts"), "No matching accounts.");
    // Only the block filter is lifted; the search text stays, hence one row and not three.
    click("allChip");
    EXPECT_EQ(names(screen), QStringList{"Riley"});

    // The other side of the same pool.
    click("backButton");
    auto* recipientSide = openPool(riley, false);
    EXPECT_EQ(text("poolTitle"), "Professional Pool");
    EXPECT_EQ(text("poolIntro"), "Professionals who have shared collections with you.");
    EXPECT_EQ(visible("addRecipientButton"), nullptr);
    EXPECT_EQ(names(recipientSide), QStringList{"pro"});
    // The same block that pro saw as Riley's doing reads as "by me" from Riley's side.
    EXPECT_TRUE(recipientSide->list()->model()->index(0, 0).data(ConnectionListModel::BlockedByMeRole).toBool());
}

TEST_F(SharingPoolTest, ReportsNeedADescriptionAndARegisteredAccount) {
    auto* screen = openPool(pro, true);
    clickRow(screen, "Riley", Button::Report);
    ASSERT_TRUE(topIs("reportDialog"));
    EXPECT_EQ(text("reportDialogTitle"), "Report Riley");
    auto* reason = waitFor<QComboBox>("reportReason");
    EXPECT_EQ(reason->currentText(), "Shared without permission");
    reason->setCurrentIndex(reason->findText("Harassment"));
    // The length is judged after trimming: this text has nine characters but only four that count.
    // The next one has eight, of which five count, and it is accepted and sent without its spaces.
    waitFor<QPlainTextEdit>("reportDescription")->setPlainText("  abcd   ");
    click("sendReportButton");
    EXPECT_TRUE(topIs("reportDialog"));  // four characters: stays open, sends nothing
    waitFor<QPlainTextEdit>("reportDescription")->setPlainText("  abcde ");
    click("sendReportButton");
    ASSERT_TRUE(topIs("connectionsScreen"));
    // The count also confirms that the four-character attempt sent nothing.
    ASSERT_TRUE(waitUntil([&] { return standin.control("connections/reports").size() == 1; }));
    const Json report = standin.control("connections/reports")[0];
    EXPECT_EQ(report["targetUid"], "riley");  // without "uid:"
    EXPECT_EQ(report["reason"], "harassment");
    EXPECT_EQ(report["description"], "abcde");
    EXPECT_TRUE(waitUntil([&] {
        return navigator.snackBar()->text() == "Report submitted for manual review. You can also block this account.";
    }));

    // A contact who has not registered is refused before anything is sent.
    clickRow(screen, "Sam", Button::Report);
    ASSERT_TRUE(topIs("reportDialog"));
    waitFor<QPlainTextEdit>("reportDescription")->setPlainText("Unwanted invitation");
    click("sendReportButton");
    EXPECT_EQ(text("poolError"), "This person has not registered yet. Contact support to report this invitation.");
    EXPECT_NE(visible("retryButton"), nullptr);
    // Still the one request from Riley's report.
    EXPECT_EQ(sent("reportAbuse").size(), 1u);
}

TEST_F(SharingPoolTest, TheReportDescriptionRefusesWhatPassesTwoThousandCharacters) {
    auto* screen = openPool(pro, true);
    clickRow(screen, "Riley", Button::Report);
    ASSERT_TRUE(topIs("reportDialog"));
    auto* description = waitFor<QPlainTextEdit>("reportDescription");
    const QString start = QString(1995, QChar('d')) + "tail";  // 1,999 characters
    description->setPlainText(start);
    description->setFocus();
    // The paste goes in near the start, so a limit kept by cutting the end of the whole text would
    // lose part of "tail" and show up in the comparison.
    QTextCursor cursor = description->textCursor();
    cursor.setPosition(5);
    description->setTextCursor(cursor);
    // One emoji of two fits: a character is a code point, never half of one.
    QGuiApplication::clipboard()->setText(QStringLiteral("\U0001F600\U0001F601"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
    // The count is 1,999 + 1 = 2,000 code points, exactly the limit, although the QString holds
    // 2,001 UTF-16 units because an emoji takes two. Limiting by QString::size() would wrongly
    // refuse it.
    const QString pasted = start.left(5) + QStringLiteral("\U0001F600") + start.mid(5);
    EXPECT_EQ(description->toPlainText(), pasted);
    QTest::keyClicks(QApplication::focusWidget(), "x");
    EXPECT_EQ(description->toPlainText(), pasted);
    // One undo must restore the start: the shortened paste is a single step, and the refused "x"
    // has left no step of its own.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(description->toPlainText(), start);
    click("cancelButton");
}

TEST_F(SharingPoolTest, UnblockAsksFirstAndOnlyAYesChangesAnything) {
    standin.control("connections/block", {{"blocker", "pro"}, {"blocked", "bo"}});
    auto* screen = openPool(pro, true);
    // Opening the page has already loaded the list, so later counts are compared with this one and
    // not with zero.
    const std::size_t loads = sent("getUserConnections").size();
    clickRow(screen, "Bo", Button::Change);
    ASSERT_TRUE(topIs("unblockDialog"));
    EXPECT_EQ(text("unblockDialogTitle"), "Unblock Bo?");
    EXPECT_EQ(text("unblockDialogText"), "Sharing can resume if the other person has not also blocked you and the "
                                         "collections are still shared with your account.");
    // A No sends nothing and reloads nothing.
    confirm(false);
    ASSERT_TRUE(waitUntil([&] { return !screen->isChanging(); }));
    // Something that must not happen cannot be waited for, so the event loop gets a moment in
    // which a stray request or reload would show.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(sent("getUserConnections").size(), loads);
    EXPECT_TRUE(sent("setUserBlock").empty());

    clickRow(screen, "Bo", Button::Change);
    confirm(true);
    ASSERT_TRUE(waitUntil([&] { return !screen->isChanging(); }));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(sent("getUserConnections").size(), loads + 1);
    // A block is changed by connection id, with its "uid:" prefix, whereas a report names the bare
    // uid.
    EXPECT_EQ(sent("setUserBlock").back(), Json({{"connectionId", "uid:bo"}, {"blocked", false}, {"requireSaved", false}}));
    EXPECT_FALSE(screen->list()->model()->index(rowOf(screen, "Bo"), 0).data(ConnectionListModel::BlockedByMeRole).toBool());
}

TEST_F(SharingPoolTest, AddRecipientValidatesKeepsFailuresInsideAndReloads) {
    auto* screen = openPool(pro, true);
    click("addRecipientButton");
    ASSERT_TRUE(topIs("addRecipientDialog"));
    click("addButton");
    EXPECT_EQ(text("nameError"), "Enter a name.");
    EXPECT_EQ(text("emailError"), "Enter a valid email.");
    // Each field's line goes when that field is edited.
    waitFor<QLineEdit>("nameField")->setText(" Jo Park ");
    EXPECT_EQ(visible<QLabel>("nameError"), nullptr);
    EXPECT_NE(visible<QLabel>("emailError"), nullptr);
    waitFor<QLineEdit>("emailField")->setText(" Jo@Example.test ");
    EXPECT_EQ(visible<QLabel>("emailError"), nullptr);

    faultOnce("createCreatorClient", 400, "Your recipient pool is full. Remove a contact first.");
    click("addButton");
    EXPECT_EQ(text("addError"), "Your recipient pool is full. Remove a contact first.");
    EXPECT_TRUE(topIs("addRecipientDialog"));
    EXPECT_EQ(visible("poolError"), nullptr);

    // Trying again takes the last reason away while it runs.
    standin.control("faults", {{"method", "POST"}, {"path", "/functions/createCreatorClient"}, {"hold", "add"}});
    // The held request stays unanswered until the release below, which keeps the saving state in
    // place long enough to be checked.
    click("addButton");
    ASSERT_TRUE(waitUntil([&] {
        auto* add = visible<QPushButton>("addButton");
        return add && add->text() == QString::fromUtf8("Adding\u2026");
    }));
    EXPECT_EQ(visible("addError"), nullptr);
    standin.control("faults/release", {{"hold", "add"}});
    ASSERT_TRUE(topIs("connectionsScreen"));
    // Both fields are sent without their outer spaces, and the capital in the address is kept.
    EXPECT_EQ(sent("createCreatorClient").back(), Json({{"displayName", "Jo Park"}, {"email", "Jo@Example.test"}}));
    ASSERT_TRUE(waitUntil([&] { return names(screen).size() == 4; }));
    // Only the successful attempt reloads the workspace; the refused one did not.
    EXPECT_EQ(changes, 1);
}

TEST_F(SharingPoolTest, AFailedReloadAfterAddingStaysShownAndTheListKeepsWhatItHad) {
    auto* screen = openPool(pro, true);
    const std::size_t loads = sent("getUserConnections").size();
    // Set after the page has opened and before adding, so the contact is created and only the
    // reload that follows fails.
    changeFailure = "The workspace could not be reloaded.";
    click("addRecipientButton");
    ASSERT_TRUE(topIs("addRecipientDialog"));
    waitFor<QLineEdit>("nameField")->setText("Jo Park");
    waitFor<QLineEdit>("emailField")->setText("jo@example.test");
    click("addButton");
    ASSERT_TRUE(topIs("connectionsScreen"));
    EXPECT_EQ(text("poolError"), "Jo Park was added to your recipient pool, but the list could not be reloaded.");
    EXPECT_NE(visible("retryButton"), nullptr);
    EXPECT_EQ(changes, 1);
    // The workspace's reload comes first, and its failure keeps the list's own reload from being
    // sent.
    EXPECT_EQ(sent("getUserConnections").size(), loads);
    EXPECT_EQ(names(screen), (QStringList{"Riley", "Sam", "Bo"}));

    // Retry does what is left: the workspace's reload, then the list's.
    changeFailure.reset();
    click("retryButton");
    ASSERT_TRUE(waitUntil([&] { return names(screen).size() == 4; }));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(visible("poolError"), nullptr);
    // Three from SetUp and one from the dialog: Retry must not create the contact a second time.
    EXPECT_EQ(sent("createCreatorClient").size(), 4u);
}

// A failed block preview is tried again by its Retry or by Block, and its
// line shows and goes without moving a row under the pointer.
TEST_F(SharingPoolTest, AFailedBlockPreviewIsTriedAgainAndItsLineMovesNoRow) {
    auto* screen = openPool(pro, true);
    // Measured in the page's coordinates and not the viewport's, so a list pushed down as a whole
    // by the error line is noticed as well.
    const auto rowTop = [screen] {
        ConnectionListView* list = screen->list();
        return list->viewport()->mapTo(screen, list->visualRect(list->model()->index(0, 0)).topLeft());
    };
    const QPoint before = rowTop();
    // Each pass fails the first preview and lets the second succeed, started once by the Retry
    // button and once by pressing the row's button again.
    for (const char* again : {"retryButton", "block"}) {
        faultOnce("getBlockPreservationPreview", 400, "The preview is unavailable.");
        clickRow(screen, "Sam", Button::Change);
        EXPECT_EQ(text("poolError"), "The preview is unavailable.");
        EXPECT_NE(visible("retryButton"), nullptr);
        EXPECT_EQ(rowTop(), before) << "the error line moved the rows";

        if (std::string(again) == "block")
            clickRow(screen, "Sam", Button::Change);
        else
            click(again);
        ASSERT_TRUE(topIs("blockDialog")) << again;
        // The dialog is the top route now and `visible` would search only inside it, so the page's
        // own widgets are looked up from the page.
        EXPECT_FALSE(screen->findChild<QWidget*>("poolError")->isVisibleTo(screen)) << "nothing failed this time";
        EXPECT_FALSE(screen->findChild<QWidget*>("retryButton")->isVisibleTo(screen));
        click("cancelButton");
        // Cancelling ends the change only once the page has resumed from the dialog; the next pass
        // must start from an idle page.
        ASSERT_TRUE(waitUntil([&] { return !screen->isChanging(); }));
    }
    EXPECT_EQ(rowTop(), before);
}

TEST_F(SharingPoolTest, TheRowMenuActsOnTheAccountItWasOpenedForAfterAReload) {
    auto* screen = openPool(pro, true);
    const QString samId = screen->list()->connectionModel()->at(rowOf(screen, "Sam")).id;
    // The start position the test relies on. After the reload Riley takes row 1, so a menu that
    // remembered its row would act on Riley.
    ASSERT_EQ(rowOf(screen, "Sam"), 1);

    // A reload lands while the menu is open and moves Sam to the first row.
    QMenu* menu = openRowMenu(screen, "Sam");
    ASSERT_NE(menu, nullptr);
    nextPoolIs(Json::array({record(samId.toStdString(), "Sam"), record("uid:riley", "Riley"), record("uid:bo", "Bo")}));
    // Pressed by a direct call, since an open popup menu takes the mouse input that the fixture's
    // `click` would send.
    waitFor<QAbstractButton>("refreshButton")->click();
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading() && rowOf(screen, "Sam") == 0; }));
    ASSERT_NE(action(menu, "Block"), nullptr);
    action(menu, "Block")->trigger();
    // Triggering an action from code does not close the menu as choosing it with the mouse would.
    menu->close();
    ASSERT_TRUE(topIs("blockDialog"));
    EXPECT_EQ(text("blockDialogTitle"), "Block Sam?");
    EXPECT_EQ(sent("getBlockPreservationPreview").back(), Json({{"connectionId", samId.toStdString()}}));
    click("cancelButton");
    ASSERT_TRUE(waitUntil([&] { return !screen->isChanging(); }));

    // A reload without Sam: the menu opened for Sam does nothing.
    menu = openRowMenu(screen, "Sam");
    ASSERT_NE(menu, nullptr);
    nextPoolIs(Json::array({record("uid:riley", "Riley"), record("uid:bo", "Bo")}));
    waitFor<QAbstractButton>("refreshButton")->click();
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading() && names(screen) == QStringList({"Riley", "Bo"}); }));
    action(menu, "Report account")->trigger();
    action(menu, "Block")->trigger();
    spinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(topIs("connectionsScreen"));
    // The one preview is from the first half; the menu of the vanished row added none.
    EXPECT_EQ(sent("getBlockPreservationPreview").size(), 1u);
}

TEST_F(SharingPoolTest, EscapeCancelsAddingARecipientUnlessItIsSaving) {
    openPool(pro, true);
    click("addRecipientButton");
    ASSERT_TRUE(topIs("addRecipientDialog"));
    auto* name = waitFor<QLineEdit>("nameField");
    name->setFocus();
    QTest::mouseClick(navigator.top()->parentWidget(), Qt::LeftButton, {}, QPoint(3, 3));  // the barrier
    EXPECT_TRUE(topIs("addRecipientDialog")) << "a click outside does not close it";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(topIs("connectionsScreen"));
    EXPECT_EQ(changes, 0);

    // While saving, Escape does nothing.
    click("addRecipientButton");
    ASSERT_TRUE(topIs("addRecipientDialog"));
    waitFor<QLineEdit>("nameField")->setText("Jo Park");
    waitFor<QLineEdit>("emailField")->setText("jo@example.test");
    standin.control("faults", {{"method", "POST"}, {"path", "/functions/createCreatorClient"}, {"hold", "save"}});
    click("addButton");
    ASSERT_TRUE(waitUntil([&] { return waitFor<QAbstractButton>("addButton")->text() == "Adding\u2026"; }));
    // Focus is put on the dialog itself so that Escape surely reaches it, whatever had the focus
    // when saving began.
    navigator.top()->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(topIs("addRecipientDialog"));
    standin.control("faults/release", {{"hold", "save"}});
    ASSERT_TRUE(topIs("connectionsScreen"));  // the save ends and closes it
    // The dialog closes before the reload is necessarily counted, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return changes == 1; }));
}

}  // namespace
