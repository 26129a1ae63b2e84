// The file manager against the stand-in: moving to Trash with and without
// the matching Signature Edits, one notification group for "Move all" and a
// failure part-way through it, restore, deleting for good and emptying, the
// newest load winning, and failures in the page.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>

#include "kavro_common/coro.h"
#include "kavro_uploader/tests/workspace_fixture.h"
#include "kavro_uploader/ui/settings/question_dialog.h"
#include "kavro_uploader/ui/settings/creator_file_manager_screen.h"
#include "kavro_uploader/ui/settings/lazy_row_list.h"
#include "kavro_uploader/ui/tests/settings_test_support.h"

using namespace kavro;
using namespace kavro::ui;
using namespace kavro::test;
using Screen = _CreatorFileManagerScreen;

namespace {

TEST(FileManagerRules, CategoryLabelsDaysLeftAndWhatMoveAllSends) {
    const std::pair<const char*, const char*> labels[] = {
        {"raw_photos", "Original photo"}, {"raw_videos", "Original video"}, {"signature_fb", "Facebook & Status"},
        {"signature_insta", "Instagram"}, {"signature_full", "Full Quality"}, {"preview", "File"}, {"", "File"}};
    for (const auto& [category, label] : labels) EXPECT_EQ(Screen::_categoryLabel(category), label) << category;

    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    // Time left is cut down to whole days and kept within 0 to 30: 29 days and 23 hours give 29,
    // one millisecond past the end gives 0, and 45 days give 30.
    const struct {
        qint64 aheadMs;
        int days;
    } days[] = {{(29 * 24 + 23) * 3600'000LL, 29}, {-1, 0}, {-40 * kDayMs, 0}, {45 * kDayMs, 30}, {kDayMs, 1}};
    for (const auto& d : days) EXPECT_EQ(Screen::_daysLeft(now.addMSecs(d.aheadMs), now), d.days) << d.aheadMs;

    auto file = [](const char* id, const char* name, const char* category) {
        DesktopDownloadFile f;
        f.id = id;
        f.name = name;
        f.category = category;
        return f;
    };
    // An edit is left out when an original with the same name, ignoring case and extension, is in
    // the list: "img_1.jpg" goes with "IMG_1.CR3" and "Clip.mp4" with "clip.MOV". "IMG_2.jpg" has
    // no original, so it is sent itself. The order of the list is kept.
    const auto chosen = Screen::_filesToMoveAll({file("a", "IMG_1.CR3", "raw_photos"),
                                                 file("b", "img_1.jpg", "signature_insta"),
                                                 file("c", "IMG_2.jpg", "signature_full"),
                                                 file("d", "clip.MOV", "raw_videos"), file("e", "Clip.mp4", "signature_fb")});
    std::vector<QString> ids;
    for (const auto& f : chosen) ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<QString>{"a", "c", "d"}));
}

class FileManagerTest : public WorkspaceOperations {
protected:
    // The client has to exist before the workspace is loaded, because the project is created with
    // the id looked up there. Only the id and name are filled in on the local project.
    void SetUp() override {
        backend = account("pro", "photographer");
        runTask(backend->createClient(QStringLiteral("Riley"), QStringLiteral("riley@example.test")));
        const auto w = runTask(backend->loadWorkspace());
        project.id = runTask(backend->createProject(clientIdFor(w, "riley@example.test"), QStringLiteral("Wedding"),
                                                    {}, std::nullopt, {}, {}));
        project.name = QStringLiteral("Wedding");
    }

    // Pushes the page, freezes its clock and returns once its first load has ended, so a test can
    // read its lists straight away. Files have to be added before this call to be in that load.
    Screen* open() {
        // The flag is shared: a page still open when the test ends closes
        // after this fixture is gone.
        auto run = [](QWidget* from, std::shared_ptr<CreatorBackend> b, UploaderProject p,
                      std::shared_ptr<bool> closed) -> QCoro::Task<void> {
            // Resumes when the page is closed. The lambda captures nothing and takes all it needs
            // as parameters: those are copied into the coroutine, while captures would die with
            // the lambda when open() returns.
            co_await openCreatorFileManager(from, std::move(b), std::move(p));
            *closed = true;
        };
        startDetached(run(host.first, backend, project, closed), QStringLiteral("test"));
        waitUntil([this] { return host.navigator.top() != nullptr; });
        auto* page = qobject_cast<Screen*>(host.navigator.top());
        // A little ahead of the stand-in, so a fresh Trash entry has 29 whole days left.
        const auto fixed = std::chrono::system_clock::now() + std::chrono::seconds(10);
        // The same frozen instant the page is given, kept in microseconds so that a test can work
        // out the notification group id exactly.
        nowMicros = std::chrono::duration_cast<std::chrono::microseconds>(fixed.time_since_epoch()).count();
        page->setClock([fixed] { return fixed; });
        EXPECT_TRUE(waitUntil([page] { return !page->state().loading; }));
        return page;
    }

    // Answers the confirmation that the last action asked.
    void confirm(bool tick = false, bool expectCheck = true) {
        // The question appears some time after the click that asks it, so it is waited for. A
        // failed assertion here leaves only this helper; the calling test carries on.
        ASSERT_TRUE(waitUntil([this] { return qobject_cast<QuestionDialog*>(host.navigator.top()); }));
        QWidget* dialog = host.navigator.top();
        auto* check = dialog->findChild<QCheckBox*>("confirmCheck");
        // The check box is offered for an original that has edits to take along; callers pass
        // false for the other questions, so an unexpected box fails the test as well as a missing
        // one.
        EXPECT_EQ(check != nullptr, expectCheck);
        if (check && tick) check->setChecked(true);
        dialog->findChild<QPushButton*>("confirmButton")->click();
    }

    // Reads the question without answering it. The dialog stays open, so the caller follows with
    // confirm() or presses one of its buttons.
    QString confirmText() {
        waitUntil([this] { return qobject_cast<QuestionDialog*>(host.navigator.top()); });
        return host.navigator.top()->findChild<QLabel*>("confirmText")->text();
    }

    // Finds a control by its row's position, giving null when the row or the control is not there.
    // Rows are rebuilt when the lists change, so look the control up again after each action and
    // do not keep the pointer.
    template <typename T = QPushButton>
    T* inRow(Screen* page, const char* list, int index, const char* name) {
        QWidget* row = page->findChild<LazyRowList*>(list)->rowWidget(index);
        return row ? row->findChild<T*>(name) : nullptr;
    }

    // True when no load is running and no file or Trash entry is being worked on. It can also be
    // true just before an action starts, so tests wait for it together with the result they
    // expect.
    bool settled(Screen* page) { return !page->state().loading && page->state().busyKeys.isEmpty(); }

    // Zero until open() has run.
    qint64 nowMicros = 0;
    std::shared_ptr<CreatorBackend> backend;
    UploaderProject project;
    NavigatorHost host;
    std::shared_ptr<bool> closed = std::make_shared<bool>(false);
};

TEST_F(FileManagerTest, AnOriginalTakesItsSignatureEditsToTrashAndBackAndTrashEmpties) {
    // The first two names differ only in case and extension, which makes the second an edit of the
    // first. The third has no original. The sizes differ so that the sums shown later tell which
    // files were counted.
    addFile(project.id, "IMG_1.CR3", "raw_photos", 200);
    addFile(project.id, "img_1.jpg", "signature_insta", 50);
    addFile(project.id, "IMG_2.jpg", "signature_full", 70);
    Screen* page = open();
    ASSERT_EQ(page->state().files.size(), 3u);
    EXPECT_EQ(page->findChild<QLabel*>("fileManagerTitle")->text(), "Wedding files");
    EXPECT_EQ(inRow<QLabel>(page, "fileList", 0, "fileDetails")->text(), "Original photo · 200 B");

    inRow(page, "fileList", 1, "moveToTrashButton")->click();
    EXPECT_EQ(confirmText(), "img_1.jpg and its preview files will remain recoverable for 30 days.");
    host.navigator.top()->findChild<QPushButton*>("confirmCancelButton")->click();  // an edit: no check box
    // The cancelled dialog has to be gone before the next click, or the next confirm() could find
    // and answer it.
    ASSERT_TRUE(waitUntil([this] { return !qobject_cast<QuestionDialog*>(host.navigator.top()); }));

    inRow(page, "fileList", 0, "moveToTrashButton")->click();
    confirm(true);
    // With the box ticked, two files leave the list but form a single Trash entry, named after the
    // original.
    ASSERT_TRUE(waitUntil([&] { return settled(page) && page->state().trash.size() == 1; }));
    ASSERT_EQ(page->state().files.size(), 1u);
    EXPECT_EQ(page->state().files[0].name, "IMG_2.jpg");
    const Json moved = sent("trashCreatorFile").back();
    EXPECT_EQ(moved.size(), 3u) << "no notification group for a single move";
    EXPECT_EQ(moved["includeSignatureEdits"], true);
    page->findChild<QTabBar*>("fileManagerTabs")->setCurrentIndex(1);
    EXPECT_EQ(inRow<QLabel>(page, "trashList", 0, "trashName")->text(), "IMG_1.CR3");
    // 200 B for the original plus 50 B for its edit.
    EXPECT_EQ(inRow<QLabel>(page, "trashList", 0, "trashDetails")->text(), "250 B · 29 days remaining");

    inRow(page, "trashList", 0, "restoreButton")->click();
    // Restoring the one entry brings back both the original and its edit, so the list is at three
    // again.
    ASSERT_TRUE(waitUntil([&] { return settled(page) && page->state().files.size() == 3; }));
    EXPECT_TRUE(page->state().trash.empty());
    EXPECT_TRUE(page->findChild<QLabel*>("trashEmpty")->isVisible());
    EXPECT_FALSE(page->findChild<QPushButton*>("emptyTrashButton")->isVisible());

    page->findChild<QTabBar*>("fileManagerTabs")->setCurrentIndex(0);
    // The third row is "IMG_2.jpg", the 70 B that the question about emptying the Trash quotes
    // below.
    inRow(page, "fileList", 2, "moveToTrashButton")->click();
    confirm(false, false);
    ASSERT_TRUE(waitUntil([&] { return settled(page) && page->state().trash.size() == 1; }));
    page->findChild<QTabBar*>("fileManagerTabs")->setCurrentIndex(1);
    page->findChild<QPushButton*>("emptyTrashButton")->click();
    EXPECT_EQ(confirmText(), "1 Trash items will be permanently deleted and cannot be recovered. Recipients can no "
                             "longer save them to Personal Space. 70 B will be freed after R2 confirms every deletion.");
    confirm(false, false);
    ASSERT_TRUE(waitUntil([&] { return settled(page) && page->state().trash.empty(); }));
    EXPECT_EQ(page->state().files.size(), 2u);

    // Rows are rebuilt on every change; each file's thumbnail address is
    // still asked for once.
    EXPECT_LE(sent("getR2FileUrl").size(), 3u);

    page->findChild<QPushButton*>("fileManagerBackButton")->click();
    // Closing the page ends the coroutine started in open(), which then sets the flag.
    EXPECT_TRUE(waitUntil([this] { return *closed; }));
}

// Covers the same three files as the single move, but through "Move all", where the edit is not
// asked about and is taken along with its original.
TEST_F(FileManagerTest, MoveAllSendsOneNotificationGroupAndLetsEditsFollowTheirOriginal) {
    addFile(project.id, "IMG_1.CR3", "raw_photos");
    addFile(project.id, "img_1.jpg", "signature_insta");
    addFile(project.id, "IMG_2.jpg", "signature_full");
    Screen* page = open();
    page->findChild<QPushButton*>("moveAllButton")->click();
    EXPECT_EQ(confirmText(), "3 files will be removed from the recipient gallery and remain recoverable for 30 days. "
                             "The recipient receives one combined deletion alert, not one alert per file.");
    confirm(false, false);
    ASSERT_TRUE(waitUntil([&] { return settled(page) && page->state().files.empty(); }));

    const auto requests = sent("trashCreatorFile");
    // Three files need two requests: "img_1.jpg" goes with "IMG_1.CR3", whose request alone
    // includes edits, and "IMG_2.jpg" goes by itself.
    ASSERT_EQ(requests.size(), 2u);
    // Built from the project's id and the frozen clock. Both requests must carry this same value
    // for the recipient to get one combined alert.
    const std::string group = "folder_" + project.id.toStdString() + "_" + std::to_string(nowMicros);
    EXPECT_EQ(requests[0]["includeSignatureEdits"], true);
    EXPECT_EQ(requests[1]["includeSignatureEdits"], false);
    for (const auto& r : requests) EXPECT_EQ(r["notificationGroupId"], group);
    // One entry for the original with its edit and one for "IMG_2.jpg".
    EXPECT_EQ(page->state().trash.size(), 2u);
    EXPECT_TRUE(page->findChild<QLabel*>("filesEmpty")->isVisible());
}

TEST_F(FileManagerTest, DeletingPermanentlyAsksWithTheEntrysSizeAndSendsOnlyItsId) {
    addFile(project.id, "IMG_3.jpg", "signature_full", 1500);
    addFile(project.id, "keep.jpg", "signature_full", 10);
    Screen* page = open();
    inRow(page, "fileList", 0, "moveToTrashButton")->click();
    confirm(false, false);
    ASSERT_TRUE(waitUntil([&] { return settled(page) && page->state().trash.size() == 1; }));
    // Copied now, since the entry is gone from the state by the time the request is checked.
    const QString trashId = page->state().trash[0].id;
    page->findChild<QTabBar*>("fileManagerTabs")->setCurrentIndex(1);

    // Cancelled: nothing is sent and the entry stays.
    inRow(page, "trashList", 0, "deletePermanentlyButton")->click();
    EXPECT_EQ(confirmText(), "IMG_3.jpg cannot be recovered after this action. Recipients can no longer save these "
                             "files to Personal Space. 1.5 KB will be freed only after R2 confirms deletion.");
    QWidget* dialog = host.navigator.top();
    EXPECT_EQ(dialog->findChild<QLabel*>("confirmTitle")->text(), "Delete permanently?");
    EXPECT_EQ(dialog->findChild<QPushButton*>("confirmButton")->text(), "Delete permanently");
    dialog->findChild<QPushButton*>("confirmCancelButton")->click();
    ASSERT_TRUE(waitUntil([this] { return !qobject_cast<QuestionDialog*>(host.navigator.top()); }));
    // Gives a request sent by mistake time to arrive before the count is checked.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(sent("permanentlyDeleteCreatorTrashItem").empty());
    EXPECT_EQ(page->state().trash.size(), 1u);

    // While it is deleted its row shows a spinner in place of its buttons.
    standin.control("faults", {{"method", "POST"}, {"path", "/functions/permanentlyDeleteCreatorTrashItem"},
                               {"hold", "delete"}});
    inRow(page, "trashList", 0, "deletePermanentlyButton")->click();
    confirm(false, false);
    EXPECT_TRUE(waitUntil([&] {
        return inRow<QWidget>(page, "trashList", 0, "trashBusy") && !inRow(page, "trashList", 0, "restoreButton");
    }));
    // Until the reply is released the entry stays busy and the wait below cannot succeed.
    standin.control("faults/release", {{"hold", "delete"}});
    ASSERT_TRUE(waitUntil([&] { return settled(page) && page->state().trash.empty(); }));
    const auto requests = sent("permanentlyDeleteCreatorTrashItem");
    ASSERT_EQ(requests.size(), 1u);
    // Compares the whole body, so any additional field would fail.
    EXPECT_EQ(requests[0], (Json{{"trashId", trashId.toStdString()}}));
    EXPECT_TRUE(page->findChild<QLabel*>("trashEmpty")->isVisible());
    ASSERT_EQ(page->state().files.size(), 1u);
    EXPECT_EQ(page->state().files[0].name, "keep.jpg");
}

TEST_F(FileManagerTest, AFailureDuringMoveAllStopsSendingReloadsAndThenShowsTheError) {
    addFile(project.id, "a.jpg", "signature_full");
    addFile(project.id, "b.jpg", "signature_full");
    addFile(project.id, "c.jpg", "signature_full");
    Screen* page = open();
    // Opening the page has already loaded the Trash, so the reload is counted from here.
    const std::size_t loadsBefore = sent("listCreatorTrash").size();
    // The first request goes through; the second fails.
    standin.control("faults", {{"method", "POST"}, {"path", "/functions/trashCreatorFile"}});
    // Faults for the same path are used up in order, one for each request. The one above has no
    // status and lets "a.jpg" through; this one refuses "b.jpg".
    standin.control("faults", {{"method", "POST"}, {"path", "/functions/trashCreatorFile"}, {"status", 400},
                               {"body", R"({"error":{"message":"Storage is busy.","status":"FAILED_PRECONDITION"}})"}});
    page->findChild<QPushButton*>("moveAllButton")->click();
    confirm(false, false);
    auto* error = page->findChild<QLabel*>("fileManagerError");
    // The error is waited for together with the reload, because it has to be still visible after
    // the lists were refreshed.
    ASSERT_TRUE(waitUntil([&] { return settled(page) && error->isVisible(); }));
    EXPECT_EQ(error->text(), "Storage is busy.");
    // The refused request is recorded too: "a.jpg" and "b.jpg" were sent, "c.jpg" was not.
    EXPECT_EQ(sent("trashCreatorFile").size(), 2u) << "the file after the failure is not sent";
    EXPECT_EQ(sent("listCreatorTrash").size(), loadsBefore + 1);
    // The lists show what did move.
    ASSERT_EQ(page->state().files.size(), 2u);
    EXPECT_EQ(page->state().files[0].name, "b.jpg");
    EXPECT_EQ(page->state().trash.size(), 1u);
    // The files left over can be tried again.
    EXPECT_TRUE(page->findChild<QPushButton*>("moveAllButton")->isEnabled());
}

TEST_F(FileManagerTest, TheNewestLoadWinsAndFailuresShowCleanedInThePage) {
    addFile(project.id, "a.jpg", "signature_full");
    Screen* page = open();
    // An older load whose Trash reply arrives last must not overwrite the newer one.
    standin.control("faults", {{"method", "POST"}, {"path", "/functions/listCreatorTrash"}, {"status", 200},
                               {"hold", "older"},
                               {"body", R"({"result":{"items":[{"id":"t_old","rootName":"stale.jpg"}]}})"}});
    // Counted before the older load starts, so that its request can be told from the one made by
    // open().
    const std::size_t asked = sent("listCreatorTrash").size();
    startDetached(page->_load(), QStringLiteral("older"));
    // The newer load must not start until this request has arrived, or it might take the held
    // reply itself and the two would swap roles.
    ASSERT_TRUE(waitUntil([&] { return sent("listCreatorTrash").size() > asked; })) << "the older load's request is held";
    startDetached(page->_load(), QStringLiteral("newer"));
    // Loading ends while the older reply is still held, so it is the newer load that ends it.
    ASSERT_TRUE(waitUntil([&] { return !page->state().loading; }));
    standin.control("faults/release", {{"hold", "older"}});
    // A reply that is ignored leaves nothing to wait for, so the stale one is given time to
    // arrive. Had it been used, "stale.jpg" would now be in the Trash.
    spinFor(std::chrono::milliseconds(900));
    EXPECT_TRUE(page->state().trash.empty());
    EXPECT_FALSE(page->state().loading);

    standin.control("faults", {{"method", "POST"}, {"path", "/functions/trashCreatorFile"}, {"status", 400},
                               {"body", R"({"error":{"message":"File is <b>locked</b>.","status":"FAILED_PRECONDITION"}})"}});
    inRow(page, "fileList", 0, "moveToTrashButton")->click();
    confirm(false, false);
    auto* error = page->findChild<QLabel*>("fileManagerError");
    ASSERT_TRUE(waitUntil([&] { return error->isVisible() && page->state().busyKeys.isEmpty(); }));
    EXPECT_EQ(error->text(), "File is <b>locked</b>.");
    // The message comes from the server and contains markup. As plain text the label shows the
    // tags as typed, where automatic detection could render them as bold.
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    // The refused file stays in the list.
    EXPECT_EQ(page->state().files.size(), 1u);
}

}  // namespace
