// The collection details dialog on its own: the draft it builds, its
// validation, the recipient it starts with, the shoot date, and the save
// action awaited inside the dialog.
#include <QCalendarWidget>
#include <QComboBox>
#include <QCoroSignal>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>
#include <stdexcept>

#include "kavro_uploader/ui/collections/project_details_dialog.h"
#include "kavro_uploader/ui/collections/shoot_date_picker.h"
#include "kavro_uploader/ui/navigator.h"
#include "testsupport/run_task.h"
#include "testsupport/widget_input.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::spinFor;

namespace {

// What the save action saw and how it answers.
struct Saver {
    // Every draft passed to the save action, in order, so a test can check both how often it ran
    // and with what.
    std::vector<_ProjectDraft> drafts;
    std::optional<std::string> failure;  // thrown when set
    QTimer* gate = nullptr;              // when set, the save waits for its timeout
};

// A free coroutine taking the draft by value, so the draft lives in the coroutine's own frame
// while it is suspended. The Saver is only pointed to and must outlive the save.
QCoro::Task<void> save(Saver* saver, _ProjectDraft draft) {
    // Recorded before any waiting, so a test can inspect the draft while the save is still
    // pending.
    saver->drafts.push_back(draft);
    // Resumes on the next timeout after this point, so the test has to start the gate once the
    // save is under way.
    if (saver->gate) co_await qCoro(saver->gate, &QTimer::timeout);
    if (saver->failure) throw std::runtime_error(*saver->failure);
}

// A cancelled dialog also yields no draft, so `done` is what tells "closed without saving" from
// "still open".
struct DraftOutcome {
    bool done = false;
    std::optional<_ProjectDraft> draft;
};

// Runs the dialog's task to its end and stores the result through `out`, which must outlive it.
// `done` is set last, so whoever sees it true can read the draft; if the task throws, it stays
// false.
QCoro::Task<void> collect(QCoro::Task<std::optional<_ProjectDraft>> task, DraftOutcome* out) {
    out->draft = co_await std::move(task);
    out->done = true;
}

std::shared_ptr<const UploaderWorkspace> workspaceWith(std::vector<UploaderClient> clients) {
    auto workspace = std::make_shared<UploaderWorkspace>();
    workspace->clients = std::move(clients);
    return workspace;
}

UploaderClient client(const char* id, const char* name, bool blocked = false) {
    UploaderClient c;
    c.id = QString::fromLatin1(id);
    c.displayName = QString::fromUtf8(name);
    c.blocked = blocked;
    return c;
}

// Hosts the dialog in a real, shown navigator. `open` starts the dialog's task and leaves it
// running; the tests then work the widgets by object name and read the results from `saver` and
// `outcome`.
class ProjectDetailsDialogTest : public ::testing::Test {
protected:
    ProjectDetailsDialogTest() {
        navigator.setFirst(new QWidget);
        navigator.resize(900, 800);
        navigator.show();
        // One of the three recipients is blocked, so the tests can see how such an entry is listed
        // and refused.
        workspace = workspaceWith({client("c1", "Riley Chen"), client("c2", "Sam Patel"), client("c3", "Jo Blocked", true)});
    }
    ~ProjectDetailsDialogTest() override {
        // A dialog left open ends here, while the outcome its task writes to
        // still exists; later, the next test's fixture could stand in its place.
        navigator.popToFirst();
        // Popping only starts the end of the task; the event loop has to turn until `collect` has
        // written its result. Tests that never call `open` have no task and skip the wait, and
        // five seconds bounds it.
        kavro::test::waitUntil([this] { return !running || outcome.done; }, std::chrono::seconds(5));
    }

    // Opens the dialog; `project` none creates.
    _ProjectDetailsDialog* open(std::optional<UploaderProject> project = std::nullopt) {
        Saver* s = &saver;
        // The lambda only forwards. `save` keeps the pointer and the draft in its own frame, so a
        // suspended save does not depend on the lambda's captures.
        ProjectSaveAction action = [s](_ProjectDraft draft) { return save(s, std::move(draft)); };
        // Keeping the task here also tells the destructor that a dialog was opened and has to be
        // waited for.
        running.emplace(collect(openProjectDetailsDialog(navigator.findChild<QWidget*>(), action, workspace,
                                                         std::move(project)),
                                &outcome));
        // Gives the event loop a short turn so the dialog can appear; the lookup below returns
        // null if it has not.
        spinFor(std::chrono::milliseconds(5));
        return navigator.findChild<_ProjectDetailsDialog*>();
    }
    // Looks the widget up afresh on each call, so no pointer is kept past the dialog's life. The
    // result is null when the dialog is closed or has no such child of type T, so use it only
    // while the dialog is open.
    template <typename T = QWidget>
    T* child(const char* name) {
        auto* dialog = navigator.findChild<_ProjectDetailsDialog*>();
        return dialog ? dialog->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    void type(const char* field, const QString& text) {
        auto* edit = child<QLineEdit>(field);
        edit->clear();
        // Sends real key events instead of calling setText, so whatever reacts to typing, such as
        // the length limit, takes part.
        QTest::keyClicks(edit, text);
    }
    // Accepts any kind of button by its base class. The short spin lets work triggered by the
    // click run before the test looks at the result.
    void press(const char* name) {
        EXPECT_TRUE(kavro::test::clickWhenLaidOut(child<QAbstractButton>(name))) << name;
        spinFor(std::chrono::milliseconds(5));
    }
    // Chooses the recipient entry reading `text`.
    void choose(const QString& text) {
        auto* combo = child<QComboBox>("projectRecipientChoice");
        const int index = combo->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        combo->setCurrentIndex(index);
        // Qt emits `activated` only for a user's choice, not for setCurrentIndex, so it is sent by
        // hand. This also gets past a disabled entry, which a mouse could not pick.
        emit combo->activated(index);
    }
    QStringList entries() {
        QStringList out;
        auto* combo = child<QComboBox>("projectRecipientChoice");
        for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
        return out;
    }

    // Members are destroyed in reverse order, so the navigator would outlive `outcome` and
    // `saver`, which an open dialog's task still points to. That is why the destructor closes
    // dialogs itself; keep this in mind when reordering.
    Navigator navigator;
    std::shared_ptr<const UploaderWorkspace> workspace;
    Saver saver;
    DraftOutcome outcome;
    std::optional<QCoro::Task<void>> running;
};

// Has no client id and two models, one of them named like a recipient. Two names are no single
// match, so a dialog opened on it starts without a recipient.
UploaderProject storedProject() {
    UploaderProject p;
    p.id = QStringLiteral("p1");
    p.name = QStringLiteral("Hartley Wedding");
    p.location = QStringLiteral("Lisbon");
    p.makeupArtist = QStringLiteral("Mia Costa");
    p.shootDate = QStringLiteral("2026-05-18");
    p.models = {QStringLiteral("Jordan Hartley"), QStringLiteral("Riley Chen")};
    return p;
}

}  // namespace

TEST_F(ProjectDetailsDialogTest, CreatingWithOnlyANameSavesAnEmptyDraftAndClosesWithIt) {
    _ProjectDetailsDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(child<QLabel>("projectDetailsTitle")->text(), QStringLiteral("Create collection"));
    EXPECT_EQ(child<QLabel>("projectDetailsIntro")->text(),
              QStringLiteral("Only the collection name is required. Everything else can be added later."));
    EXPECT_EQ(child<QPushButton>("projectDetailsSave")->text(), QStringLiteral("Create collection"));
    EXPECT_EQ(child<QPushButton>("projectShootDateButton")->text(), QStringLiteral("Shoot date (optional)"));
    // The "later" entry comes first, then the recipients in workspace order, with the blocked one
    // listed but marked.
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("Share with recipient later"), QStringLiteral("Riley Chen"),
                                      QStringLiteral("Sam Patel"), QStringLiteral("Jo Blocked (sharing blocked)")}));
    EXPECT_TRUE(child<QLineEdit>("projectNameField")->hasFocus());

    // The spaces on both sides must be gone from the saved name, while the one between the words
    // stays.
    type("projectNameField", QStringLiteral("  Spring Lookbook  "));
    press("projectDetailsSave");
    ASSERT_TRUE(kavro::test::waitUntil([this] { return outcome.done; }));
    // Only the name is filled; the other five fields must equal their defaults. The same draft has
    // to reach the save action and come back as the dialog's result.
    const _ProjectDraft expected{QStringLiteral("Spring Lookbook"), {}, {}, {}, {}, {}};
    ASSERT_EQ(saver.drafts.size(), 1u);
    EXPECT_EQ(saver.drafts[0], expected);
    EXPECT_EQ(outcome.draft, expected);
    // Depth counts what lies above the first page: 1 while the dialog is open, 0 once it has
    // closed.
    EXPECT_EQ(navigator.depth(), 0);
}

TEST_F(ProjectDetailsDialogTest, ABlankNameIsRefusedWithoutSaving) {
    open();
    // Spaces alone count as no name, because the name is trimmed before it is checked.
    type("projectNameField", QStringLiteral("    "));
    press("projectDetailsSave");
    EXPECT_TRUE(saver.drafts.empty());
    EXPECT_FALSE(outcome.done);
    EXPECT_TRUE(child<QLabel>("projectNameError")->isVisible());
    EXPECT_EQ(child<QLabel>("projectNameError")->text(), QStringLiteral("Enter a collection name."));
    QTest::keyClicks(child<QLineEdit>("projectNameField"), QStringLiteral("S"));
    EXPECT_FALSE(child<QLabel>("projectNameError")->isVisible()) << "editing the name takes its error away";
}

TEST_F(ProjectDetailsDialogTest, AnErrorLineGrowsTheDialogInsteadOfScrollingIt) {
    _ProjectDetailsDialog* dialog = open(storedProject());
    ASSERT_NE(dialog, nullptr);
    auto* scroll = child<QScrollArea>("projectDetailsScroll");
    spinFor(std::chrono::milliseconds(20));  // what the opening posted
    // Measured only after the opening's layout work has settled; an earlier height could change by
    // itself and spoil the comparison.
    const int before = dialog->height();
    child<QLineEdit>("projectNameField")->clear();
    press("projectDetailsSave");
    auto* error = child<QLabel>("projectNameError");
    ASSERT_TRUE(error->isVisible());
    // The dialog and then its scroll area follow a step or more later.
    kavro::test::waitUntil([&] {
        // The wait's result is not used: if it times out, the two expectations below say which of
        // the conditions was missed.
        return dialog->height() >= before + error->height() && !scroll->verticalScrollBar()->isVisible();
    });
    EXPECT_GE(dialog->height(), before + error->height()) << "the dialog grows by the line";
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    QTest::keyClicks(child<QLineEdit>("projectNameField"), QStringLiteral("S"));
    // The height must return to exactly the starting value, so no space is left behind by the
    // hidden line.
    EXPECT_TRUE(kavro::test::waitUntil([&] { return dialog->height() == before; })) << "and shrinks back when it goes";
}

TEST_F(ProjectDetailsDialogTest, WhileSavingTheDialogIsLockedAndAFailureStaysInIt) {
    QTimer gate;
    gate.setSingleShot(true);
    // The gate is not running yet, so the save stays suspended for as long as the test needs to
    // examine the locked dialog.
    saver.gate = &gate;
    // The leading "Bad state: " is there to be stripped: the dialog is expected to show only the
    // sentence after it.
    saver.failure = "Bad state: The collection name is already in use.";
    _ProjectDetailsDialog* dialog = open(storedProject());
    EXPECT_EQ(child<QLabel>("projectDetailsTitle")->text(), QStringLiteral("Edit collection"));
    type("projectLocationField", QStringLiteral("Porto"));
    press("projectDetailsSave");

    // The draft has arrived although the save has not finished, which proves the dialog is in its
    // saving state for the checks below.
    ASSERT_EQ(saver.drafts.size(), 1u);
    EXPECT_EQ(child<QPushButton>("projectDetailsSave")->text(), QStringLiteral("Saving changes\u2026"));
    // Cancel is in this list too: a save under way can be neither edited nor abandoned from the
    // dialog.
    for (const char* name : {"projectNameField", "projectRecipientChoice", "projectLocationField",
                             "projectShootDateButton", "projectMakeupArtistField", "projectDetailsCancel",
                             "projectDetailsSave"})
        EXPECT_FALSE(child(name)->isEnabled()) << name;
    EXPECT_FALSE(dialog->requestDismiss()) << "no escape or click outside while saving";
    EXPECT_EQ(navigator.depth(), 1);

    // A zero timeout fires on the next pass of the event loop, inside the wait below, and lets the
    // save go on to throw.
    gate.start(0);
    EXPECT_TRUE(kavro::test::waitUntil([&] { return !child<QLabel>("projectDetailsError")->text().isEmpty(); }));
    // A failed save must not end the dialog's task; only a successful save or a cancel does.
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(child<QLabel>("projectDetailsError")->text(), QStringLiteral("The collection name is already in use."));
    EXPECT_EQ(child<QPushButton>("projectDetailsSave")->text(), QStringLiteral("Save changes"));
    EXPECT_EQ(child<QLineEdit>("projectLocationField")->text(), QStringLiteral("Porto")) << "what was typed stays";
    EXPECT_TRUE(child("projectDetailsCancel")->isEnabled());
    press("projectDetailsCancel");
    ASSERT_TRUE(kavro::test::waitUntil([this] { return outcome.done; }));
    // Cancelling after the failure yields no draft, although the save action has already seen one.
    EXPECT_EQ(outcome.draft, std::nullopt);
}

TEST_F(ProjectDetailsDialogTest, TheStartingRecipientComesFromTheIdOrASingleMatchingModel) {
    struct Case {
        const char* clientId;
        QStringList models;
        QString expected;  // the recipient id chosen at the start
    };
    // In order: a known id wins directly; an unknown id falls back to a single model, compared
    // without outer spaces or letter case; two models are ambiguous even though both are
    // recipients; and a single unknown name matches nobody.
    const Case cases[] = {
        {"c2", {}, QStringLiteral("c2")},
        {"gone", {QStringLiteral("  riley CHEN ")}, QStringLiteral("c1")},
        {"", {QStringLiteral("Riley Chen"), QStringLiteral("Sam Patel")}, QString()},
        {"gone", {QStringLiteral("Nobody")}, QString()},
    };
    for (const Case& c : cases) {
        UploaderProject project = storedProject();
        project.clientId = QString::fromLatin1(c.clientId);
        project.models = c.models;
        // Built directly, without the navigator: only the starting state is read, so an empty save
        // action is enough.
        _ProjectDetailsDialog dialog(workspace, project, {});
        EXPECT_EQ(dialog.state().recipientId, c.expected) << c.clientId << " " << c.models.join(',').toStdString();
    }
}

TEST_F(ProjectDetailsDialogTest, ChoosingARecipientSetsTheModelsAndCannotGoBackToNone) {
    open(storedProject());
    // Nothing chosen: the earlier models stay.
    EXPECT_EQ(child<QComboBox>("projectRecipientChoice")->currentText(), QStringLiteral("Share with recipient later"));
    // With no recipient chosen, the draft has to carry the stored models along, or saving an
    // unrelated edit would wipe them.
    EXPECT_EQ(navigator.findChild<_ProjectDetailsDialog*>()->draft().models, storedProject().models);

    // A blocked recipient cannot be chosen.
    auto* combo = child<QComboBox>("projectRecipientChoice");
    // Whether an entry is enabled is kept in the combo box's item model, not in the box itself.
    auto* model = qobject_cast<QStandardItemModel*>(combo->model());
    const int blocked = combo->findText(QStringLiteral("Jo Blocked (sharing blocked)"));
    ASSERT_GE(blocked, 0);
    EXPECT_FALSE(model->item(blocked)->isEnabled());
    // The choice is forced past the disabled entry, so this checks that the dialog's own handler
    // refuses a blocked recipient as well.
    choose(QStringLiteral("Jo Blocked (sharing blocked)"));
    EXPECT_TRUE(navigator.findChild<_ProjectDetailsDialog*>()->state().recipientId.isEmpty());

    choose(QStringLiteral("Sam Patel"));
    // Once a recipient is chosen the "later" entry disappears, so there is no way back to none and
    // every index moves down by one.
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("Riley Chen"), QStringLiteral("Sam Patel"),
                                      QStringLiteral("Jo Blocked (sharing blocked)")}));
    EXPECT_EQ(child<QComboBox>("projectRecipientChoice")->currentText(), QStringLiteral("Sam Patel"));
    press("projectDetailsSave");
    ASSERT_EQ(saver.drafts.size(), 1u);
    EXPECT_EQ(saver.drafts[0].clientId, QStringLiteral("c2"));
    // The recipient's display name replaces both earlier models instead of being added to them;
    // the checks below show that the other fields pass through unchanged.
    EXPECT_EQ(saver.drafts[0].models, QStringList{QStringLiteral("Sam Patel")});
    EXPECT_EQ(saver.drafts[0].name, QStringLiteral("Hartley Wedding"));
    EXPECT_EQ(saver.drafts[0].location, QStringLiteral("Lisbon"));
    EXPECT_EQ(saver.drafts[0].makeupArtist, QStringLiteral("Mia Costa"));
    EXPECT_EQ(saver.drafts[0].shootDate, QStringLiteral("2026-05-18"));
}

TEST_F(ProjectDetailsDialogTest, StoredShootDatesAreReadLeniently) {
    struct Case {
        const char* stored;
        std::optional<QDate> read;
    };
    // Only the date as written counts: 23:30 at -05:00 is already 6 March in UTC, yet the 5th must
    // be read. Empty text, free text and a day that does not exist all give no date.
    const Case cases[] = {
        {"2024-03-05", QDate(2024, 3, 5)},
        {"2024-03-05T23:30:00-05:00", QDate(2024, 3, 5)},
        {"", std::nullopt},
        {"next spring", std::nullopt},
        {"2024-02-30", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseShootDate(QString::fromLatin1(c.stored)), c.read) << c.stored;
    // The year is padded to four digits, so 987 becomes "0987" and the text keeps its ISO form.
    EXPECT_EQ(shootDateText(QDate(987, 3, 5)), QStringLiteral("0987-03-05"));
}

TEST_F(ProjectDetailsDialogTest, APickedDateIsSentAsAnIsoDateAndRemoveDateClearsIt) {
    UploaderProject project = storedProject();
    // Text that cannot be read as a date is treated as no date: the button shows its placeholder
    // and the remove button stays hidden.
    project.shootDate = QStringLiteral("not a date");
    open(project);
    EXPECT_EQ(child<QPushButton>("projectShootDateButton")->text(), QStringLiteral("Shoot date (optional)"));
    EXPECT_FALSE(child("projectRemoveDateButton")->isVisible());

    press("projectShootDateButton");
    auto* picker = navigator.findChild<ShootDatePicker*>();
    ASSERT_NE(picker, nullptr);
    // Without a readable stored date the picker starts at today.
    EXPECT_EQ(picker->calendar()->selectedDate(), QDate::currentDate());
    picker->calendar()->setSelectedDate(QDate(2024, 3, 5));
    // Selecting a day in the calendar is not enough; OK is what hands it to the dialog.
    ASSERT_TRUE(kavro::test::clickWhenLaidOut(picker->findChild<QPushButton*>(QStringLiteral("shootDatePickerOk"))));
    spinFor(std::chrono::milliseconds(5));
    // The same date has two forms: a readable one on the button and the ISO one in the draft.
    EXPECT_EQ(child<QPushButton>("projectShootDateButton")->text(), QStringLiteral("5 Mar 2024"));
    EXPECT_EQ(navigator.findChild<_ProjectDetailsDialog*>()->draft().shootDate, QStringLiteral("2024-03-05"));

    ASSERT_TRUE(child("projectRemoveDateButton")->isVisible());
    press("projectRemoveDateButton");
    EXPECT_EQ(child<QPushButton>("projectShootDateButton")->text(), QStringLiteral("Shoot date (optional)"));
    press("projectDetailsSave");
    ASSERT_EQ(saver.drafts.size(), 1u);
    // Removing the date must send none at all, and not bring back the unreadable text the project
    // came with.
    EXPECT_EQ(saver.drafts[0].shootDate, QString());
}

TEST_F(ProjectDetailsDialogTest, AStoredDateOutsideThePickersRangeOpensItAtTheEdgeAndStaysUntouched) {
    UploaderProject project = storedProject();
    project.shootDate = QStringLiteral("1994-07-02");
    open(project);
    press("projectShootDateButton");
    auto* picker = navigator.findChild<ShootDatePicker*>();
    ASSERT_NE(picker, nullptr);
    // The picker begins at 1 January 2000, so the 1994 date is moved to that edge for display
    // only.
    EXPECT_EQ(picker->calendar()->selectedDate(), QDate(2000, 1, 1));
    ASSERT_TRUE(kavro::test::clickWhenLaidOut(picker->findChild<QPushButton*>(QStringLiteral("shootDatePickerCancel"))));
    spinFor(std::chrono::milliseconds(5));
    press("projectDetailsSave");
    ASSERT_EQ(saver.drafts.size(), 1u);
    // The draft keeps the stored text unless a date is picked or removed; taking the picker's edge
    // date instead would change the project without the user's doing.
    EXPECT_EQ(saver.drafts[0].shootDate, QStringLiteral("1994-07-02")) << "nothing edited, nothing changed";
    // The upper edge works the same way: 2150 is pulled back to 1 January 2100, and the second
    // date, 2026, is not used because a stored date exists.
    EXPECT_EQ(pickerStartDate(QDate(2150, 1, 1), QDate(2026, 1, 1)), QDate(2100, 1, 1));
}

TEST_F(ProjectDetailsDialogTest, TextsOverTheLimitAreKeptWholeAndTypingPastItIsRefused) {
    // Stored elsewhere (an older app, the backend) beyond what may be typed here.
    UploaderProject project = storedProject();
    project.name = QString(600, QLatin1Char('N'));
    project.makeupArtist = QString(520, QLatin1Char('M'));
    open(project);
    auto* name = child<QLineEdit>("projectNameField");
    EXPECT_EQ(name->text(), project.name);
    // Moves the cursor to the end without selecting; typing over a selection would replace the
    // text instead of trying to extend it.
    name->end(false);
    QTest::keyClicks(name, QStringLiteral("xyz"));
    EXPECT_EQ(name->text(), project.name) << "a text over the limit does not grow";

    // Only the location is edited; a fresh text stops at 500 characters.
    auto* location = child<QLineEdit>("projectLocationField");
    // Cleared first, so the usual limit applies: of the 510 characters typed the last ten are
    // dropped.
    location->clear();
    QTest::keyClicks(location, QString(510, QLatin1Char('L')));
    EXPECT_EQ(location->text(), QString(500, QLatin1Char('L')));
    press("projectDetailsSave");
    ASSERT_EQ(saver.drafts.size(), 1u);
    // The name of 600 characters and the artist of 520 must be saved whole; cutting them to the
    // typing limit would lose stored data when only the location was edited.
    EXPECT_EQ(saver.drafts[0].name, project.name);
    EXPECT_EQ(saver.drafts[0].makeupArtist, project.makeupArtist);
    EXPECT_EQ(saver.drafts[0].location, QString(500, QLatin1Char('L')));
}
