// The collections page against the demo stand-in: the ladder, the collection
// header, creating and editing collections through the details dialog, the
// RAW sharing switch and what an upload locks.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextDocument>

#include "kavro_uploader/ui/collections/collection_header.h"
#include "kavro_uploader/ui/collections/project_details_dialog.h"
#include "kavro_uploader/ui/collections/project_ladder.h"
#include "kavro_uploader/ui/collections/raw_sharing_dialogs.h"
#include "kavro_uploader/ui/workspace/collections_page.h"
#include "workspace_fixture.h"
#include "testsupport/widget_input.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::runTask;
using kavro::test::spinFor;

namespace {

class CollectionsPageTest : public kavro::test::WorkspaceFixture {
protected:
    // Gives null when the sign-in yields no screen, so callers assert on the result before using
    // it. Tests that must add data before the page is built call signIn and showProjects
    // themselves.
    UploaderWorkspaceScreen* openPage(const std::string& uid = "demo-professional") {
        UploaderWorkspaceScreen* screen = signIn(uid);
        if (!screen) return nullptr;
        screen->showProjects();
        waitFor(QStringLiteral("collectionsPage"));
        return screen;
    }
    // Looks the ladder up on each call rather than keeping a pointer, so pressEntry works on the
    // ladder that is there at that moment.
    ProjectLadder* ladder() { return waitFor<ProjectLadder>(QStringLiteral("projectLadder")); }
    // The collection and workspace functions called since the start, in
    // order (the landing's own reads run beside them in any order).
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& r : standin.control(QStringLiteral("requests?prefix=/functions/"))) {
            // Cuts the 11 characters of "/functions/", so "/functions/createCreatorProject"
            // becomes "createCreatorProject". This relies on the prefix in the query above: substr
            // throws for a path shorter than that.
            std::string name = r.value("path", "").substr(std::string("/functions/").size());
            // Other functions are dropped so that the create test can index the result by
            // position: create, share, reload.
            if (name == "createCreatorProject" || name == "assignCreatorProjectClient" || name == "getDesktopWorkspace")
                out.push_back(name);
        }
        return out;
    }
    // Takes the newest request whose path starts with the function's name and unwraps its "data"
    // object. If none was sent it gives a null value, so a comparison in the caller fails instead
    // of reading past the end of the list.
    nlohmann::json lastBody(const std::string& function) {
        const auto requests = standin.control(QString::fromStdString("requests?prefix=/functions/" + function));
        if (requests.empty()) return {};
        return nlohmann::json::parse(requests.back().value("body", "{}"))["data"];
    }
    // Rows count from 0: in the demo data 0 is the wedding and 1 the portraits. The click goes to
    // the viewport because entryRect is used in its coordinates. The short spin lets the click be
    // handled but does not wait for a load, so callers that read loaded data call settled()
    // afterwards.
    void pressEntry(int row) {
        ProjectLadder* view = ladder();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->entryRect(row).center());
        spinFor(std::chrono::milliseconds(20));
    }
    // Gives an empty string when nothing is selected, so a comparison with a name fails without
    // dereferencing an empty optional.
    QString selectedName(UploaderWorkspaceScreen* screen) {
        const auto& selected = screen->state()._selectedProject;
        return selected ? selected->name : QString();
    }
    // Arms a single refusal: the next call to the function gets status 400 with this message, and
    // with a count of 1 the call after it goes through again. The message is what the tests then
    // look for in the dialog or on the page.
    void failNext(const std::string& function, const std::string& message) {
        standin.control("faults", {{"path", "/functions/" + function},
                                   {"count", 1},
                                   {"status", 400},
                                   {"body", nlohmann::json{{"error", {{"message", message}, {"status", "FAILED_PRECONDITION"}}}}.dump()}});
    }
    // Turns the wedding's RAW sharing on through both questions and, while
    // the change is saved, selects the portraits.
    void enableRawSharingAndSelectPortraits(UploaderWorkspaceScreen* screen) {
        // A failed ASSERT leaves only this helper, not the test that called it, so callers check
        // HasFatalFailure() straight after.
        ASSERT_TRUE(kavro::test::clickWhenLaidOut(waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"))));
        click(QStringLiteral("rawSharingUnderstand"));
        click(QStringLiteral("rawSharingEnable"));
        ASSERT_NE(waitFor(QStringLiteral("rawSharingProgress")), nullptr);
        pressEntry(1);
        ASSERT_EQ(selectedName(screen), QStringLiteral("Studio Portraits"));
    }
    // In the open details dialog: chooses `recipient`, makes the share that
    // follows the save fail with `refusal`, saves and waits for the page.
    void saveWithRefusedShare(UploaderWorkspaceScreen* screen, const QString& recipient, const QString& refusal) {
        auto* combo = waitFor<QComboBox>(QStringLiteral("projectRecipientChoice"));
        ASSERT_NE(combo, nullptr);
        const int index = combo->findText(recipient);
        combo->setCurrentIndex(index);
        // setCurrentIndex changes the choice without sending activated, which Qt reserves for a
        // choice made by the user. Sending it by hand makes the dialog's handlers run as they
        // would after a real pick.
        emit combo->activated(index);
        // Armed before Save is pressed. The refusal names only the share, so the create or update
        // that goes first succeeds and just the step after it fails.
        failNext("assignCreatorProjectClient", refusal.toStdString());
        click(QStringLiteral("projectDetailsSave"));
        // The dialog is expected to close although the share was refused: the details are stored
        // by then, and the failure is reported on the page instead.
        ASSERT_TRUE(waitUntil([&] { return !app->findChild<_ProjectDetailsDialog*>(); }));
        settled(screen);
    }
    // Waits for both the workspace and the stored files of the selected collection. It can return
    // at once if a load has not begun yet, so after an action that reloads, wait for a sign of
    // that action first, such as the dialog closing.
    bool settled(UploaderWorkspaceScreen* screen) {
        return waitUntil([screen] { return !screen->state()._loading && !screen->state()._loadingStoredFiles; });
    }
    // The demo's collection named `name`.
    std::optional<UploaderProject> project(UploaderWorkspaceScreen* screen, const QString& name) {
        // Needs a loaded workspace. The first exact match wins, and an unknown name gives nullopt,
        // which select() passes on to _selectProject unchanged.
        for (const UploaderProject& p : screen->state()._workspace->projects)
            if (p.name == name) return p;
        return std::nullopt;
    }
    // Runs the selection task directly instead of clicking, so it does not depend on the row a
    // collection has after new ones were added.
    void select(UploaderWorkspaceScreen* screen, const QString& name) {
        runTask(screen->_selectProject(project(screen, name)));
        settled(screen);
    }
};

// Fills only what subtitles and chips are built from. The id stays unset, so tests that put
// projects into a workspace give each its own.
UploaderProject detailsOf(const char* clientName, QStringList models, const char* location = "",
                          const char* shootDate = "", const char* artist = "", std::int64_t shared = 0) {
    UploaderProject p;
    p.name = QStringLiteral("Shoot");
    p.clientName = QString::fromUtf8(clientName);
    p.models = std::move(models);
    p.location = QString::fromUtf8(location);
    p.shootDate = QString::fromUtf8(shootDate);
    p.makeupArtist = QString::fromUtf8(artist);
    p.sharedRecipientCount = shared;
    return p;
}

}  // namespace

TEST(CollectionLadder, EntriesAreNumberedAndThreadedOnOneRail) {
    // The second and third arguments of _projectLadderItem are the entry's index and the number of
    // entries. The subtitle prefers date and place, joined by a middle dot; here Riley is left out
    // because both are known. With neither, the client's name steps in, and with nothing at all a
    // fixed hint.
    UploaderProject dated = detailsOf("Riley", {}, "Lisbon", "2026-05-18");
    UploaderProject onlyRecipient = detailsOf("Riley Chen", {});
    UploaderProject bare = detailsOf("", {});
    EXPECT_EQ(_projectLadderItem(dated, 0, 11).subtitle, QStringLiteral("18 May 2026 \u00B7 Lisbon"));
    EXPECT_EQ(_projectLadderItem(onlyRecipient, 1, 11).subtitle, QStringLiteral("Riley Chen"));
    EXPECT_EQ(_projectLadderItem(bare, 2, 11).subtitle, QStringLiteral("Collection details not added"));
    QStringList numbers;
    // The number is the index plus one, padded to two digits: index 0 gives "01", 9 gives "10" and
    // 10 gives "11".
    for (int i = 0; i < 11; ++i) numbers << _projectLadderItem(bare, i, 11).number;
    EXPECT_EQ(numbers.front(), QStringLiteral("01"));
    EXPECT_EQ(numbers[9], QStringLiteral("10"));
    EXPECT_EQ(numbers.back(), QStringLiteral("11"));
    // The rail links neighbours, so the first of eleven has no upper part and the last, index 10,
    // no lower part. A single entry is first and last at once and has neither.
    const _LadderEntry first = _projectLadderItem(bare, 0, 11), last = _projectLadderItem(bare, 10, 11);
    EXPECT_FALSE(first.upperRail);
    EXPECT_TRUE(first.lowerRail);
    EXPECT_TRUE(last.upperRail);
    EXPECT_FALSE(last.lowerRail);
    const _LadderEntry only = _projectLadderItem(bare, 0, 1);
    EXPECT_FALSE(only.upperRail || only.lowerRail);
}

TEST(CollectionLadder, ThousandsOfCollectionsCostNoWidgetPerEntry) {
    auto workspace = std::make_shared<UploaderWorkspace>();
    for (int i = 0; i < 2000; ++i) {
        UploaderProject p = detailsOf("", {});
        // The selection is made by id, so each entry needs a distinct one. Row and id agree here:
        // row 1500 is "p1500".
        p.id = QStringLiteral("p%1").arg(i);
        workspace->projects.push_back(p);
    }
    ProjectLadder view;
    // At 800 pixels high only a small part of 2000 entries fits, so entry 1500 can be in the
    // viewport only if the view scrolled to it.
    view.resize(300, 800);
    view.show(workspace, QStringLiteral("p1500"));
    // The ladder's own show(workspace, id) hides QWidget::show(), so the base version has to be
    // named to make the widget visible.
    view.QWidget::show();
    spinFor(std::chrono::milliseconds(10));
    EXPECT_EQ(view.model()->rowCount(), 2000);
    // The limit leaves room for the view's own children, such as the viewport and scroll bars. One
    // widget per entry would give at least 2000.
    EXPECT_LT(view.findChildren<QWidget*>().size(), 40);
    EXPECT_TRUE(view.viewport()->rect().intersects(view.entryRect(1500))) << "the selected entry is scrolled into view";
    // Only the two entries concerned change when the selection moves.
    QSignalSpy changes(view.ladderModel(), &QAbstractItemModel::dataChanged);
    // Moving from p1500 to p3 should send one dataChanged for the row that loses the selection and
    // one for the row that gains it. A model reset would send none, and one signal over the whole
    // range would count as 1.
    view.show(workspace, QStringLiteral("p3"));
    EXPECT_EQ(changes.size(), 2);
}

// Names and places are typed by people and may look like markup. The model hands them over
// unchanged for display, while tooltips, which Qt may render as rich text, need them escaped.
TEST(CollectionLadder, OutsideTextIsShownAsWritten) {
    const QString name = QStringLiteral("<b>Bold</b> & <img src=x>");
    auto workspace = std::make_shared<UploaderWorkspace>();
    UploaderProject p = detailsOf("", {}, "<i>Porto</i>");
    p.id = QStringLiteral("p1");
    p.name = name;
    workspace->projects.push_back(p);
    ProjectLadderModel model;
    model.setWorkspace(workspace);
    const QModelIndex entry = model.index(0, 0);
    EXPECT_EQ(entry.data(Qt::DisplayRole).toString(), name);
    EXPECT_EQ(entry.data(ProjectLadderModel::SubtitleRole).toString(), QStringLiteral("<i>Porto</i>"));
    // Renders the tooltip as HTML and reads the plain text back. An unescaped name would lose its
    // tags on the way and come out as little more than "Bold &", so equality shows that the markup
    // was escaped.
    QTextDocument tip;
    tip.setHtml(entry.data(Qt::ToolTipRole).toString());
    EXPECT_EQ(tip.toPlainText(), name) << "the tooltip shows the name, not its markup";

    // The chip is created without a parent, so the unique_ptr has to delete it.
    std::unique_ptr<QWidget> chip(_projectDetailChip(CollectionGlyph::Place, QStringLiteral("<i>Porto</i>")));
    auto* label = chip->findChild<QLabel*>(QStringLiteral("projectDetailChipText"));
    ASSERT_NE(label, nullptr);
    // A label left on automatic format would guess that this text is HTML and show Porto in
    // italics without the tags.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    tip.setHtml(label->toolTip());
    EXPECT_EQ(tip.toPlainText(), QStringLiteral("<i>Porto</i>"));
}

TEST(CollectionHeaderChips, DetailsShowInOrderAndTheRecipientIsNotRepeated) {
    using G = CollectionGlyph;
    struct Case {
        UploaderProject project;
        std::vector<_DetailChip> chips;
    };
    // Each case is checked with a limit of 3. A project without client or models gives no chips at
    // all. In the second case "  riley CHEN " equals the client once trimmed and compared without
    // case, so the list of recipients is left out. In the third, Jordan is a further name, so the
    // list appears and includes Riley as well. The count comes from the shared argument: 2 gives
    // "2 of 3 recipients", and the default 0 gives "0 of 3 recipients".
    const Case cases[] = {
        {detailsOf("", {}), {}},
        {detailsOf("Riley Chen", {QStringLiteral("  riley CHEN ")}), {{G::People, QStringLiteral("0 of 3 recipients")}}},
        {detailsOf("Riley Chen", {QStringLiteral("Riley Chen"), QStringLiteral("Jordan Hartley")}, "Lisbon", "2026-05-18",
                   "Mia Costa", 2),
         {{G::People, QStringLiteral("2 of 3 recipients")},
          {G::Calendar, QStringLiteral("18 May 2026")},
          {G::Place, QStringLiteral("Lisbon")},
          {G::Group, QStringLiteral("Recipients: Riley Chen, Jordan Hartley")},
          {G::Brush, QStringLiteral("MUA: Mia Costa")}}},
        {detailsOf("", {QStringLiteral("Sam")}),
         {{G::People, QStringLiteral("0 of 3 recipients")}, {G::Group, QStringLiteral("Recipients: Sam")}}},
    };
    // The joined models in the message tell which case failed, as the loop gives the cases no
    // names.
    for (const Case& c : cases) EXPECT_EQ(_projectDetailChips(c.project, 3), c.chips) << c.project.models.join(',').toStdString();
}

TEST_F(CollectionsPageTest, ElevenCollectionsAndTheSelectedHeader) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    // Nine more: one with only a recipient, the rest bare.
    const QString sam = screen->state()._workspace->clients.back().id;
    // The collections are made through the backend, not the dialog, so the screen does not know of
    // them until the _load below. That load has to run before the page is opened and the rows are
    // counted.
    runTask(screen->backend()->createProject(sam, QStringLiteral("Only recipient"), {}, std::nullopt, {}, {}));
    for (int i = 0; i < 8; ++i)
        runTask(screen->backend()->createProject({}, QStringLiteral("Bare %1").arg(i), {}, std::nullopt, {}, {}));
    runTask(screen->_load(false));
    screen->showProjects();
    ProjectLadder* view = ladder();
    ASSERT_NE(view, nullptr);
    // Two seeded collections, one with only a recipient and eight bare ones make 11. The rows
    // follow that order: 0 wedding, 1 portraits, 2 "Only recipient", 3 "Bare 0" up to 10 "Bare 7".
    ASSERT_EQ(view->model()->rowCount(), 11);
    const auto role = [view](int row, int r) { return view->model()->index(row, 0).data(r); };
    EXPECT_EQ(role(0, ProjectLadderModel::NumberRole).toString(), QStringLiteral("01"));
    EXPECT_EQ(role(10, ProjectLadderModel::NumberRole).toString(), QStringLiteral("11"));
    EXPECT_FALSE(role(0, ProjectLadderModel::UpperRailRole).toBool());
    EXPECT_FALSE(role(10, ProjectLadderModel::LowerRailRole).toBool());
    EXPECT_EQ(role(2, ProjectLadderModel::SubtitleRole).toString(), QStringLiteral("Sam Patel"));
    EXPECT_EQ(role(3, ProjectLadderModel::SubtitleRole).toString(), QStringLiteral("Collection details not added"));
    EXPECT_TRUE(role(0, ProjectLadderModel::SelectedRole).toBool());

    // The seeded wedding: shared with one of the plan's recipients.
    EXPECT_EQ(text(QStringLiteral("collectionName")), QStringLiteral("Hartley Wedding"));
    // Read from the workspace, so the test does not depend on what number the demo plan allows.
    const QString limit = QString::number(screen->state()._workspace->sharingLimit);
    EXPECT_EQ(text(QStringLiteral("collectionSharingCount")),
              QStringLiteral("1 of ") + limit + QStringLiteral(" recipients \u00B7 shared or invited"));
    EXPECT_EQ(text(QStringLiteral("editCollectionButton")), QStringLiteral("Edit collection"));
    EXPECT_EQ(text(QStringLiteral("manageSharingButton")), QStringLiteral("Manage sharing"));
    EXPECT_EQ(text(QStringLiteral("manageFilesButton")), QStringLiteral("Manage files && Trash")) << "shown with one &";
    // In a button's text a single & marks a shortcut letter and has to be doubled to be drawn. The
    // accessible name has no such rule and carries it once.
    EXPECT_EQ(waitFor(QStringLiteral("manageFilesButton"))->accessibleName(), QStringLiteral("Manage files & Trash"));
    auto* header = waitFor<CollectionHeader>(QStringLiteral("collectionHeader"));
    EXPECT_TRUE(header->toolbarBeside()) << header->width();
    // The ladder's column follows the window: 27 % of 860 is 232.2, which gives the 232 pixels
    // expected below. Layout happens in the event loop, hence the waits instead of direct checks.
    app->resize(860, 800);
    EXPECT_TRUE(waitUntil([header] { return !header->toolbarBeside(); })) << "narrow: the toolbar goes below";
    EXPECT_TRUE(waitUntil([view] { return view->parentWidget()->width() == 232; })) << "27 % of the window";
    // Back to a wide window, so the rest of the test runs in the same layout as its beginning.
    app->resize(1200, 900);

    // A bare collection: the hint, no count line.
    pressEntry(3);
    settled(screen);
    EXPECT_EQ(selectedName(screen), QStringLiteral("Bare 0"));
    EXPECT_EQ(text(QStringLiteral("collectionDetailsHint")),
              QStringLiteral("Add the shoot location, date, recipients and makeup artist when available."));
    EXPECT_EQ(app->findChild<QWidget*>(QStringLiteral("collectionSharingCount")), nullptr);
    // Selecting row 3 must also clear the mark on row 0, which was selected when the page opened.
    EXPECT_TRUE(role(3, ProjectLadderModel::SelectedRole).toBool());
    EXPECT_FALSE(role(0, ProjectLadderModel::SelectedRole).toBool());
}

TEST_F(CollectionsPageTest, AProfessionalWithoutCollectionsIsInvitedToCreateOne) {
    standin.control("desktop/profile", {{"uid", "empty-pro"}, {"profileType", "photographer"}});
    UploaderWorkspaceScreen* screen = openPage("empty-pro");
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(text(QStringLiteral("collectionsEmptyText")),
              QStringLiteral("No collections yet. Select + to create your first collection."));
    EXPECT_EQ(text(QStringLiteral("noCollectionText")), QStringLiteral("Create a collection to begin uploading."));
    EXPECT_EQ(text(QStringLiteral("noCollectionNewButton")), QStringLiteral("New collection"));
    EXPECT_EQ(waitFor(QStringLiteral("newCollectionButton"))->toolTip(), QStringLiteral("New collection"));
    // The button in the empty area opens the same details dialog as the one beside the ladder.
    click(QStringLiteral("noCollectionNewButton"));
    EXPECT_NE(waitFor<_ProjectDetailsDialog>(QStringLiteral("projectDetailsDialog")), nullptr);
}

TEST_F(CollectionsPageTest, CreatingWithARecipientWithoutAccountSharesInvitesAndSelectsTheNewCollection) {
    UploaderWorkspaceScreen* screen = openPage();
    ASSERT_NE(screen, nullptr);
    // Signing in has already loaded the workspace, so only calls after this count belong to the
    // create.
    const size_t before = calls().size();
    click(QStringLiteral("newCollectionButton"));
    auto* dialog = waitFor<_ProjectDetailsDialog>(QStringLiteral("projectDetailsDialog"));
    ASSERT_NE(dialog, nullptr);
    // The flag is set for as long as the dialog is open, not just during the request. It is
    // checked here before anything is typed.
    EXPECT_TRUE(screen->state()._savingProject);
    QTest::keyClicks(waitFor<QLineEdit>(QStringLiteral("projectNameField")), QStringLiteral("Autumn Editorial"));
    auto* combo = waitFor<QComboBox>(QStringLiteral("projectRecipientChoice"));
    const int sam = combo->findText(QStringLiteral("Sam Patel"));
    combo->setCurrentIndex(sam);
    emit combo->activated(sam);
    click(QStringLiteral("projectDetailsSave"));

    // Sam has no account yet: the invitation opens above the details dialog.
    auto* invitation = waitFor(QStringLiteral("invitationDialog"));
    ASSERT_NE(invitation, nullptr);
    // The details dialog stays open under the invitation and closes only once that has been
    // answered.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(text(QStringLiteral("invitationDialogTitle")), QStringLiteral("Invitation email queued"));
    EXPECT_EQ(text(QStringLiteral("invitationDialogText")),
              QStringLiteral("An invitation with the iPhone and Android download link was sent to sam@example.test. "
                             "They can also enter this code in Kavro Haven:"));
    EXPECT_FALSE(text(QStringLiteral("invitationDialogCode")).isEmpty());
    // Copying the link also ends the invitation: nothing else is clicked before the details dialog
    // is expected to be gone.
    click(QStringLiteral("invitationCopyLink"));
    EXPECT_TRUE(QApplication::clipboard()->text().startsWith(QStringLiteral("http")));

    ASSERT_TRUE(waitUntil([&] { return !app->findChild<_ProjectDetailsDialog*>(); }));
    settled(screen);
    EXPECT_EQ(selectedName(screen), QStringLiteral("Autumn Editorial"));
    EXPECT_FALSE(screen->state()._savingProject);
    EXPECT_EQ(screen->state()._creatorView, _CreatorView::projects);
    // The sharing's notice survives the selection of the new collection.
    EXPECT_TRUE(screen->state()._notice.has_value());
    EXPECT_EQ(text(QStringLiteral("collectionBannerText")), *screen->state()._notice);
    const std::vector<std::string> all = calls();
    const std::vector<std::string> made(all.begin() + static_cast<long>(before), all.end());
    // Guards the three indexed reads below. More calls may follow, but the first three must come
    // in this order: sharing needs the collection to exist, and the reload has to come after the
    // sharing to show its result.
    ASSERT_GE(made.size(), 3u);
    EXPECT_EQ(made[0], "createCreatorProject");
    EXPECT_EQ(made[1], "assignCreatorProjectClient");
    EXPECT_EQ(made[2], "getDesktopWorkspace");
    // Only a recipient was chosen in the dialog, yet the name also goes into the collection's
    // models.
    EXPECT_EQ(lastBody("createCreatorProject")["models"], nlohmann::json::array({"Sam Patel"}));
}

TEST_F(CollectionsPageTest, AFailedCreateStaysInTheDialogAndSelectsNothing) {
    UploaderWorkspaceScreen* screen = openPage();
    ASSERT_NE(screen, nullptr);
    const QString selected = selectedName(screen);
    // Counted before the attempt, because a refused create has changed nothing and must not reload
    // the workspace.
    const size_t loads = sent("getDesktopWorkspace");
    failNext("createCreatorProject", "Your storage plan does not allow more collections.");
    click(QStringLiteral("newCollectionButton"));
    QTest::keyClicks(waitFor<QLineEdit>(QStringLiteral("projectNameField")), QStringLiteral("Refused"));
    click(QStringLiteral("projectDetailsSave"));
    auto* error = waitFor<QLabel>(QStringLiteral("projectDetailsError"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), QStringLiteral("Your storage plan does not allow more collections."));
    EXPECT_NE(app->findChild<_ProjectDetailsDialog*>(), nullptr);
    EXPECT_EQ(selectedName(screen), selected);
    EXPECT_EQ(sent("getDesktopWorkspace"), loads);
    // The dialog is still open with the error, so the flag stays set until Cancel closes it.
    EXPECT_TRUE(screen->state()._savingProject);
    click(QStringLiteral("projectDetailsCancel"));
    ASSERT_TRUE(waitUntil([&] { return !screen->state()._savingProject; }));
}

TEST_F(CollectionsPageTest, AFailedShareOrReloadAfterASaveKeepsACollectionInViewAndSaysWhy) {
    UploaderWorkspaceScreen* screen = openPage();
    ASSERT_NE(screen, nullptr);
    const QString refusal = QStringLiteral("Sam cannot receive more collections right now.");
    const auto save = [&](const QString& name, const QString& location) {
        // An empty name means an edit: the field keeps what the dialog filled in.
        if (!name.isEmpty()) QTest::keyClicks(waitFor<QLineEdit>(QStringLiteral("projectNameField")), name);
        auto* field = waitFor<QLineEdit>(QStringLiteral("projectLocationField"));
        // When editing, the field already holds the stored location, and typed text would be added
        // to it rather than replace it.
        field->clear();
        QTest::keyClicks(field, location);
        saveWithRefusedShare(screen, QStringLiteral("Sam Patel"), refusal);
    };

    // Created: the new collection is selected, and the upload area says why
    // it is not shared.
    click(QStringLiteral("newCollectionButton"));
    save(QStringLiteral("Autumn Editorial"), QStringLiteral("Faro"));
    EXPECT_EQ(selectedName(screen), QStringLiteral("Autumn Editorial"));
    EXPECT_EQ(text(QStringLiteral("collectionName")), QStringLiteral("Autumn Editorial"));
    EXPECT_EQ(text(QStringLiteral("uploadErrorText")), refusal);

    // Edited: the saved details show (the workspace was reloaded) beside the failure.
    select(screen, QStringLiteral("Hartley Wedding"));
    click(QStringLiteral("editCollectionButton"));
    save({}, QStringLiteral("Sintra"));
    EXPECT_EQ(selectedName(screen), QStringLiteral("Hartley Wedding"));
    // The new location can only be here if the reload took place in spite of the refused share.
    EXPECT_EQ(screen->state()._selectedProject->location, QStringLiteral("Sintra"));
    EXPECT_EQ(text(QStringLiteral("uploadErrorText")), refusal);
    // One attempt for the create and one for the edit. Refused requests are counted too.
    EXPECT_EQ(sent("assignCreatorProjectClient"), 2u);
}

// The collection was made but the reload after it failed: the dialog stays
// with the reason (pressing create again only reloads); closing it instead
// reloads, so the collection made shows.
TEST_F(CollectionsPageTest, AFailedReloadAfterCreatingKeepsTheDialogAndClosingItShowsTheCollection) {
    standin.control("desktop/profile", {{"uid", "empty-pro"}, {"profileType", "photographer"}});
    UploaderWorkspaceScreen* screen = openPage("empty-pro");
    ASSERT_NE(screen, nullptr);
    click(QStringLiteral("noCollectionNewButton"));
    QTest::keyClicks(waitFor<QLineEdit>(QStringLiteral("projectNameField")), QStringLiteral("First light"));
    // Set after the page has loaded, so the refusal hits the reload that follows the create and
    // not the first load. The create itself succeeds.
    failNext("getDesktopWorkspace", "The workspace could not be loaded.");
    click(QStringLiteral("projectDetailsSave"));
    EXPECT_EQ(text(QStringLiteral("projectDetailsError")),
              QStringLiteral("First light was created, but the list could not be reloaded."));
    // The button's new text marks the changed meaning of pressing it.
    EXPECT_EQ(text(QStringLiteral("projectDetailsSave")), QStringLiteral("Retry"));
    EXPECT_NE(app->findChild<_ProjectDetailsDialog*>(), nullptr);
    EXPECT_FALSE(screen->state()._errorText) << "the reason is the dialog's";

    click(QStringLiteral("projectDetailsCancel"));
    ASSERT_TRUE(waitUntil([&] { return !app->findChild<_ProjectDetailsDialog*>(); }));
    // The refusal was armed for one call only, so the reload started by closing the dialog goes
    // through and finds the new collection.
    ASSERT_TRUE(waitUntil([&] { return selectedName(screen) == QStringLiteral("First light"); }));
    // Neither the failed reload nor closing the dialog may create the collection a second time.
    EXPECT_EQ(sent("createCreatorProject"), 1u);
}

TEST_F(CollectionsPageTest, EditingSharesOnlyWhenTheRecipientChanges) {
    UploaderWorkspaceScreen* screen = openPage();
    ASSERT_NE(screen, nullptr);
    // Serves edits that bring up no invitation. The change to Sam is written out below because his
    // invitation has to be answered between Save and the closing of the dialog.
    const auto edit = [&](const QString& recipient, const QString& location) {
        click(QStringLiteral("editCollectionButton"));
        auto* field = waitFor<QLineEdit>(QStringLiteral("projectLocationField"));
        field->clear();
        QTest::keyClicks(field, location);
        auto* combo = waitFor<QComboBox>(QStringLiteral("projectRecipientChoice"));
        const int index = combo->findText(recipient);
        combo->setCurrentIndex(index);
        emit combo->activated(index);
        click(QStringLiteral("projectDetailsSave"));
        waitUntil([&] { return !app->findChild<_ProjectDetailsDialog*>(); });
        settled(screen);
    };
    // The wedding is Riley's already: saved and reloaded, not shared again.
    const size_t loads = sent("getDesktopWorkspace");
    // Riley is picked through activated although already the recipient, so it is the comparison
    // with the current recipient that prevents the share, not the lack of a choice.
    edit(QStringLiteral("Riley Chen"), QStringLiteral("Sintra"));
    EXPECT_EQ(sent("updateCreatorProjectDetails"), 1u);
    EXPECT_EQ(sent("assignCreatorProjectClient"), 0u);
    // Exactly one reload for the save, even though nothing was shared.
    EXPECT_EQ(sent("getDesktopWorkspace"), loads + 1);
    EXPECT_EQ(screen->state()._selectedProject->location, QStringLiteral("Sintra"));

    // Another recipient: shared once (Sam's invitation closed with Done).
    click(QStringLiteral("editCollectionButton"));
    auto* combo = waitFor<QComboBox>(QStringLiteral("projectRecipientChoice"));
    const int index = combo->findText(QStringLiteral("Sam Patel"));
    combo->setCurrentIndex(index);
    emit combo->activated(index);
    click(QStringLiteral("projectDetailsSave"));
    click(QStringLiteral("invitationDone"));
    waitUntil([&] { return !app->findChild<_ProjectDetailsDialog*>(); });
    settled(screen);
    EXPECT_EQ(sent("assignCreatorProjectClient"), 1u);
    // A new recipient replaces the old one in the models that are sent: Riley's name is no longer
    // among them.
    EXPECT_EQ(lastBody("updateCreatorProjectDetails")["models"], nlohmann::json::array({"Sam Patel"}));
}

TEST_F(CollectionsPageTest, EditingOnlyTheNameKeepsEveryRecipientName) {
    UploaderWorkspaceScreen* screen = openPage();
    ASSERT_NE(screen, nullptr);
    // The wedding's recipient is Riley; its models name Jordan too, which no
    // field of the dialog shows.
    click(QStringLiteral("editCollectionButton"));
    auto* name = waitFor<QLineEdit>(QStringLiteral("projectNameField"));
    ASSERT_NE(name, nullptr);
    // The choice is only read here. No activated is sent, unlike in the other edits, so the dialog
    // has to treat the recipient as untouched.
    EXPECT_EQ(waitFor<QComboBox>(QStringLiteral("projectRecipientChoice"))->currentText(), QStringLiteral("Riley Chen"));
    name->clear();
    QTest::keyClicks(name, QStringLiteral("Hartley Wedding Day"));
    click(QStringLiteral("projectDetailsSave"));
    ASSERT_TRUE(waitUntil([&] { return !app->findChild<_ProjectDetailsDialog*>(); }));
    settled(screen);
    const nlohmann::json body = lastBody("updateCreatorProjectDetails");
    EXPECT_EQ(body["name"], "Hartley Wedding Day");
    // Jordan is in no field, so the dialog must carry the stored list along. Building it from the
    // recipient alone would send just "Riley Chen" and drop Jordan on a mere change of name.
    EXPECT_EQ(body["models"], nlohmann::json::array({"Riley Chen", "Jordan Hartley"}));
    QStringList chips;
    ASSERT_TRUE(waitUntil([&] {
        // Emptied on every attempt, so names from an earlier pass do not pile up. The list lives
        // outside the lambda so that the failure message can print what was last seen.
        chips.clear();
        for (QLabel* chip : app->findChildren<QLabel*>(QStringLiteral("projectDetailChipText")))
            if (chip->isVisible()) chips << chip->text();
        return chips.contains(QStringLiteral("Recipients: Riley Chen, Jordan Hartley"));
    })) << chips.join(QStringLiteral(" | ")).toStdString();
}

TEST_F(CollectionsPageTest, AnUploadLocksTheSelectionEditingAndTheFileManager) {
    UploaderWorkspaceScreen* screen = openPage();
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(selectedName(screen), QStringLiteral("Hartley Wedding"));
    // Sets the state by hand and lets changed() update the widgets, so the locks are tested
    // without running an upload.
    screen->state()._uploading = true;
    screen->changed();
    pressEntry(1);
    EXPECT_EQ(selectedName(screen), QStringLiteral("Hartley Wedding"));
    EXPECT_FALSE(waitFor(QStringLiteral("editCollectionButton"))->isEnabled());
    EXPECT_FALSE(waitFor(QStringLiteral("manageFilesButton"))->isEnabled());
    // Sharing stays open during an upload, unlike editing, the file manager and the RAW switch.
    EXPECT_TRUE(waitFor(QStringLiteral("manageSharingButton"))->isEnabled());
    EXPECT_FALSE(waitFor(QStringLiteral("rawSharingSwitch"))->isEnabled());
    EXPECT_EQ(text(QStringLiteral("collectionBannerText")),
              QStringLiteral("The recipient will be notified automatically after the upload finishes."));
    // Calls the action itself instead of its button, to show that it refuses on its own and does
    // not rely on a disabled button.
    runTask(screen->_addProject());
    EXPECT_EQ(app->findChild<_ProjectDetailsDialog*>(), nullptr);

    screen->state()._uploading = false;
    // Preparing comes under the same lock on the selection, and is tested with the upload flag
    // cleared so that each flag is shown to work alone.
    screen->state()._preparing = true;
    screen->changed();
    pressEntry(1);
    EXPECT_EQ(selectedName(screen), QStringLiteral("Hartley Wedding"));
    screen->state()._preparing = false;
    screen->changed();
    // The same press now selects the portraits. This also shows that the earlier presses did reach
    // the row and were turned down because of the flags.
    pressEntry(1);
    EXPECT_EQ(selectedName(screen), QStringLiteral("Studio Portraits"));
}

TEST_F(CollectionsPageTest, TurningRawSharingOnTakesTwoConfirmationsAndOffTakesOne) {
    UploaderWorkspaceScreen* screen = openPage();
    ASSERT_NE(screen, nullptr);
    // Clicks the switch and hands it back. The click only asks for the change and opens the
    // question; the switch itself moves once the stored value has changed.
    const auto toggle = [&] {
        auto* s = waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"));
        EXPECT_TRUE(kavro::test::clickWhenLaidOut(s));
        return s;
    };
    // Refusing at either step calls nothing and leaves the switch off.
    ToggleSwitch* raw = toggle();
    EXPECT_FALSE(raw->isChecked()) << "the switch shows only the stored value";
    EXPECT_EQ(text(QStringLiteral("rawSharingWarningTitle")), QStringLiteral("Share original RAW files?"));
    click(QStringLiteral("rawSharingKeepDisabled"));
    toggle();
    waitFor(QStringLiteral("rawSharingWarning"));
    // The key goes to the screen's navigator, which has to close the question as a refusal. The
    // wait after it makes sure the question is gone before the next click on the switch.
    QTest::keyClick(Navigator::of(screen), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return app->findChild<RawSharingQuestion*>() == nullptr; })) << "dismissed";
    toggle();
    EXPECT_EQ(text(QStringLiteral("rawSharingWarningText")),
              QStringLiteral("RAW sharing is disabled by default because these are your original camera files. "
                             "Enabling it allows every recipient you share this collection with to access and "
                             "download them."));
    click(QStringLiteral("rawSharingUnderstand"));
    EXPECT_EQ(text(QStringLiteral("rawSharingFinalTitle")), QStringLiteral("Final confirmation"));
    click(QStringLiteral("rawSharingFinalCancel"));
    spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(sent("updateCreatorProjectRawSharing"), 0u);
    EXPECT_FALSE(waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"))->isChecked());

    // A text watermark: no logo to require.
    toggle();
    click(QStringLiteral("rawSharingUnderstand"));
    EXPECT_FALSE(waitFor(QStringLiteral("requireLogoSwitch"))->isEnabled());
    EXPECT_EQ(text(QStringLiteral("requireLogoSubtitle")),
              QStringLiteral("No delivery logo is configured. Configure one from the home screen to use this protection."));
    click(QStringLiteral("rawSharingEnable"));
    ASSERT_TRUE(waitUntil([&] { return screen->state()._selectedProject->rawSharingEnabled; }));
    settled(screen);
    // The whole body is compared, so a missing or additional field fails as well. With no logo
    // configured the last value has to be false.
    EXPECT_EQ(lastBody("updateCreatorProjectRawSharing"),
              (nlohmann::json{{"projectId", screen->state()._selectedProject->id.toStdString()},
                              {"enabled", true},
                              {"enforceLogoWatermark", false}}));
    EXPECT_TRUE(waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"))->isChecked());
    EXPECT_EQ(text(QStringLiteral("collectionBannerText")), QStringLiteral("RAW sharing enabled."));

    // Off: one confirmation, never a logo.
    toggle();
    EXPECT_EQ(text(QStringLiteral("rawSharingDisableDialogText")),
              QStringLiteral("Recipients will immediately lose access to this collection\u2019s original photos and "
                             "videos. Signature Edits remain available."));
    click(QStringLiteral("rawSharingDisableConfirm"));
    ASSERT_TRUE(waitUntil([&] { return !screen->state()._selectedProject->rawSharingEnabled; }));
    settled(screen);
    EXPECT_EQ(lastBody("updateCreatorProjectRawSharing")["enforceLogoWatermark"], false);
    EXPECT_EQ(text(QStringLiteral("collectionBannerText")),
              QStringLiteral("RAW sharing disabled. Recipients can still access Signature Edits."));
    // One request for turning it on and one for turning it off. The three refused rounds before
    // them sent none.
    EXPECT_EQ(sent("updateCreatorProjectRawSharing"), 2u);
}

TEST_F(CollectionsPageTest, ALogoCanBeRequiredAndAFailedSaveKeepsTheStoredValue) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    QTemporaryDir dir;
    QImage logo(32, 16, QImage::Format_ARGB32);
    logo.fill(Qt::white);
    const QString path = dir.filePath(QStringLiteral("logo.png"));
    // The logo has to be a real file on disk, as the settings below are saved from its path. The
    // temporary folder lives until the test ends.
    ASSERT_TRUE(logo.save(path));
    runTask(screen->backend()->saveWatermarkSettings(WatermarkContentKind::logo, path, true, false, false, {}, 0.7, 0.8,
                                                     0.8, 0.2));
    // The page learns of the logo from the workspace. Without this reload the requireLogoSwitch
    // would still be disabled, as in the previous test.
    runTask(screen->_load(false));
    screen->showProjects();

    // The service refuses once: the switch stays off and the error shows.
    failNext("updateCreatorProjectRawSharing", "RAW sharing is paused for this collection.");
    ASSERT_TRUE(kavro::test::clickWhenLaidOut(waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"))));
    click(QStringLiteral("rawSharingUnderstand"));
    auto* requireLogo = waitFor<ToggleSwitch>(QStringLiteral("requireLogoSwitch"));
    ASSERT_TRUE(requireLogo->isEnabled());
    EXPECT_EQ(text(QStringLiteral("requireLogoSubtitle")),
              QStringLiteral("This applies even when RAW photos is unchecked in Delivery Watermark."));
    ASSERT_TRUE(kavro::test::clickWhenLaidOut(requireLogo));
    click(QStringLiteral("rawSharingEnable"));
    // With the request refused there is no stored value to wait for, so the error text marks the
    // end of the attempt.
    ASSERT_TRUE(waitUntil([&] { return screen->state()._errorText.has_value(); }));
    EXPECT_EQ(*screen->state()._errorText, QStringLiteral("RAW sharing is paused for this collection."));
    EXPECT_FALSE(screen->state()._savingRawSharing);
    EXPECT_FALSE(waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"))->isChecked());
    // The refused request is recorded too, which shows that the choice of requiring the logo was
    // sent.
    EXPECT_EQ(lastBody("updateCreatorProjectRawSharing")["enforceLogoWatermark"], true);
    EXPECT_FALSE(screen->state()._selectedProject->rawSharingEnabled);
}

TEST_F(CollectionsPageTest, ARawSharingResultStaysWithItsCollectionWhenAnotherIsSelected) {
    UploaderWorkspaceScreen* screen = openPage();
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(selectedName(screen), QStringLiteral("Hartley Wedding"));
    // Kept to recognise the wedding after the selection has moved away and come back.
    const QString wedding = screen->state()._selectedProject->id;
    const auto shown = [&](const QString& name) {
        // findChildren also returns hidden widgets. isVisibleTo asks whether anything between the
        // widget and the window hides it, so a leftover hidden widget does not count as shown.
        for (QWidget* w : app->findChildren<QWidget*>(name))
            if (w->isVisibleTo(app.get())) return true;
        return false;
    };
    // Turns RAW sharing on for the wedding and selects the portraits while
    // the service takes its time.
    const auto enableThenMoveOn = [&](int status) {
        Json fault = {{"path", "/functions/updateCreatorProjectRawSharing"}, {"hold", "raw"}};
        // With 0 the fault only holds the request, and it succeeds once released. Any other status
        // adds the refusal to the held request.
        if (status) {
            fault["status"] = status;
            fault["body"] = Json{{"error", {{"message", "RAW sharing is paused."}, {"status", "FAILED_PRECONDITION"}}}}.dump();
        }
        standin.control("faults", fault);
        // Works only while the wedding is selected. The first round starts there, and the press on
        // row 0 after it brings the second round back.
        enableRawSharingAndSelectPortraits(screen);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(screen->state()._savingRawSharing) << "moved on while the change was saved";
        // The portraits' own switch, unchanged and not to be used meanwhile.
        EXPECT_FALSE(shown(QStringLiteral("rawSharingProgress")));
        auto* portraits = waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"));
        ASSERT_NE(portraits, nullptr);
        EXPECT_TRUE(screen->state()._savingRawSharing);
        EXPECT_FALSE(portraits->isChecked());
        // The saving flag belongs to the screen, not to one collection, so the portraits' switch
        // is locked too, while the progress widget must stay with the wedding.
        EXPECT_FALSE(portraits->isEnabled());
        standin.control("faults/release", {{"hold", "raw"}});
        ASSERT_TRUE(waitUntil([&] { return !screen->state()._savingRawSharing; }));
        settled(screen);
        EXPECT_EQ(selectedName(screen), QStringLiteral("Studio Portraits"));
        // The result has arrived, but it is the wedding's. Neither its notice nor its error may
        // appear while the portraits are selected.
        EXPECT_FALSE(screen->state()._notice.has_value());
        EXPECT_FALSE(screen->state()._errorText.has_value());
        EXPECT_FALSE(waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"))->isChecked());
        EXPECT_TRUE(waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"))->isEnabled());
        EXPECT_FALSE(screen->state()._selectedProject->rawSharingEnabled);
    };

    // Refused: back on the wedding, its switch is off and the failure shows there.
    enableThenMoveOn(400);
    pressEntry(0);
    settled(screen);
    // The failure was kept for the wedding and comes up when it is selected again.
    EXPECT_EQ(text(QStringLiteral("uploadErrorText")), QStringLiteral("RAW sharing is paused."));
    EXPECT_FALSE(waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"))->isChecked());

    // Saved: back on the wedding, its switch is on with the notice.
    enableThenMoveOn(0);
    pressEntry(0);
    settled(screen);
    EXPECT_EQ(screen->state()._selectedProject->id, wedding);
    EXPECT_TRUE(waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"))->isChecked());
    EXPECT_EQ(text(QStringLiteral("collectionBannerText")), QStringLiteral("RAW sharing enabled."));
    // The error of the first round must not outlast the successful second one.
    EXPECT_FALSE(screen->state()._errorText.has_value());
    // Shown once: selecting the wedding again starts it afresh.
    pressEntry(1);
    pressEntry(0);
    settled(screen);
    // The notice was used up by the first return, so leaving and coming back a second time shows
    // nothing.
    EXPECT_FALSE(screen->state()._notice.has_value());
}

TEST_F(CollectionsPageTest, ARawSharingSavedForAnotherCollectionLeavesTheErrorShownHere) {
    UploaderWorkspaceScreen* screen = openPage();
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(selectedName(screen), QStringLiteral("Hartley Wedding"));
    // The wedding's change is held by the service until the portraits show
    // a failed share.
    standin.control("faults", {{"method", "POST"}, {"path", "/functions/updateCreatorProjectRawSharing"}, {"hold", "raw"}});
    enableRawSharingAndSelectPortraits(screen);
    ASSERT_FALSE(HasFatalFailure());

    const QString refusal = QStringLiteral("Riley cannot receive more collections right now.");
    // A RAW change still being saved does not lock editing; only an upload or its preparation does
    // that in these tests.
    click(QStringLiteral("editCollectionButton"));
    saveWithRefusedShare(screen, QStringLiteral("Riley Chen"), refusal);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(text(QStringLiteral("uploadErrorText")), refusal);

    // The wedding's change is saved and reaches the workspace; the
    // portraits still say why they were not shared.
    const size_t loads = sent("getDesktopWorkspace");
    standin.control("faults/release", {{"hold", "raw"}});
    // Both conditions are needed: the flag may clear before the reload has been sent, and
    // settled() could then return with the old workspace still in place.
    ASSERT_TRUE(waitUntil([&] { return !screen->state()._savingRawSharing && sent("getDesktopWorkspace") > loads; }));
    settled(screen);
    // Read from the workspace list, because the selected project is the portraits at this point.
    EXPECT_TRUE(project(screen, QStringLiteral("Hartley Wedding"))->rawSharingEnabled);
    EXPECT_EQ(selectedName(screen), QStringLiteral("Studio Portraits"));
    EXPECT_EQ(text(QStringLiteral("uploadErrorText")), refusal);
    EXPECT_FALSE(screen->state()._notice.has_value()) << "the wedding's notice is not the portraits'";
    pressEntry(0);
    settled(screen);
    // The notice was held back for the wedding and not lost to the error shown in between.
    EXPECT_EQ(text(QStringLiteral("collectionBannerText")), QStringLiteral("RAW sharing enabled."));
}

TEST_F(CollectionsPageTest, SharingReloadsQuietlyAndTheFileManagerReloadsAfterItCloses) {
    UploaderWorkspaceScreen* screen = openPage();
    ASSERT_NE(screen, nullptr);
    size_t loads = sent("getDesktopWorkspace");
    // Gathers over all rebuilds: once loading has been seen, the flag stays true. The connection
    // is made before the first click so that no rebuild is missed.
    bool spinnerShown = false;
    QObject::connect(screen, &UploaderWorkspaceScreen::rebuilt, screen,
                     [&spinnerShown, screen] { spinnerShown = spinnerShown || screen->state()._loading; });
    click(QStringLiteral("manageSharingButton"));
    auto* done = waitFor<QPushButton>(QStringLiteral("doneButton"));
    ASSERT_NE(done, nullptr);
    // The button is disabled until the dialog has read the sharing, and a click before that would
    // do nothing.
    ASSERT_TRUE(waitUntil([done] { return done->isEnabled(); })) << "the dialog has read the sharing";
    click(QStringLiteral("doneButton"));
    ASSERT_TRUE(waitUntil([&] { return sent("getDesktopWorkspace") == loads + 1; }));
    settled(screen);
    EXPECT_FALSE(spinnerShown) << "closing the sharing dialog reloads without the spinner";
    EXPECT_EQ(selectedName(screen), QStringLiteral("Hartley Wedding"));

    loads = sent("getDesktopWorkspace");
    click(QStringLiteral("manageFilesButton"));
    waitFor(QStringLiteral("fileManagerScreen"));
    // Opening the file manager loads nothing. The count was taken anew above, so the reload from
    // the sharing dialog does not blur this check.
    EXPECT_EQ(sent("getDesktopWorkspace"), loads);
    click(QStringLiteral("fileManagerBackButton"));
    ASSERT_TRUE(waitUntil([&] { return sent("getDesktopWorkspace") == loads + 1; }));
    settled(screen);
    // The flag was still false after the sharing dialog, so it can only have been set by the
    // reload that follows the file manager. That one shows the spinner.
    EXPECT_TRUE(spinnerShown);
    EXPECT_NE(waitFor(QStringLiteral("collectionHeader")), nullptr);
}
