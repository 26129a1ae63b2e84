// The sharing pool from the workspace: the block notices on the landing and
// the pool they open, and the workspace reloading after a change in the pool.
#include "kavro_uploader/ui/sharing/connection_list.h"
#include "kavro_uploader/ui/sharing/connections_screen.h"
#include "kavro_uploader/ui/tests/workspace_fixture.h"

using namespace kavro;
using namespace kavro::ui;

namespace {

// Adds two helpers to the workspace fixture. Both read the live Navigator under the app, so they
// depend on the app that the fixture has already built.
class SharingFromWorkspace : public kavro::test::WorkspaceFixture {
protected:
    Navigator* navigator() { return app->findChild<Navigator*>(); }
    // Polls instead of looking once, because a click may change the top screen only after events
    // have run. The null check covers an empty stack, where the landing has nothing over it.
    bool topIs(const QString& name) {
        return waitUntil([&] { return navigator()->top() && navigator()->top()->objectName() == name; });
    }
};

TEST_F(SharingFromWorkspace, ABlockByTheOtherSideShowsOnTheLandingAndOpensThePool) {
    // The block is set up before sign-in, so the first load of the landing already finds it.
    standin.control("connections/block", {{"blocker", "demo-recipient"}, {"blocked", "demo-professional"}, {"name", "Riley C."}});
    signIn("demo-professional");
    EXPECT_EQ(text("blockNoticeLine"), "Riley C. has blocked you.");

    click("viewSharingPoolButton");
    ASSERT_TRUE(topIs("connectionsScreen"));
    // The cast is unchecked and relies on the name just matched by topIs. The pointer is used
    // again after two dialogs have opened, so the pool has to stay alive beneath them.
    auto* pool = static_cast<ConnectionsScreen*>(navigator()->top());
    EXPECT_EQ(text("poolTitle"), "Recipient Pool");
    // Row 0 exists only once loading has ended. An invalid index would give an empty string
    // instead of the notice.
    ASSERT_TRUE(waitUntil([pool] { return !pool->isLoading(); }));
    EXPECT_EQ(pool->list()->model()->index(0, 0).data(ConnectionListModel::BlockedByOtherTextRole).toString(),
              "Riley C. has blocked you. Shared collections and new sharing are unavailable.");

    // Blocking from the pool reloads the workspace, and the notices with it.
    const std::size_t loads = sent("getDesktopWorkspace");
    // Sign-in and opening the pool may already have sent these requests, so later checks compare
    // with counts taken here instead of with fixed numbers.
    const std::size_t noticeLoads = sent("getUserConnections");
    ConnectionListView* list = pool->list();
    // The card's buttons are drawn by the delegate and are not widgets, so the click goes to the
    // viewport at the centre of the drawn rectangle. Row 1 is used because row 0 is the one
    // already blocked by the other side.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->buttonRect(1, ConnectionDelegate::Button::Change).center());
    ASSERT_TRUE(topIs("blockDialog"));
    click("blockWithoutSavingButton");
    ASSERT_TRUE(topIs("confirmBlockDialog"));
    click("confirmButton");
    ASSERT_TRUE(topIs("connectionsScreen"));
    // The pool being on top again does not show that the change has finished, so the counts and
    // the blockedByMe flag are read only after isChanging turns false.
    ASSERT_TRUE(waitUntil([pool] { return !pool->isChanging(); }));
    EXPECT_GT(sent("getDesktopWorkspace"), loads);
    EXPECT_TRUE(pool->connections()[1].blockedByMe);

    click("backButton");
    ASSERT_TRUE(waitUntil([&] { return navigator()->depth() == 0; }));
    // One further request is not enough: with a baseline of 2, the count has to reach 4.
    EXPECT_TRUE(waitUntil([&] { return sent("getUserConnections") >= noticeLoads + 2; }));
}

TEST_F(SharingFromWorkspace, TheRecipientPoolCardOpensThePool) {
    signIn("demo-professional");
    EXPECT_EQ(app->findChildren<QWidget*>("blockNoticePanel").size(), 1);
    EXPECT_EQ(waitUntil([&] { return sent("getUserConnections") >= 1; }), true);
    EXPECT_FALSE(app->findChild<QWidget*>("sharingBlockNotices")->isVisible());  // nobody blocked the user
    click("recipientPoolCard");
    ASSERT_TRUE(topIs("connectionsScreen"));
    EXPECT_NE(waitFor("addRecipientButton"), nullptr);
}

TEST_F(SharingFromWorkspace, TheRecipientViewShowsTheNoticesAndOpensTheProfessionalPool) {
    standin.control("connections/block", {{"blocker", "demo-professional"}, {"blocked", "demo-recipient"}, {"name", "Alex M."}});
    signIn("demo-recipient");
    EXPECT_EQ(text("blockNoticeLine"), "Alex M. has blocked you.");
    click("viewSharingPoolButton");
    ASSERT_TRUE(topIs("connectionsScreen"));
    EXPECT_EQ(text("poolTitle"), "Professional Pool");
    EXPECT_EQ(navigator()->top()->findChild<QWidget*>("addRecipientButton"), nullptr);  // adding is for professionals

    click("backButton");
    // Waiting for an empty stack keeps the next topIs from matching the pool that is being closed.
    ASSERT_TRUE(waitUntil([&] { return navigator()->depth() == 0; }));
    click("professionalPoolButton");
    ASSERT_TRUE(topIs("connectionsScreen"));
    // Searching from the top screen keeps the match to the pool just opened.
    EXPECT_EQ(navigator()->top()->findChild<QLabel*>("poolTitle")->text(), "Professional Pool");
}

}  // namespace
