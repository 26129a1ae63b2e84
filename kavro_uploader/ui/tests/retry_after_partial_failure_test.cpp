// Steps that make something and then reload, against the demo stand-in:
// when the service made it but what followed failed, each step says what was
// done, and every way back to it (its Retry, doing it again, leaving and
// coming back, a load that another replaces, a later load after the thing
// was deleted) makes one thing per thing the user made and ends as a clean
// first try would.
#include <QLineEdit>
#include <QTest>
#include <functional>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/sharing/connection_list.h"
#include "kavro_uploader/ui/sharing/connections_screen.h"
#include "kavro_uploader/ui/tests/workspace_fixture.h"

using namespace kavro;
using namespace kavro::ui;

namespace {

class ComeBack;
using Action = void (*)(ComeBack&);

// One step that makes something.
struct Step {
    const char* name;
    const char* uid;
    std::string making;                   // the call that makes it
    Action open;                          // up to the filled-in form
    Action submit;                        // as the user first does it
    std::vector<std::string> failingAfter;  // what fails once after the making
    const char* said;                     // where the step says what was done
    QString saying;                       // what it says
    Action retry;                         // its Retry (or its dialog's button)
    Action again;                         // done again from the start
    Action close;                         // leaves its dialog or page (none: nothing to leave)
    Action remove;                        // deletes what a later load showed (none: cannot be)
    Action finished;                      // as after a clean first try
    QString personal = {};                // its name in Personal Space, where it lands there
};

// The ways back to a step whose reload failed.
enum class Way {
    Retry,
    Again,
    CloseWithAFailingReload,   // the reload after closing fails too; then again
    RefreshInTheMiddle,        // the step's reload is replaced by one that fails; then Retry
    RefreshInTheMiddleShowsIt, // ... by one that works: the step sees its result
    DeletedAfterALaterLoad,    // a later load shows it, it is deleted, and made again
    GoneBeforeALaterLoad,      // deleted elsewhere, a later load finds it gone, made again
    ReplyCutShort,             // the making's 200 breaks off: made, and shown
};

struct Row {
    const Step* step;
    Way way;
};

const char* wayName(Way way) {
    switch (way) {
    case Way::Retry: return "Retry";
    case Way::Again: return "Again";
    case Way::CloseWithAFailingReload: return "CloseWithAFailingReload";
    case Way::RefreshInTheMiddle: return "RefreshInTheMiddle";
    case Way::RefreshInTheMiddleShowsIt: return "RefreshInTheMiddleShowsIt";
    case Way::DeletedAfterALaterLoad: return "DeletedAfterALaterLoad";
    case Way::GoneBeforeALaterLoad: return "GoneBeforeALaterLoad";
    case Way::ReplyCutShort: return "ReplyCutShort";
    }
    return "";
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.step->name << "_" << wayName(row.way); }

class ComeBack : public kavro::test::WorkspaceFixture, public ::testing::WithParamInterface<Row> {
public:
    using WorkspaceFixture::app;
    using WorkspaceFixture::sent;
    using WorkspaceFixture::text;
    using WorkspaceFixture::waitFor;
    using WorkspaceFixture::waitUntil;

    Navigator* navigator() { return app->findChild<Navigator*>(); }
    bool topIs(const QString& name) {
        return waitUntil([&] { return navigator()->top() && navigator()->top()->objectName() == name; });
    }
    bool nothingOnTop() { return waitUntil([&] { return navigator()->depth() == 0; }); }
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
    bool poolOnTop() { return navigator()->top() && navigator()->top()->objectName() == QLatin1String("connectionsScreen"); }
    static int count(const std::vector<UploaderProject>& projects, const QString& name) {
        return static_cast<int>(std::count_if(projects.begin(), projects.end(),
                                              [&](const UploaderProject& p) { return p.name == name; }));
    }
    const UploaderWorkspace& workspace() { return *screen->state()._workspace; }
    std::optional<UploaderProject> personal(const QString& name) {
        for (const UploaderProject& project : workspace().personalProjects)
            if (project.name == name) return project;
        return std::nullopt;
    }
    // The next calls of `function` fail once each, as a busy service answers.
    void failOnce(const std::string& function) {
        standin.control("faults", {{"path", "/functions/" + function},
                                   {"status", 500},
                                   {"body", R"({"error":{"message":"INTERNAL","status":"INTERNAL"}})"}});
    }
    // A load of the workspace's own (Refresh, an upload's end, a pool page
    // closing), as the screen asks for one.
    void loadMeanwhile() { startDetached(screen->_load(true), QStringLiteral("Test load")); }
    bool loaded() {
        return waitUntil([&] { return !screen->state()._loading && !screen->state()._loadToken; });
    }
    // Runs `action`, which makes the workspace reload, and waits until that
    // reload has reached the service and ended: before it starts, the screen
    // already looks loaded.
    bool reloadsAfter(const std::function<void()>& action) {
        const std::size_t before = sent("getDesktopWorkspace");
        action();
        return !HasFatalFailure() && waitUntil([&] { return sent("getDesktopWorkspace") > before; }) && loaded();
    }
    // Deleted at the service behind the screen's back, as another computer
    // of the account would: nothing shown here knows of it.
    void deleteElsewhere(const QString& name) {
        const std::shared_ptr<CreatorBackend> backend = screen->backend();
        for (const UploaderProject& project : kavro::test::runTask(backend->loadWorkspace()).personalProjects)
            if (project.name == name)
                kavro::test::runTask(backend->_call("deletePersonalSpaceProject", {{"projectId", project.id.toStdString()}}));
    }

    UploaderWorkspaceScreen* screen = nullptr;
};

const QString kNewName = QStringLiteral("Avery Quinn");
const QString kAddedButNotShown =
    QStringLiteral("Avery Quinn was added to your recipient pool, but the list could not be reloaded.");

// ---- New collection ----------------------------------------------------------------

const QString kLisbon = QStringLiteral("Lisbon Engagement");

void openNewCollectionForm(ComeBack& t) {
    t.screen->showProjects();
    t.press(QStringLiteral("newCollectionButton"));
    t.type(QStringLiteral("projectNameField"), kLisbon);
}
void pressCreateCollection(ComeBack& t) { t.press(QStringLiteral("projectDetailsSave")); }
void retryTheCollection(ComeBack& t) {
    EXPECT_EQ(t.text(QStringLiteral("projectDetailsSave")), QStringLiteral("Retry"));
    pressCreateCollection(t);
}
void createTheCollectionAgain(ComeBack& t) {
    openNewCollectionForm(t);
    pressCreateCollection(t);
}
void cancelTheCollection(ComeBack& t) {
    t.press(QStringLiteral("projectDetailsCancel"));
    ASSERT_TRUE(t.nothingOnTop());
    // The screen says it too, with what is left to do beside it.
    ASSERT_TRUE(t.waitUntil([&] { return t.screen->_canRetryError(); }));
    EXPECT_EQ(t.text(QStringLiteral("uploadErrorText")),
              QStringLiteral("Lisbon Engagement was created, but the list could not be reloaded."));
    EXPECT_NE(t.waitFor(QStringLiteral("errorRetryButton")), nullptr);
}
void collectionCreatedAndSelected(ComeBack& t) {
    ASSERT_TRUE(t.nothingOnTop());
    ASSERT_TRUE(t.waitUntil([&] {
        const auto& selected = t.screen->state()._selectedProject;
        return selected && selected->name == kLisbon;
    }));
    EXPECT_EQ(t.count(t.workspace().projects, kLisbon), 1);
    EXPECT_FALSE(t.screen->state()._errorText);
}

// ---- New private collection (a recipient's) ------------------------------------------

const QString kSummer = QStringLiteral("Summer");

void openPrivateCollectionForm(ComeBack& t) {
    ASSERT_TRUE(t.waitUntil([&] { return !t.screen->state()._savingProject; }));
    t.press(QStringLiteral("createPrivateCollectionButton"));
    auto* name = t.waitFor<QLineEdit>(QStringLiteral("createCollectionName"));
    ASSERT_NE(name, nullptr);
    QTest::keyClicks(name, kSummer);
}
void pressCreatePrivate(ComeBack& t) { t.press(QStringLiteral("createCollectionCreate")); }
void pressRetry(ComeBack& t) { t.press(QStringLiteral("errorRetryButton")); }
void createThePrivateCollectionAgain(ComeBack& t) {
    openPrivateCollectionForm(t);
    pressCreatePrivate(t);
}
// From its own page back to the list, then its card's delete.
void deleteFromPersonalSpace(ComeBack& t, const QString& name) {
    if (t.screen->state()._selectedProject) t.press(QStringLiteral("privateCollectionsBack"));
    const std::optional<UploaderProject> shown = t.personal(name);
    ASSERT_TRUE(shown);
    t.press(QStringLiteral("delete-project-") + shown->id);
    t.press(QStringLiteral("confirmDeleteButton"));
    ASSERT_TRUE(t.waitUntil([&] { return !t.personal(name); }));
}
void deleteThePrivateCollection(ComeBack& t) { deleteFromPersonalSpace(t, kSummer); }
void privateCollectionShownAndSelected(ComeBack& t) {
    ASSERT_TRUE(t.waitUntil([&] {
        const auto& selected = t.screen->state()._selectedProject;
        return !t.screen->state()._savingProject && selected && selected->name == kSummer;
    }));
    EXPECT_EQ(t.count(t.workspace().personalProjects, kSummer), 1);
    EXPECT_FALSE(t.screen->state()._errorText);
}

// ---- Save a shared collection to Personal Space ----------------------------------------

const QString kHartley = QStringLiteral("Hartley Wedding");

QString hartleyWedding(ComeBack& t) {
    EXPECT_TRUE(t.waitUntil([&] { return t.screen->state()._workspace.get() != nullptr; }));
    for (const UploaderProject& project : t.workspace().sharedProjects)
        if (project.name == kHartley) return project.id;
    ADD_FAILURE() << "Hartley Wedding is not shared";
    return {};
}
void noForm(ComeBack&) {}
void pressSaveToPersonalSpace(ComeBack& t) { t.press(QStringLiteral("save-project-") + hartleyWedding(t)); }
void deleteTheSavedCopy(ComeBack& t) { deleteFromPersonalSpace(t, kHartley); }
void savedOnceAndShown(ComeBack& t) {
    ASSERT_TRUE(t.waitUntil([&] {
        return !t.screen->state()._errorText && t.screen->state()._savingToPersonal.isEmpty() && t.personal(kHartley);
    }));
    EXPECT_EQ(t.count(t.workspace().personalProjects, kHartley), 1);
    EXPECT_EQ(t.screen->state()._downloadMessages.value(hartleyWedding(t)),
              QStringLiteral("Hartley Wedding is saved in Personal Space."));
}

// ---- New recipient from the sharing dialog ------------------------------------------

void openNewRecipientForm(ComeBack& t) {
    t.screen->showProjects();
    t.press(QStringLiteral("manageSharingButton"));
    t.press(QStringLiteral("newRecipientButton"));
    t.type(QStringLiteral("nameField"), kNewName);
    t.type(QStringLiteral("emailField"), QStringLiteral("avery@example.test"));
}
void pressReturnInTheForm(ComeBack& t) {
    QLineEdit* email = t.waitFor<QLineEdit>(QStringLiteral("emailField"));
    ASSERT_TRUE(email && t.waitUntil([email] { return email->isEnabled(); }));
    QTest::keyClick(email, Qt::Key_Return);
}
// Back from the form, then Done: the workspace reloads, and fails.
void closeTheSharingDialog(ComeBack& t) {
    t.press(QStringLiteral("backButton"));
    ASSERT_TRUE(t.reloadsAfter([&] { t.press(QStringLiteral("doneButton")); }));
    ASSERT_TRUE(t.nothingOnTop());
}
void addTheRecipientAgain(ComeBack& t) {
    openNewRecipientForm(t);
    pressReturnInTheForm(t);
}
void addedAndChosen(ComeBack& t) {
    // The form closes and the new contact is the one to share with.
    ASSERT_TRUE(t.waitUntil([&] { return !t.app->findChild<QWidget*>(QStringLiteral("addContactForm"))->isVisible(); }));
    auto* share = t.waitFor<QPushButton>(QStringLiteral("shareButton"));
    ASSERT_TRUE(share && t.waitUntil([share] { return share->isEnabled(); }));
    EXPECT_FALSE(t.app->findChild<QLabel*>(QStringLiteral("sharingError"))->isVisible());
    t.press(QStringLiteral("doneButton"));
    ASSERT_TRUE(t.waitUntil([&] {
        return t.navigator()->depth() == 0 && t.screen->state()._workspace &&
               std::any_of(t.workspace().clients.begin(), t.workspace().clients.end(),
                           [](const UploaderClient& c) { return c.displayName == kNewName; });
    }));
    const auto& clients = t.workspace().clients;
    EXPECT_EQ(std::count_if(clients.begin(), clients.end(), [](const UploaderClient& c) { return c.displayName == kNewName; }), 1);
}

// ---- Add recipient in the sharing pool -------------------------------------------

void openPoolAddForm(ComeBack& t) {
    if (!t.poolOnTop()) t.press(QStringLiteral("recipientPoolCard"));
    ConnectionsScreen* pool = t.pool();
    ASSERT_NE(pool, nullptr);
    // The landing's notices have read the pool too: no reload of theirs is
    // left to take the failure meant for the page.
    ASSERT_TRUE(t.waitUntil([&] { return !pool->isLoading() && t.sent("getUserConnections") >= 2; }));
    t.press(QStringLiteral("addRecipientButton"));
    t.type(QStringLiteral("nameField"), kNewName);
    t.type(QStringLiteral("emailField"), QStringLiteral("Avery@Example.test"));
}
void pressAdd(ComeBack& t) { t.press(QStringLiteral("addButton")); }
void addInThePoolAgain(ComeBack& t) {
    openPoolAddForm(t);
    pressAdd(t);
}
void listedOnceInThePool(ComeBack& t) {
    ConnectionsScreen* pool = t.pool();
    ASSERT_NE(pool, nullptr);
    const auto listed = [pool] {
        int n = 0;
        for (const auto& c : pool->connections()) n += c.displayName == kNewName ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(t.waitUntil([&] { return !pool->isLoading() && listed() > 0; }));
    EXPECT_EQ(listed(), 1);
    EXPECT_FALSE(t.app->findChild<QWidget*>(QStringLiteral("poolError"))->isVisible());
}

// ---- Block, saving the shared collections first ------------------------------------

void pressBlockInThePool(ComeBack& t) {
    ConnectionsScreen* pool = t.pool();
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(t.waitUntil([pool] { return !pool->isLoading() && !pool->isChanging() && !pool->connections().empty(); }));
    ConnectionListView* list = pool->list();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->buttonRect(0, ConnectionDelegate::Button::Change).center());
    ASSERT_TRUE(t.topIs(QStringLiteral("blockDialog")));
}
void openBlockDialog(ComeBack& t) {
    t.press(QStringLiteral("professionalPoolButton"));
    pressBlockInThePool(t);
}
void pressSaveThenBlock(ComeBack& t) { t.press(QStringLiteral("saveThenBlockButton")); }
void blockAgain(ComeBack& t) {
    if (!t.poolOnTop()) t.press(QStringLiteral("professionalPoolButton"));
    pressBlockInThePool(t);
    pressSaveThenBlock(t);
}
// Cancel, and back from the pool to the workspace.
void leaveTheBlockDialog(ComeBack& t) {
    t.press(QStringLiteral("cancelButton"));
    ConnectionsScreen* pool = t.pool();
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(t.waitUntil([pool] { return !pool->isChanging(); }));
    ASSERT_TRUE(t.reloadsAfter([&] { t.press(QStringLiteral("backButton")); }));
    ASSERT_TRUE(t.nothingOnTop());
}
void savedOnceAndBlocked(ComeBack& t) {
    ConnectionsScreen* pool = t.pool();
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(t.waitUntil([pool] { return !pool->isChanging() && !pool->isLoading(); }));
    ASSERT_FALSE(pool->connections().empty());
    EXPECT_TRUE(pool->connections().front().blockedByMe);
    ASSERT_TRUE(t.waitUntil([&] { return t.personal(kHartley).has_value(); }));
    EXPECT_EQ(t.count(t.workspace().personalProjects, kHartley), 1);
}

const Step kNewCollection{"NewCollection", "demo-professional", "createCreatorProject", openNewCollectionForm,
                          pressCreateCollection, {"getDesktopWorkspace"}, "projectDetailsError",
                          QStringLiteral("Lisbon Engagement was created, but the list could not be reloaded."),
                          retryTheCollection, createTheCollectionAgain, cancelTheCollection, nullptr,
                          collectionCreatedAndSelected};
const Step kPrivateCollection{"PrivateCollection", "demo-recipient", "createCreatorProject", openPrivateCollectionForm,
                              pressCreatePrivate, {"getDesktopWorkspace"}, "recipientError",
                              QStringLiteral("Summer was created, but the list could not be reloaded."), pressRetry,
                              createThePrivateCollectionAgain, nullptr, deleteThePrivateCollection,
                              privateCollectionShownAndSelected, kSummer};
const Step kSaveToPersonalSpace{"SaveToPersonalSpace", "demo-recipient", "copySharedProjectToPersonalSpace", noForm,
                                pressSaveToPersonalSpace, {"getDesktopWorkspace"}, "recipientError",
                                QStringLiteral("Hartley Wedding was saved in Personal Space, but the list could not be "
                                               "reloaded."),
                                pressRetry, pressSaveToPersonalSpace, nullptr, deleteTheSavedCopy, savedOnceAndShown,
                                kHartley};
const Step kNewRecipient{"NewRecipientInTheSharingDialog", "demo-professional", "createCreatorClient",
                         openNewRecipientForm, pressReturnInTheForm, {"getDesktopWorkspace"}, "sharingError",
                         kAddedButNotShown, pressReturnInTheForm, addTheRecipientAgain, closeTheSharingDialog, nullptr,
                         addedAndChosen};
// The workspace's reload fails too, so nothing of the landing reads the
// pool again and the page's own reload meets the failure.
const Step kPoolAdd{"AddInThePool", "demo-professional", "createCreatorClient", openPoolAddForm, pressAdd,
                    {"getDesktopWorkspace", "getUserConnections"}, "poolError", kAddedButNotShown,
                    [](ComeBack& t) { t.press(QStringLiteral("retryButton")); }, addInThePoolAgain, nullptr, nullptr,
                    listedOnceInThePool};
const Step kPoolBlock{"BlockAfterSavingToPersonalSpace", "demo-recipient", "copySharedProjectToPersonalSpace",
                      openBlockDialog, pressSaveThenBlock, {"setUserBlock"}, "blockSavedCollections",
                      QStringLiteral("Saved to Personal Space: Hartley Wedding."), pressSaveThenBlock, blockAgain,
                      leaveTheBlockDialog, deleteTheSavedCopy, savedOnceAndBlocked};

const Row kRows[] = {
    {&kNewCollection, Way::Retry},
    {&kNewCollection, Way::CloseWithAFailingReload},
    {&kNewCollection, Way::RefreshInTheMiddle},
    {&kNewCollection, Way::RefreshInTheMiddleShowsIt},
    {&kNewCollection, Way::ReplyCutShort},
    {&kPrivateCollection, Way::Retry},
    {&kPrivateCollection, Way::Again},
    {&kPrivateCollection, Way::RefreshInTheMiddle},
    {&kPrivateCollection, Way::RefreshInTheMiddleShowsIt},
    {&kPrivateCollection, Way::DeletedAfterALaterLoad},
    {&kPrivateCollection, Way::GoneBeforeALaterLoad},
    {&kPrivateCollection, Way::ReplyCutShort},
    {&kSaveToPersonalSpace, Way::Retry},
    {&kSaveToPersonalSpace, Way::Again},
    {&kSaveToPersonalSpace, Way::RefreshInTheMiddle},
    {&kSaveToPersonalSpace, Way::DeletedAfterALaterLoad},
    {&kSaveToPersonalSpace, Way::GoneBeforeALaterLoad},
    {&kSaveToPersonalSpace, Way::ReplyCutShort},
    {&kNewRecipient, Way::Retry},
    {&kNewRecipient, Way::CloseWithAFailingReload},
    {&kPoolAdd, Way::Retry},
    {&kPoolAdd, Way::Again},
    {&kPoolBlock, Way::Retry},
    {&kPoolBlock, Way::CloseWithAFailingReload},
    {&kPoolBlock, Way::DeletedAfterALaterLoad},
};

TEST_P(ComeBack, MakesOnceAndSaysWhatWasDone) {
    const Step& step = *GetParam().step;
    const Way way = GetParam().way;
    screen = signIn(step.uid);
    ASSERT_NE(screen, nullptr);
    step.open(*this);
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t made = sent(step.making);
    const auto saysWhatWasDone = [&] {
        const QString said = QString::fromUtf8(step.said);
        waitUntil([&] { return text(said) == step.saying; });
        EXPECT_EQ(text(said).toStdString(), step.saying.toStdString());
        EXPECT_EQ(sent(step.making), made + 1);
    };

    switch (way) {
    case Way::ReplyCutShort:
        // The service made it; its answer broke off after the status.
        standin.control("faults", {{"path", "/functions/" + step.making}, {"dropAfter", 5}});
        step.submit(*this);
        break;
    case Way::RefreshInTheMiddle:
    case Way::RefreshInTheMiddleShowsIt: {
        standin.control("faults", {{"path", "/functions/getDesktopWorkspace"}, {"hold", "reload"}});
        if (way == Way::RefreshInTheMiddle) failOnce("getDesktopWorkspace");
        step.submit(*this);
        ASSERT_TRUE(waitUntil([&] { return standin.control("faults/held?hold=reload")["held"] == 1; }));
        loadMeanwhile();
        standin.control("faults/release", {{"hold", "reload"}});
        if (way == Way::RefreshInTheMiddleShowsIt) break;
        saysWhatWasDone();
        step.retry(*this);
        break;
    }
    default:
        for (const std::string& function : step.failingAfter) failOnce(function);
        step.submit(*this);
        saysWhatWasDone();
        if (way == Way::Retry) step.retry(*this);
        if (way == Way::Again) step.again(*this);
        if (way == Way::CloseWithAFailingReload) {
            failOnce("getDesktopWorkspace");
            step.close(*this);
            ASSERT_FALSE(HasFatalFailure());
            step.again(*this);
        }
        if (way == Way::DeletedAfterALaterLoad) {
            if (step.close) step.close(*this);
            loadMeanwhile();
            ASSERT_TRUE(loaded());
            step.remove(*this);
            ASSERT_FALSE(HasFatalFailure());
            step.again(*this);
        }
        if (way == Way::GoneBeforeALaterLoad) {
            deleteElsewhere(step.personal);
            loadMeanwhile();
            ASSERT_TRUE(loaded());
            step.again(*this);
        }
    }
    ASSERT_FALSE(HasFatalFailure());
    step.finished(*this);
    const bool madeTwice = way == Way::DeletedAfterALaterLoad || way == Way::GoneBeforeALaterLoad;
    EXPECT_EQ(sent(step.making), made + (madeTwice ? 2 : 1)) << "one per thing made";
}

INSTANTIATE_TEST_SUITE_P(Steps, ComeBack, ::testing::ValuesIn(kRows), [](const ::testing::TestParamInfo<Row>& info) {
    return std::string(info.param.step->name) + "_" + wayName(info.param.way);
});

}  // namespace
