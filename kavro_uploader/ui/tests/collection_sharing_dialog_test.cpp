// The collection sharing dialog against the stand-in: slots, the offered
// pool contacts, sharing, the invitation view, reminders at a full
// collection, adding a contact first, removals and a failed read.
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>

#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/sharing/choice_list.h"
#include "kavro_uploader/ui/sharing/collection_sharing_dialog.h"
#include "kavro_uploader/ui/tests/sharing_fixture.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::Awaited;
using kavro::test::collect;
using kavro::test::runTask;

namespace {

using Result = std::optional<ProjectClientAssignment>;

class CollectionSharingDialogTest : public kavro::test::SharingScreens {
protected:
    void SetUp() override {
        pro = account("pro", "photographer");
        account("riley", "client");
        account("bo", "client");
        standin.control("connections/sharing-limit", {{"uid", "pro"}, {"limit", 2}});
        // Riley is entered twice with addresses that differ only in case, to be treated as one
        // person. Sam is the one contact without an account. These four calls are counted again in
        // the test that adds a contact.
        for (const auto& [name, email] : {std::pair{"Riley", "riley@example.test"}, {"Riley (old)", "RILEY@example.test"},
                                          {"Sam", "sam@example.test"}, {"Bo", "bo@example.test"}})
            runTask(pro->createClient(name, email));
        auto w = runTask(pro->loadWorkspace());
        riley = clientIdFor(w, "riley@example.test");
        // The ids are known only after the workspace is loaded, so Bo's contact is looked up by
        // its address before it is marked as blocked.
        for (const auto& c : w.clients)
            if (c.email == "bo@example.test") standin.control("workspace/client", {{"clientId", c.id.toStdString()}, {"blockedByOther", true}});
        project.id = runTask(pro->createProject(riley, "Hartley Wedding", "", std::nullopt, {}, ""));
        project.name = "Hartley Wedding";
        // Riley takes the first of the two slots, so each test starts with one recipient present
        // and one place left.
        runTask(pro->assignProjectClient(project.id, riley));
    }

    // Opens the dialog with the workspace's current contacts.
    void open() {
        // The dialog gets the contacts as an argument, so they are loaded anew here and include
        // whatever the test changed after SetUp.
        const auto contacts = runTask(pro->loadWorkspace()).clients;
        // The task is not waited for; it goes on while the test drives the widgets. The callback
        // turns an exception into the text that the dialog shows.
        running.emplace(collect(showCollectionSharingDialog(pro, contacts, first, project,
                                                            [](std::exception_ptr e) { return _cleanError(e); }),
                                &out));
        ASSERT_TRUE(topIs("collectionSharingDialog"));
    }

    ChoiceListView* choices() { return visible<ChoiceListView>("recipientChoices"); }

    QStringList offered() {
        QStringList names;
        // The result is empty both when no list is shown and when a list has no entries. Check
        // choices() where the difference matters.
        if (ChoiceListView* view = choices())
            for (const auto& c : view->choiceModel()->choices()) names << c.displayName;
        return names;
    }

    void choose(int row) {
        ChoiceListView* view = choices();
        ASSERT_NE(view, nullptr);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(row, 0)).center());
    }

    std::shared_ptr<CreatorBackend> pro;
    QString riley;
    UploaderProject project;
    Awaited<Result> out;
    // Members are destroyed in reverse order, so the task object goes before out, the place its
    // result is written to.
    std::optional<QCoro::Task<void>> running;
};

TEST_F(CollectionSharingDialogTest, SharesWithAnEligibleContactAndShowsTheInvitation) {
    open();
    EXPECT_EQ(text("slotCount"), "1 of 2 slots used");
    EXPECT_EQ(text("collectionName"), "Hartley Wedding");
    EXPECT_EQ(text("recipientName"), "Riley");
    EXPECT_EQ(text("recipientDetails"), "riley@example.test\nHas access");
    // Riley's two contacts are one person who already has access; Bo blocked the professional.
    EXPECT_EQ(offered(), QStringList{"Sam"});
    // Nothing is chosen yet. The button needs a selected contact, not just a free slot.
    EXPECT_FALSE(waitFor<QPushButton>("shareButton")->isEnabled());

    // The search narrows the list and says when nothing matches.
    waitFor<QLineEdit>("recipientSearch")->setText("zz");
    EXPECT_EQ(text("noChoices"), "No matching recipients.");
    waitFor<QLineEdit>("recipientSearch")->setText("SAM@");
    EXPECT_EQ(offered(), QStringList{"Sam"});

    choose(0);
    EXPECT_TRUE(choices()->choiceModel()->data(choices()->model()->index(0, 0), ChoiceListModel::SelectedRole).toBool());
    click("shareButton");
    // Sam has no account: the dialog turns into the invitation view.
    EXPECT_EQ(text("invitationCode").size(), 8);
    EXPECT_EQ(waitFor<QLabel>("collectionSharingDialogTitle")->text(), "Invitation ready");
    EXPECT_EQ(text("sharingMessage"), "Collection shared. A registration invitation email is queued for sending.");
    EXPECT_EQ(text("invitationHint"), "The recipient can also enter this code in Kavro Haven.");
    // The sharing is done but the dialog stays up to show the code, so its result is not there
    // yet.
    EXPECT_FALSE(out.done);
    // Copying the link also closes the dialog, which then returns the assignment with the same
    // link that is on the clipboard.
    click("copyInvitationLinkButton");
    ASSERT_TRUE(waitUntil([&] { return out.done; }));
    ASSERT_TRUE(out.value);
    EXPECT_FALSE(out.value->clientLinked);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), out.value->url);
    EXPECT_TRUE(out.value->url.endsWith(out.value->code));
}

TEST_F(CollectionSharingDialogTest, AFullCollectionOnlyRemindsPresentRecipients) {
    // Sam takes the second slot before the dialog opens, so it is full from its first read.
    runTask(pro->assignProjectClient(project.id, clientIdFor(runTask(pro->loadWorkspace()), "sam@example.test")));
    open();
    EXPECT_EQ(text("slotCount"), "2 of 2 slots used");
    EXPECT_EQ(text("sharingFull"), "Sharing is full. Remove a recipient or upgrade to add someone.");
    EXPECT_EQ(visible("recipientSearch"), nullptr);
    // The absence of the list is checked directly, since offered() would give the same answer for
    // an empty one.
    EXPECT_EQ(choices(), nullptr);
    EXPECT_EQ(visible("shareButton"), nullptr);
    EXPECT_NE(visible("addContactButton"), nullptr);
    // The rows are waited for before the second one is read, because at(1) needs both to be there.
    ASSERT_TRUE(waitUntil([&] { return visibleAll("recipientRow").size() == 2; }));
    EXPECT_EQ(visibleAll<QLabel>("recipientDetails").at(1)->text(),
              "sam@example.test\nInvitation pending");

    // Riley has an account: the reminder shares again and closes at once.
    click("sendReminderButton");
    ASSERT_TRUE(waitUntil([&] { return out.done; }));
    ASSERT_TRUE(out.value);
    EXPECT_TRUE(out.value->clientLinked);
    // A reminder is the same request as a first sharing, sent for someone who already holds a
    // slot, so it goes through although the collection is full. The last request must name Riley.
    EXPECT_EQ(sent("assignCreatorProjectClient").back()["clientId"], riley.toStdString());
}

TEST_F(CollectionSharingDialogTest, AddsAContactFirstAndSelectsIt) {
    open();
    click("newRecipientButton");
    // Editing a field takes its own error line away and leaves the other's.
    struct Edit {
        const char* field;
        const char* gone;
        const char* stays;
    };
    // The two rounds swap the fields' roles, so each error line is once the one that goes and once
    // the one that stays.
    for (const Edit& edit : {Edit{"nameField", "nameError", "emailError"}, Edit{"emailField", "emailError", "nameError"}}) {
        SCOPED_TRACE(edit.field);
        // The first round leaves "j" in the name, so both fields are emptied to bring up both
        // errors again.
        for (const char* field : {"nameField", "emailField"}) waitFor<QLineEdit>(field)->clear();
        click("addToPoolButton");
        EXPECT_EQ(text("nameError"), "Enter a name.");
        EXPECT_EQ(text("emailError"), "Enter the recipient email.");
        // One letter is enough, even in the address field, where "j" is not valid. Editing removes
        // the message, and the next press of the button checks the value again.
        waitFor<QLineEdit>(edit.field)->setText("j");
        EXPECT_EQ(visible<QLabel>(edit.gone), nullptr);
        EXPECT_NE(visible<QLabel>(edit.stays), nullptr);
    }
    waitFor<QLineEdit>("nameField")->setText("  Jo Park ");
    waitFor<QLineEdit>("emailField")->setText("jo@example");
    click("addToPoolButton");
    EXPECT_EQ(text("emailError"), "Enter a valid email address.");
    EXPECT_TRUE(sent("createCreatorClient").size() == 4u);  // nothing sent for invalid input

    waitFor<QLineEdit>("emailField")->setText(" Jo@Example.test ");
    click("addToPoolButton");
    // The list comes back once the contact has been created, so its return marks the end of the
    // request.
    ASSERT_TRUE(waitUntil([&] { return choices() != nullptr; }));
    // The outer spaces are gone from both values and the address is in lower case, while the name
    // keeps its capitals and the space inside.
    EXPECT_EQ(sent("createCreatorClient").back(), Json({{"displayName", "Jo Park"}, {"email", "jo@example.test"}}));
    EXPECT_EQ(offered(), (QStringList{"Sam", "Jo Park"}));
    // The new contact is in row 1, after Sam, and is selected without a click, so sharing is
    // possible at once.
    EXPECT_TRUE(choices()->choiceModel()->data(choices()->model()->index(1, 0), ChoiceListModel::SelectedRole).toBool());
    EXPECT_TRUE(waitFor<QPushButton>("shareButton")->isEnabled());

    // Done closes without an assignment.
    click("doneButton");
    ASSERT_TRUE(waitUntil([&] { return out.done; }));
    EXPECT_FALSE(out.value);
}

TEST_F(CollectionSharingDialogTest, RemovesAfterAskingAndRetriesAFailedRead) {
    // The dialog reads the recipients as it opens, so the fault has to be set before. It hits one
    // call only, which lets the retry succeed.
    faultOnce("getCreatorProjectRecipients", 500, "Recipients are unavailable.");
    open();
    EXPECT_EQ(text("sharingError"), "Recipients are unavailable.");
    // Without the recipients it is not known who already has access, so no contacts are offered.
    EXPECT_EQ(visible("recipientPicker"), nullptr);
    click("retryButton");
    EXPECT_EQ(text("slotCount"), "1 of 2 slots used");
    EXPECT_EQ(visible("sharingError"), nullptr);

    click("removeRecipientButton");
    ASSERT_TRUE(topIs("removeRecipientDialog"));
    EXPECT_EQ(text("removeRecipientDialogText"),
              "Riley will lose access to this collection. Independent Personal Space copies will remain.");
    confirm(false);
    ASSERT_TRUE(topIs("collectionSharingDialog"));
    // Declining returns to the sharing dialog and sends nothing. The count of one at the end shows
    // that only the confirmed removal was sent.
    EXPECT_TRUE(sent("removeCreatorProjectRecipient").empty());

    click("removeRecipientButton");
    confirm(true);
    ASSERT_TRUE(topIs("collectionSharingDialog"));
    // The removal and the new count arrive from the server after the question has closed, so the
    // text is waited for. The checks below rely on that updated state.
    ASSERT_TRUE(waitUntil([&] { return text("slotCount") == "0 of 2 slots used"; }));
    EXPECT_EQ(text("noRecipients"), "No recipients yet.");
    EXPECT_EQ(offered(), (QStringList{"Riley", "Sam"}));  // the linked one represents Riley
    EXPECT_EQ(sent("removeCreatorProjectRecipient").size(), 1u);
}

}  // namespace
