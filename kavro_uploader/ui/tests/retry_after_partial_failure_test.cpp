// Steps that make something and then reload, against the demo stand-in:
// when the service made it but the reload after it failed, trying again
// does only what is left, and ends as a clean first try would.
#include <QLineEdit>
#include <QTest>

#include "kavro_uploader/ui/sharing/connection_list.h"
#include "kavro_uploader/ui/sharing/connections_screen.h"
#include "kavro_uploader/ui/tests/workspace_fixture.h"

using namespace kavro;
using namespace kavro::ui;

namespace {

class RetryAfterPartialSuccess;

struct PartialSuccess {
    const char* step;
    const char* uid;
    void (*open)(RetryAfterPartialSuccess&);    // up to the filled-in form
    std::vector<std::string> failingAfter;      // the calls after the making that fail once
    void (*submit)(RetryAfterPartialSuccess&);  // as the user first does it
    const char* errorLabel;                     // where the reason shows
    void (*retry)(RetryAfterPartialSuccess&);
    std::string making;                         // the call that makes it
    void (*finished)(RetryAfterPartialSuccess&);  // as after a clean first try
};

void PrintTo(const PartialSuccess& step, std::ostream* out) { *out << step.step; }

class RetryAfterPartialSuccess : public kavro::test::WorkspaceFixture,
                                 public ::testing::WithParamInterface<PartialSuccess> {
public:
    using WorkspaceFixture::app;
    using WorkspaceFixture::sent;
    using WorkspaceFixture::waitFor;
    using WorkspaceFixture::waitUntil;

    Navigator* navigator() { return app->findChild<Navigator*>(); }
    bool topIs(const QString& name) {
        return waitUntil([&] { return navigator()->top() && navigator()->top()->objectName() == name; });
    }
    // A press once the button takes it.
    void press(const QString& name) {
        auto* button = waitFor<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        ASSERT_TRUE(waitUntil([button] { return button->isEnabled(); })) << name.toStdString();
        ASSERT_TRUE(kavro::test::clickWhenLaidOut(button)) << name.toStdString();
    }
    void type(const QString& field, const QString& text) {
        auto* edit = waitFor<QLineEdit>(field);
        ASSERT_NE(edit, nullptr) << field.toStdString();
        edit->setText(text);
    }
    ConnectionsScreen* pool() {
        return topIs(QStringLiteral("connectionsScreen")) ? static_cast<ConnectionsScreen*>(navigator()->top()) : nullptr;
    }
    int count(const std::vector<UploaderProject>& projects, const QString& name) {
        return static_cast<int>(std::count_if(projects.begin(), projects.end(),
                                              [&](const UploaderProject& p) { return p.name == name; }));
    }

    UploaderWorkspaceScreen* screen = nullptr;
};

const QString kNewName = QStringLiteral("Avery Quinn");

// ---- New recipient from the sharing dialog ------------------------------------

void openNewRecipientForm(RetryAfterPartialSuccess& t) {
    t.screen->showProjects();
    t.press(QStringLiteral("manageSharingButton"));
    t.press(QStringLiteral("newRecipientButton"));
    t.type(QStringLiteral("nameField"), kNewName);
    t.type(QStringLiteral("emailField"), QStringLiteral("avery@example.test"));
}
void pressReturnInTheForm(RetryAfterPartialSuccess& t) {
    QLineEdit* email = t.waitFor<QLineEdit>(QStringLiteral("emailField"));
    ASSERT_TRUE(t.waitUntil([email] { return email->isEnabled(); }));
    QTest::keyClick(email, Qt::Key_Return);
}
void addedAndChosen(RetryAfterPartialSuccess& t) {
    // The form closes and the new contact is the one to share with.
    ASSERT_TRUE(t.waitUntil([&] { return !t.app->findChild<QWidget*>(QStringLiteral("addContactForm"))->isVisible(); }));
    auto* share = t.waitFor<QPushButton>(QStringLiteral("shareButton"));
    ASSERT_TRUE(share && t.waitUntil([share] { return share->isEnabled(); }));
    EXPECT_FALSE(t.app->findChild<QLabel*>(QStringLiteral("sharingError"))->isVisible());
    t.press(QStringLiteral("doneButton"));
    ASSERT_TRUE(t.waitUntil([&] {
        const auto& w = t.screen->state()._workspace;
        return t.navigator()->depth() == 0 && w &&
               std::any_of(w->clients.begin(), w->clients.end(), [](const UploaderClient& c) { return c.displayName == kNewName; });
    }));
    const auto& clients = t.screen->state()._workspace->clients;
    EXPECT_EQ(std::count_if(clients.begin(), clients.end(), [](const UploaderClient& c) { return c.displayName == kNewName; }), 1);
}

// ---- New collection --------------------------------------------------------------

void openNewCollectionForm(RetryAfterPartialSuccess& t) {
    t.screen->showProjects();
    t.press(QStringLiteral("newCollectionButton"));
    t.type(QStringLiteral("projectNameField"), QStringLiteral("Lisbon Engagement"));
}
void pressCreateCollection(RetryAfterPartialSuccess& t) { t.press(QStringLiteral("projectDetailsSave")); }
void collectionCreatedAndSelected(RetryAfterPartialSuccess& t) {
    ASSERT_TRUE(t.waitUntil([&] { return t.navigator()->depth() == 0; }));
    ASSERT_TRUE(t.waitUntil([&] {
        const auto& selected = t.screen->state()._selectedProject;
        return selected && selected->name == QStringLiteral("Lisbon Engagement");
    }));
    EXPECT_EQ(t.count(t.screen->state()._workspace->projects, QStringLiteral("Lisbon Engagement")), 1);
    EXPECT_FALSE(t.screen->state()._errorText);
}

// ---- New private collection (a recipient's) ---------------------------------------

void openPrivateCollectionForm(RetryAfterPartialSuccess& t) {
    t.press(QStringLiteral("createPrivateCollectionButton"));
    auto* name = t.waitFor<QLineEdit>(QStringLiteral("createCollectionName"));
    ASSERT_NE(name, nullptr);
    QTest::keyClicks(name, QStringLiteral("Summer"));
}
void pressCreatePrivate(RetryAfterPartialSuccess& t) { t.press(QStringLiteral("createCollectionCreate")); }
void createThePrivateCollectionAgain(RetryAfterPartialSuccess& t) {
    ASSERT_TRUE(t.waitUntil([&] { return !t.screen->state()._savingProject; }));
    openPrivateCollectionForm(t);
    pressCreatePrivate(t);
}
void privateCollectionShownAndSelected(RetryAfterPartialSuccess& t) {
    ASSERT_TRUE(t.waitUntil([&] {
        const auto& selected = t.screen->state()._selectedProject;
        return !t.screen->state()._savingProject && selected && selected->name == QStringLiteral("Summer");
    }));
    EXPECT_EQ(t.count(t.screen->state()._workspace->personalProjects, QStringLiteral("Summer")), 1);
    EXPECT_FALSE(t.screen->state()._errorText);
}

// ---- Add recipient in the sharing pool -------------------------------------------

void openPoolAddForm(RetryAfterPartialSuccess& t) {
    t.press(QStringLiteral("recipientPoolCard"));
    ConnectionsScreen* pool = t.pool();
    ASSERT_NE(pool, nullptr);
    // The landing's notices have read the pool too: no reload of theirs is
    // left to take the failure meant for the page.
    ASSERT_TRUE(t.waitUntil([&] { return !pool->isLoading() && t.sent("getUserConnections") >= 2; }));
    t.press(QStringLiteral("addRecipientButton"));
    t.type(QStringLiteral("nameField"), kNewName);
    t.type(QStringLiteral("emailField"), QStringLiteral("avery@example.test"));
}
void pressAdd(RetryAfterPartialSuccess& t) { t.press(QStringLiteral("addButton")); }
void pressRetry(RetryAfterPartialSuccess& t) { t.press(QStringLiteral("retryButton")); }
void listedOnceInThePool(RetryAfterPartialSuccess& t) {
    ConnectionsScreen* pool = t.pool();
    ASSERT_NE(pool, nullptr);
    const auto listed = [pool] {
        int n = 0;
        for (const auto& c : pool->connections()) n += c.displayName == kNewName ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(t.waitUntil([&] { return !pool->isLoading() && listed() > 0; }));
    EXPECT_EQ(listed(), 1);
    EXPECT_FALSE(t.app->findChild<QLabel*>(QStringLiteral("poolError"))->isVisible());
}

// ---- Block, saving the shared collections first ------------------------------------

void openBlockDialog(RetryAfterPartialSuccess& t) {
    t.press(QStringLiteral("professionalPoolButton"));
    ConnectionsScreen* pool = t.pool();
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(t.waitUntil([pool] { return !pool->isLoading() && !pool->connections().empty(); }));
    ConnectionListView* list = pool->list();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->buttonRect(0, ConnectionDelegate::Button::Change).center());
    ASSERT_TRUE(t.topIs(QStringLiteral("blockDialog")));
}
void pressSaveThenBlock(RetryAfterPartialSuccess& t) { t.press(QStringLiteral("saveThenBlockButton")); }
void savedOnceAndBlocked(RetryAfterPartialSuccess& t) {
    ConnectionsScreen* pool = t.pool();
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(t.waitUntil([pool] { return !pool->isChanging() && !pool->isLoading(); }));
    ASSERT_FALSE(pool->connections().empty());
    EXPECT_TRUE(pool->connections().front().blockedByMe);
    ASSERT_TRUE(t.waitUntil([&] {
        return t.count(t.screen->state()._workspace->personalProjects, QStringLiteral("Hartley Wedding")) > 0;
    }));
    EXPECT_EQ(t.count(t.screen->state()._workspace->personalProjects, QStringLiteral("Hartley Wedding")), 1);
}

// ---- Save a shared collection to Personal Space ----------------------------------------

QString hartleyWeddingSave(RetryAfterPartialSuccess& t) {
    EXPECT_TRUE(t.waitUntil([&] { return t.screen->state()._workspace.get() != nullptr; }));
    for (const UploaderProject& project : t.screen->state()._workspace->sharedProjects)
        if (project.name == QStringLiteral("Hartley Wedding")) return QStringLiteral("save-project-") + project.id;
    ADD_FAILURE() << "Hartley Wedding is not shared";
    return {};
}
void noForm(RetryAfterPartialSuccess&) {}
void pressSaveToPersonalSpace(RetryAfterPartialSuccess& t) { t.press(hartleyWeddingSave(t)); }
void savedOnceAndShown(RetryAfterPartialSuccess& t) {
    ASSERT_TRUE(t.waitUntil([&] {
        return !t.screen->state()._errorText &&
               t.count(t.screen->state()._workspace->personalProjects, QStringLiteral("Hartley Wedding")) > 0;
    }));
    EXPECT_EQ(t.count(t.screen->state()._workspace->personalProjects, QStringLiteral("Hartley Wedding")), 1);
}

const PartialSuccess kSteps[] = {
    {"NewRecipientInTheSharingDialog", "demo-professional", openNewRecipientForm, {"getDesktopWorkspace"},
     pressReturnInTheForm, "sharingError", pressReturnInTheForm, "createCreatorClient", addedAndChosen},
    {"NewCollection", "demo-professional", openNewCollectionForm, {"getDesktopWorkspace"}, pressCreateCollection,
     "projectDetailsError", pressCreateCollection, "createCreatorProject", collectionCreatedAndSelected},
    {"NewPrivateCollection", "demo-recipient", openPrivateCollectionForm, {"getDesktopWorkspace"}, pressCreatePrivate,
     "recipientError", createThePrivateCollectionAgain, "createCreatorProject", privateCollectionShownAndSelected},
    // The workspace's reload fails too, so nothing of the landing reads the
    // pool again and the page's own reload meets the failure.
    {"AddRecipientInThePool", "demo-professional", openPoolAddForm, {"getDesktopWorkspace", "getUserConnections"},
     pressAdd, "poolError", pressRetry, "createCreatorClient", listedOnceInThePool},
    {"BlockAfterSavingToPersonalSpace", "demo-recipient", openBlockDialog, {"setUserBlock"}, pressSaveThenBlock,
     "blockError", pressSaveThenBlock, "copySharedProjectToPersonalSpace", savedOnceAndBlocked},
    {"SaveToPersonalSpace", "demo-recipient", noForm, {"getDesktopWorkspace"}, pressSaveToPersonalSpace,
     "recipientError", pressSaveToPersonalSpace, "copySharedProjectToPersonalSpace", savedOnceAndShown},
};

TEST_P(RetryAfterPartialSuccess, TryingAgainDoesOnlyWhatIsLeft) {
    const PartialSuccess& step = GetParam();
    screen = signIn(step.uid);
    ASSERT_NE(screen, nullptr);
    step.open(*this);
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t made = sent(step.making);
    for (const std::string& function : step.failingAfter)
        standin.control("faults", {{"path", "/functions/" + function},
                                   {"status", 500},
                                   {"body", R"({"error":{"message":"INTERNAL","status":"INTERNAL"}})"}});
    step.submit(*this);
    EXPECT_EQ(text(QString::fromUtf8(step.errorLabel)), QStringLiteral("The secure service could not complete this request."));
    EXPECT_EQ(sent(step.making), made + 1);

    step.retry(*this);
    step.finished(*this);
    EXPECT_EQ(sent(step.making), made + 1) << "made once";
}

INSTANTIATE_TEST_SUITE_P(Steps, RetryAfterPartialSuccess, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<PartialSuccess>& info) { return std::string(info.param.step); });

}  // namespace
