// The upload pipeline from a real drop to stored files, against the demo
// stand-in with real admission and real sandboxed probes.
#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <atomic>

#include "kavro_common/errors.h"
#include "kavro_uploader/media_process.h"
#include "kavro_uploader/ui/tests/upload_fixture.h"
#include "kavro_uploader/ui/upload/file_gathering.h"
#include "testsupport/file_panel.h"

namespace kavro::test {
namespace {

using Json = nlohmann::json;

class UploadPipelineTest : public UploadFixture {};

// Keeps the order of the requests, so comparing the result checks order and duplicates as well as
// names. A reservation without a fileName becomes an empty string and shows up as a mismatch.
std::vector<std::string> uploadedNames(const std::vector<Json>& reservations) {
    std::vector<std::string> names;
    for (const Json& r : reservations) names.push_back(r.value("fileName", std::string()));
    return names;
}

// Joins each row to one line, such as "a.jpg: Waiting for GPU processing", with " · " and the
// detail added only where the row has one. Comparing the whole list also checks the number and
// order of the rows.
QStringList rowStatuses(ui::UploaderWorkspaceScreen* screen) {
    QStringList out;
    for (const auto& row : screen->state()._uploadRows)
        out << QFileInfo(row.file).fileName() + QStringLiteral(": ") + row.status +
                   (row.detail ? QStringLiteral(" · ") + *row.detail : QString());
    return out;
}

// The folder mixes two good images with everything that must be left out. System files, "._" files
// and links vanish silently, while the badly named file and the false JPEG are counted in the
// dialog.
TEST_F(UploadPipelineTest, DroppedFolderIsGatheredCheckedUploadedAndScanned) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    const QByteArray jpeg = jpegOf(96, 64);
    const QString a = write(QStringLiteral("drop/a.jpg"), jpeg);
    write(QStringLiteral("drop/b.JPG"), jpegOf(64, 96));
    // The name ends in .jpg but the bytes are a PDF, so only a look at the content can turn it
    // away. It is the second of the "2 files" in the dialog, next to bad:name.jpg.
    write(QStringLiteral("drop/fake.jpg"), QByteArray("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n"));
    write(QStringLiteral("drop/.DS_Store"), jpeg);
    write(QStringLiteral("drop/Thumbs.db"), jpeg);
    write(QStringLiteral("drop/._a.jpg"), jpeg);
    write(QStringLiteral("drop/bad:name.jpg"), jpeg);
    // Both links point at a good image, one inside the dropped folder and one dropped directly.
    // Neither may be followed, or a.jpg would be sent again under another name.
    ASSERT_TRUE(QFile::link(a, path(QStringLiteral("drop/link.jpg"))));
    ASSERT_TRUE(QFile::link(a, path(QStringLiteral("outside-link.jpg"))));

    // a.jpg arrives twice, once within the folder and once by itself, and must still be reserved
    // once.
    drop({path(QStringLiteral("drop")), a, path(QStringLiteral("outside-link.jpg"))});
    agreeToTerms();
    const auto [title, body] = continuePastSkipped();
    EXPECT_EQ(title, QStringLiteral("Files need renaming"));
    EXPECT_TRUE(body.startsWith(QStringLiteral("2 files were skipped and will not be listed or uploaded.\n\n"
                                               "bad\\u003aname.jpg: ")))
        << body.toStdString();
    ASSERT_TRUE(waitIdle());

    // a.jpg and b.JPG, once each, in that order, into the selected category.
    const auto reserved = calls("createR2UploadUrl");
    // b.JPG also shows that an upper-case extension is accepted and that the name keeps its case.
    EXPECT_EQ(uploadedNames(reserved), (std::vector<std::string>{"a.jpg", "b.JPG"}));
    for (const Json& r : reserved) EXPECT_EQ(r.value("category", ""), "signature_insta");
    EXPECT_EQ(rowStatuses(screen), (QStringList{QStringLiteral("a.jpg: Waiting for GPU processing"),
                                                QStringLiteral("b.JPG: Waiting for GPU processing")}));
    const auto completed = calls("completeCreatorProjectUpload");
    // One completion for two files: the batch is finished as a whole, not file by file.
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["successful"], true);
    EXPECT_EQ(calls("acknowledgeAcceptableUse").size(), 1u);

    // The server's checks: waiting, checking, then ready and stored.
    refreshScans();
    // The scan only moves on when the test advances the clock, and the screen only learns of it at
    // a refresh. Each stage therefore needs advanceScanClock() before refreshScans().
    EXPECT_EQ(listed()[0], std::make_pair(QStringLiteral("a.jpg"), QStringLiteral("Waiting for GPU processing")));
    advanceScanClock(1000);
    refreshScans();
    EXPECT_EQ(listed()[1], std::make_pair(QStringLiteral("b.JPG"), QStringLiteral("In GPU processing")));
    advanceScanClock(1000);
    refreshScans();
    // The upload rows go away once the server reports the files ready; from then on they appear
    // only in the collection's own list.
    ASSERT_TRUE(waitUntil([this] { return screen->state()._uploadRows.empty(); }));
    // Looked up by name, so the order of the finished files does not matter. A file missing from
    // the list gives an empty subtitle through operator[] and fails the check below.
    std::map<QString, QString> shown;
    for (const auto& [title, subtitle] : listed()) shown[title] = subtitle;
    for (const QString& name : {QStringLiteral("a.jpg"), QStringLiteral("b.JPG")})
        EXPECT_TRUE(shown[name].startsWith(QStringLiteral("Ready for share · "))) << shown[name].toStdString();
}

TEST_F(UploadPipelineTest, ChooseFilesAndChooseFolderGoThroughTheRealPanel) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    const QString a = write(QStringLiteral("picked/a.jpg"), jpegOf(48, 32));
    const QString b = write(QStringLiteral("picked/b.jpg"), jpegOf(32, 48));
    write(QStringLiteral("set/c.jpg"), jpegOf(40, 40));
    auto* chooseFiles = zone->findChild<QPushButton*>(QStringLiteral("uploadChooseFilesButton"));
    auto* chooseFolder = zone->findChild<QPushButton*>(QStringLiteral("uploadChooseFolderButton"));
    ASSERT_TRUE(chooseFiles && chooseFolder);

    // A cancelled panel leaves the panel as it was, ready for another try.
    ASSERT_TRUE(clickWhenLaidOut(chooseFiles));
    ASSERT_TRUE(cancelFilePanel(waitForFilePanel()));
    EXPECT_TRUE(waitUntil([] { return !filePanelShown(); }));
    // A run started by mistake would need a moment to show itself, so the event loop turns for 50
    // ms before the test asserts that nothing happened.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(idle());
    EXPECT_TRUE(chooseFiles->isEnabled() && chooseFolder->isEnabled());
    EXPECT_TRUE(calls("getAcceptableUseStatus").empty());

    // Taken before the click, because a count read afterwards could already include the run under
    // test.
    runsBefore = screen->uploadRunState().runsEnded;
    ASSERT_TRUE(clickWhenLaidOut(chooseFiles));
    // The files are chosen as b, a and reserved as a, b: the upload order does not follow the
    // order of choosing.
    ASSERT_TRUE(chooseInFilePanel(waitForFilePanel(), {b, a}));
    agreeToTerms();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(uploadedNames(calls("createR2UploadUrl")), (std::vector<std::string>{"a.jpg", "b.jpg"}));

    runsBefore = screen->uploadRunState().runsEnded;
    ASSERT_TRUE(clickWhenLaidOut(chooseFolder));
    // This run finishes without agreeToTerms(), and its one reservation is added behind the two
    // from the run before, which is why the expected list has three names.
    ASSERT_TRUE(chooseInFilePanel(waitForFilePanel(), {path(QStringLiteral("set"))}));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(uploadedNames(calls("createR2UploadUrl")), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
}

// A folder lister that holds until the test lets it go.
struct HeldListing {
    // A permit released before the lister asks for it is kept, so the test may release at any time
    // without losing the wake-up.
    QSemaphore go;
    // Set before the lister blocks, so a test can tell that the worker has really begun.
    std::atomic<bool> entered{false};
    // Set only after the real listing has returned. While it is false, whatever the screen shows
    // cannot depend on the listing's result.
    std::atomic<bool> listed{false};
};

// The lister holds the shared state by shared_ptr, so the semaphore and flags stay valid for a
// worker that is still listing after the screen has gone. The flags are atomic because the worker
// writes them while the test reads them.
ui::FolderLister heldLister(std::shared_ptr<HeldListing> held) {
    return [held](const QString& folder) {
        held->entered = true;
        // The result is not looked at: after 30 seconds (30000 ms) without a permit the listing
        // simply goes ahead, so a lister called on the user interface thread delays the test
        // instead of hanging it.
        held->go.tryAcquire(1, 30000);  // never for good, should the listing run where it must not
        QStringList files = ui::listRegularFilesBelow(folder);
        held->listed = true;
        return files;
    };
}

TEST_F(UploadPipelineTest, CheckingFilesShowsWhileADroppedFolderIsStillListed) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    write(QStringLiteral("big/one.jpg"), jpegOf(32, 32));
    write(QStringLiteral("big/two.jpg"), jpegOf(32, 32));
    auto held = std::make_shared<HeldListing>();
    // Must be replaced before the drop, since the drop is what starts the listing.
    screen->uploadRunState().listFolder = heldLister(held);
    auto* busyText = zone->findChild<QLabel*>(QStringLiteral("uploadZoneBusyText"));
    auto* chooseFiles = zone->findChild<QPushButton*>(QStringLiteral("uploadChooseFilesButton"));
    ASSERT_TRUE(busyText && chooseFiles);

    drop({path(QStringLiteral("big"))});
    ASSERT_TRUE(waitUntil([&] { return busyText->isVisible() && busyText->text() == QStringLiteral("Checking files…"); }));
    // The lister is still waiting for its permit here, so the busy text cannot have come from a
    // finished listing.
    EXPECT_FALSE(held->listed) << "the state shows before the listing ends";
    EXPECT_FALSE(chooseFiles->isEnabled());
    // Meanwhile another drop is ignored and the collection stays selected.
    dropFiles(zone, {write(QStringLiteral("other.jpg"), jpegOf(32, 32))}, QPoint(zone->width() / 2, 40));
    // Tries to clear the selection in the middle of a run. The project must stay selected, as the
    // files being gathered are meant for it.
    runTask(screen->_selectProject(std::nullopt));
    EXPECT_TRUE(screen->state()._selectedProject);

    // One permit is enough because the lister takes one per folder and a single folder was
    // dropped.
    held->go.release();
    agreeToTerms();
    ASSERT_TRUE(waitIdle());
    // other.jpg, dropped while the first folder was being listed, must not appear: it was ignored,
    // not queued.
    EXPECT_EQ(uploadedNames(calls("createR2UploadUrl")), (std::vector<std::string>{"one.jpg", "two.jpg"}));
}

TEST_F(UploadPipelineTest, AFolderStillListedWhenTheScreenClosesStartsNothing) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    write(QStringLiteral("big/one.jpg"), jpegOf(32, 32));
    auto held = std::make_shared<HeldListing>();
    screen->uploadRunState().listFolder = heldLister(held);
    drop({path(QStringLiteral("big"))});
    // The listing has begun on its worker (the screen shows "preparing" a step before).
    ASSERT_TRUE(waitUntil([&] { return held->entered.load(); }));
    panel.reset();
    app.reset();  // as a failed session check or a sign-out does
    held->go.release();
    ASSERT_TRUE(waitUntil([&] { return held->listed.load(); }));
    // The listing has now returned to a closed screen. The wait gives a run that wrongly carries
    // on time to make its first request, so that the empty logs below mean something.
    spinFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(calls("getAcceptableUseStatus").empty());
    EXPECT_TRUE(calls("createR2UploadUrl").empty());
}

TEST_F(UploadPipelineTest, RawPhotoAndVideoOfAPrivateCollectionGetPreviewsAsChildren) {
    ASSERT_TRUE(open("demo-recipient", QStringLiteral("Family Trip"), true));
    write(QStringLiteral("trip/photo.dng"), dngOf(64, 64));
    ffmpegMake({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc=size=160x120:rate=10:duration=1"), QStringLiteral("-pix_fmt"),
                QStringLiteral("yuv420p"), path(QStringLiteral("trip/clip.mov"))});
    write(QStringLiteral("trip/pic.jpg"), jpegOf(80, 60));
    std::vector<double> photoProgress;
    // Records the photo's progress at each rebuild, leaving out repeats of the last value. A step
    // backwards is still recorded, and so would break the sorted check at the end.
    QObject::connect(screen, &ui::UploaderWorkspaceScreen::rebuilt, screen, [this, &photoProgress] {
        for (const auto& row : screen->state()._uploadRows)
            if (row.file.endsWith(QLatin1String("photo.dng")) &&
                (photoProgress.empty() || photoProgress.back() != row.progress))
                photoProgress.push_back(row.progress);
    });

    drop({path(QStringLiteral("trip"))});
    agreeToTerms();
    ASSERT_TRUE(waitIdle());

    EXPECT_EQ(rowStatuses(screen), (QStringList{QStringLiteral("clip.mov: Checking file"),
                                                QStringLiteral("photo.dng: Checking file"),
                                                QStringLiteral("pic.jpg: Checking file")}));
    const auto reserved = calls("createR2UploadUrl");
    // Turns file ids back into names, so that a child's parentFileId can be checked without
    // knowing the generated ids. A row without an id would be stored as an empty string and match
    // the originals, which have no parent; the expected empty parents below would then fail.
    std::map<std::string, std::string> idOf;
    for (const auto& row : screen->state()._uploadRows)
        idOf[QFileInfo(row.file).fileName().toStdString()] = row.fileId.value_or(QString()).toStdString();
    std::vector<std::tuple<std::string, std::string>> sent;  // category, parent's name
    for (const Json& r : reserved) {
        std::string parent;
        for (const auto& [name, id] : idOf)
            if (r.value("parentFileId", std::string()) == id) parent = name;
        sent.emplace_back(r.value("category", ""), parent);
    }
    // Each original is followed at once by its own children before the next file starts. Three
    // files give 2 + 3 + 2 = 7 reservations, the DNG having a conversion preview besides the
    // ordinary one.
    EXPECT_EQ(sent, (std::vector<std::tuple<std::string, std::string>>{
                        {"raw_videos", ""},
                        {"preview", "clip.mov"},
                        {"raw_photos", ""},
                        {"preview", "photo.dng"},
                        {"conversion_preview", "photo.dng"},
                        {"raw_photos", ""},
                        {"preview", "pic.jpg"},
                    }));
    // Never back: the original up to 0.9, the preview to 0.95, then 1.
    EXPECT_TRUE(std::is_sorted(photoProgress.begin(), photoProgress.end()));
    // An empty record would pass the sorted check, so the three marks must also have been seen.
    // They are compared within 1e-9 because the values are floating point.
    for (double mark : {0.9, 0.95, 1.0})
        EXPECT_TRUE(std::any_of(photoProgress.begin(), photoProgress.end(),
                                [mark](double p) { return std::abs(p - mark) < 1e-9; }))
            << mark;
    // The previews are made as local files on the way, and none may remain after the run.
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
}

TEST_F(UploadPipelineTest, SkippedFilesDialogCountsNamesAndCheckErrors) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    const QByteArray jpeg = jpegOf(32, 32);
    // Seven bad names: five are listed, then the closing sentence.
    QStringList bad;
    for (int i = 1; i <= 7; ++i) bad << write(QStringLiteral("bad/n%1:<b>x</b>.jpg").arg(i), jpeg);
    drop({path(QStringLiteral("bad"))});
    agreeToTerms();
    // The label is examined while the dialog is still open, before continuePastSkipped() moves the
    // run on.
    auto* text = waitFor<QLabel>(QStringLiteral("skippedFilesText"));
    ASSERT_TRUE(text);
    // File names can hold markup such as <b>; plain text shows it as typed instead of rendering
    // it.
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    auto [title, body] = continuePastSkipped();
    EXPECT_EQ(title, QStringLiteral("Files need renaming"));
    EXPECT_TRUE(body.startsWith(QStringLiteral("7 files were skipped")));
    // Each listed name ends in ".jpg: " before its reason, so the count is the number of names
    // shown: five of the seven.
    EXPECT_EQ(body.count(QStringLiteral(".jpg: ")), 5);
    EXPECT_TRUE(body.endsWith(QStringLiteral("\n\nRename the remaining invalid files before trying again.")));
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(calls("beginCreatorProjectUpload").empty()) << "all rejected: no batch";

    // Two probe time-outs: counted once each, the sentence listed once.
    screen->uploadRunState().probe = [](QString file, UploadCategory category) -> QCoro::Task<std::optional<QString>> {
        // The time-out is thrown at once and nothing waits 45 seconds; the duration is only
        // carried by the exception. Files without "slow" in the path still get the real check.
        if (file.contains(QLatin1String("slow"))) throw MediaTimeoutError("too slow", std::chrono::milliseconds(45000));
        return CreatorBackend::verifyMediaCanBeDecoded(file, category);
    };
    drop({write(QStringLiteral("slow1.jpg"), jpeg), write(QStringLiteral("slow2.jpg"), jpeg),
          write(QStringLiteral("fine.jpg"), jpeg)});
    agreeToTerms();
    std::tie(title, body) = continuePastSkipped();
    EXPECT_EQ(title, QStringLiteral("Files could not be checked"));
    // Two files failed for the same reason, so the count is 2 while the reason stands once.
    // fine.jpg goes on to be uploaded, as a failed check removes only its own file.
    EXPECT_EQ(body, QStringLiteral("2 files could not be checked and were not uploaded.\n\n"
                                   "Media checking took too long. Please try again."));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(uploadedNames(calls("createR2UploadUrl")), std::vector<std::string>{"fine.jpg"});

    // One unsupported file alone.
    drop({write(QStringLiteral("notes.jpg"), QByteArray("just some text, not an image at all"))});
    agreeToTerms();
    std::tie(title, body) = continuePastSkipped();
    EXPECT_EQ(title, QStringLiteral("Unsupported files skipped"));
    // Compared in full: a file refused for its content is counted but not named, and the wording
    // changes to the singular for one file.
    EXPECT_EQ(body, QStringLiteral("1 file was skipped and will not be listed or uploaded."));
}

TEST_F(UploadPipelineTest, NothingToUploadOrAFolderThatCannotBeListedStartsNothing) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    drop({write(QStringLiteral("sys/.DS_Store"), "x"), write(QStringLiteral("sys/Thumbs.db"), "x")});
    ASSERT_TRUE(waitIdle());
    // Makes the listing itself fail. The outcome must be the same as for a folder with nothing to
    // upload: no request and no error text.
    screen->uploadRunState().listFolder = [](const QString& folder) -> QStringList {
        throw FileSystemError("Could not list the folder", folder.toStdString());
    };
    drop({path(QStringLiteral("sys"))});
    ASSERT_TRUE(waitIdle());
    // Covers both drops, since the log is never cleared in between. Consent is not even looked up
    // until there is a file to send.
    EXPECT_TRUE(calls("getAcceptableUseStatus").empty());
    EXPECT_FALSE(screen->state()._errorText);
    auto* navigator = ui::Navigator::of(screen);
    ASSERT_TRUE(navigator);
    // Depth 0 means that no dialog was left open over the screen.
    EXPECT_EQ(navigator->depth(), 0);
}

TEST_F(UploadPipelineTest, ConsentRefusedOrFailedStopsBeforeAnyCheck) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    const QString file = write(QStringLiteral("one.jpg"), jpegOf(32, 32));
    drop({file});
    click(QStringLiteral("acceptableUseCancelButton"));
    ASSERT_TRUE(waitIdle());
    // Refusing is the user's own choice, so it leaves no rows and no error, unlike the failed
    // request further down.
    EXPECT_TRUE(calls("acknowledgeAcceptableUse").empty());
    EXPECT_TRUE(screen->state()._uploadRows.empty());
    EXPECT_FALSE(screen->state()._errorText);

    // Here the consent lookup itself fails. That must stop the run as well, but with an error on
    // the panel, and without starting a batch.
    standin.control("faults", {{"path", "/functions/getAcceptableUseStatus"}, {"status", 500}});
    drop({file});
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(screen->state()._errorText);
    auto* shownError = zone->findChild<QLabel*>(QStringLiteral("uploadErrorText"));
    ASSERT_TRUE(shownError);
    EXPECT_TRUE(shownError->isVisible());
    EXPECT_EQ(shownError->text(), *screen->state()._errorText);
    EXPECT_TRUE(calls("beginCreatorProjectUpload").empty());
}

// A batch that cannot be started sends nothing: each row says it was not
// uploaded and can be given again; the same files chosen again go once each.
TEST_F(UploadPipelineTest, ABatchThatCannotStartMarksItsRowsNotUploadedAndTheSameFilesGoOnceWhenGivenAgain) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    // Fails the request that opens the batch, which comes before any upload address is reserved;
    // hence the empty reservation log below.
    standin.control("faults", {{"path", "/functions/beginCreatorProjectUpload"},
                               {"status", 500},
                               {"body", R"({"error":{"message":"INTERNAL","status":"INTERNAL"}})"}});
    const QStringList chosen{write(QStringLiteral("one.jpg"), jpegOf(32, 32)), write(QStringLiteral("two.jpg"), jpegOf(40, 32))};
    drop(chosen);
    agreeToTerms();
    ASSERT_TRUE(waitIdle());
    const QString notUploaded =
        QStringLiteral(": Needs attention \u00b7 Not uploaded. Choose or drop the file again to retry.");
    EXPECT_EQ(rowStatuses(screen), (QStringList{QStringLiteral("one.jpg") + notUploaded, QStringLiteral("two.jpg") + notUploaded}));
    EXPECT_EQ(screen->state()._errorText, QStringLiteral("The secure service could not complete this request."));
    EXPECT_TRUE(calls("createR2UploadUrl").empty());
    // As the rows read on the panel, each with its own way out.
    const auto failedRows = [this] {
        // The rows are looked up afresh on each call, because the list may not show them yet while
        // waitUntil() is polling.
        std::vector<ui::UploadListRow*> rows;
        for (ui::UploadListRow* row : zone->list()->visibleRows())
            if (row->title() == QLatin1String("one.jpg") || row->title() == QLatin1String("two.jpg")) rows.push_back(row);
        return rows;
    };
    ASSERT_TRUE(waitUntil([&] { return failedRows().size() == 2; }));
    for (ui::UploadListRow* row : failedRows()) {
        EXPECT_EQ(row->subtitle(), QStringLiteral("Needs attention \u00b7 Not uploaded. Choose or drop the file again to retry."));
        EXPECT_TRUE(row->dismissButton()->isVisible());
        EXPECT_TRUE(row->dismissButton()->isEnabled());
    }

    // The fault was set without a count and is not cleared, yet this run gets through: it struck
    // one request only.
    drop(chosen);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(uploadedNames(calls("createR2UploadUrl")), (std::vector<std::string>{"one.jpg", "two.jpg"}));
    // Two rows, not four: the new attempt takes the place of the failed rows and also clears the
    // error.
    EXPECT_EQ(rowStatuses(screen), (QStringList{QStringLiteral("one.jpg: Waiting for GPU processing"),
                                                QStringLiteral("two.jpg: Waiting for GPU processing")}));
    EXPECT_FALSE(screen->state()._errorText);
}

// When the batch's completion fails the files are stored all the same: the
// panel says so, and its Retry completes the batch again without sending a
// single file a second time.
TEST_F(UploadPipelineTest, AFailedCompletionIsRetriedWithoutSendingTheStoredFilesAgain) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    // Counts only the puts the store marked as stored, so a refused transfer is not taken for a
    // delivered file.
    const auto stored = [this] {
        std::size_t n = 0;
        for (const auto& put : standin.control(QStringLiteral("objectstore/puts"))) n += put.value("stored", false) ? 1 : 0;
        return n;
    };
    // A baseline, since the store may already hold objects; later checks compare with before + 4.
    const std::size_t before = stored();
    standin.control("faults", {{"path", "/functions/completeCreatorProjectUpload"},
                               {"status", 500},
                               {"body", R"({"error":{"message":"INTERNAL","status":"INTERNAL"}})"}});
    QStringList chosen;
    // Widths run from 33 to 36, so the four files differ in content as well as in name.
    for (int i = 1; i <= 4; ++i)
        chosen << write(QStringLiteral("edit-%1.jpg").arg(i), jpegOf(32 + i, 32));
    drop(chosen);
    agreeToTerms();
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(waitUntil([this] { return screen->_canRetryError(); }));
    EXPECT_EQ(screen->state()._errorText, QStringLiteral("Every file was uploaded, but the upload could not be finished."));
    auto* shown = zone->findChild<QLabel*>(QStringLiteral("uploadErrorText"));
    auto* retry = zone->findChild<QPushButton*>(QStringLiteral("errorRetryButton"));
    ASSERT_TRUE(shown && retry);
    ASSERT_TRUE(waitUntil([&] { return shown->isVisible() && retry->isVisible(); }));
    EXPECT_EQ(shown->text(), *screen->state()._errorText);
    EXPECT_EQ(stored(), before + 4);

    ASSERT_TRUE(clickWhenLaidOut(retry));
    // Waits for both the second request and the cleared error, as the request is recorded before
    // the screen has dealt with its answer.
    ASSERT_TRUE(waitUntil([this] { return calls("completeCreatorProjectUpload").size() == 2 && !screen->state()._errorText; }));
    const auto completed = calls("completeCreatorProjectUpload");
    // The whole request bodies are compared, so a retry that opened a new batch or changed the
    // outcome would be noticed.
    EXPECT_EQ(completed[1], completed[0]) << "the same batch, completed again";
    EXPECT_EQ(completed[1]["successful"], true);
    EXPECT_EQ(stored(), before + 4) << "no file sent again";
    EXPECT_EQ(calls("createR2UploadUrl").size(), 4u);
    EXPECT_TRUE(waitUntil([&] { return !retry->isVisible(); }));
}

TEST_F(UploadPipelineTest, PausedMultipartFailsItsRowAndResumesWithOnlyTheMissingParts) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    // With parts of 5 MiB, a 17 MiB file splits into 5 + 5 + 5 + 2, which makes four parts.
    standin.control(QStringLiteral("uploads/config"), {{"partSize", 5 * 1024 * 1024}});
    // A real JPEG followed by padding: 17 MiB, four parts.
    QByteArray big = jpegOf(64, 64);
    // Pads to exactly 17 MiB whatever the length of the JPEG. The image data stays at the front,
    // so the file still passes the real media check.
    big.append(QByteArray(17 * 1024 * 1024 - big.size(), '\0'));
    const QString file = write(QStringLiteral("big.jpg"), big);
    // Part 3 fails three times, which is enough for the uploader to give up on the file for this
    // run. The faults are then used up, so the later resume succeeds.
    standin.control("faults", {{"method", "PUT"}, {"path", "/objects/"}, {"kind", "part:3"}, {"status", 500}, {"count", 3}});
    drop({file, write(QStringLiteral("small.jpg"), jpegOf(32, 32))});
    agreeToTerms();
    ASSERT_TRUE(waitIdle());
    const QStringList statuses = rowStatuses(screen);
    ASSERT_EQ(statuses.size(), 2);
    EXPECT_TRUE(statuses[0].startsWith(QStringLiteral("big.jpg: Needs attention · Upload paused")))
        << statuses[0].toStdString();
    EXPECT_EQ(statuses[1], QStringLiteral("small.jpg: Waiting for GPU processing"));
    auto completed = calls("completeCreatorProjectUpload");
    ASSERT_EQ(completed.size(), 1u);
    // small.jpg arrived, but one paused file is enough for the batch to be reported as
    // unsuccessful.
    EXPECT_EQ(completed[0]["successful"], false);

    // The part numbers whose addresses were asked for, in order.
    auto partPuts = [this] {
        std::vector<int> parts;
        for (const Json& r : calls("getR2MultipartUploadPartUrls"))
            for (const Json& n : r["partNumbers"]) parts.push_back(n.get<int>());
        return parts;
    };
    // Marks where the first run's part numbers end. The log keeps growing, so everything after
    // this position belongs to the resumed run.
    const std::size_t before = partPuts().size();
    drop({file});
    agreeToTerms();
    ASSERT_TRUE(waitIdle());
    const std::vector<int> all = partPuts();
    const std::vector<int> resumed(all.begin() + long(before), all.end());
    // Part 3 must be asked for again, and parts 1 and 2 must not be. Part 4 is left open, as it
    // may or may not have been stored before the pause.
    EXPECT_NE(std::find(resumed.begin(), resumed.end(), 3), resumed.end());
    for (int part : resumed) EXPECT_GE(part, 3) << "stored parts are not sent again";
    EXPECT_EQ(rowStatuses(screen), QStringList{QStringLiteral("big.jpg: Waiting for GPU processing")});
}

TEST_F(UploadPipelineTest, FailedPreviewStillCountsTheOriginalAsArrived) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    screen->_selectProjectArea(ui::_ProjectArea::rawFiles);
    bool armed = false;
    QObject::connect(screen, &ui::UploaderWorkspaceScreen::rebuilt, screen, [this, &armed] {
        for (const auto& row : screen->state()._uploadRows)
            if (row.status == QLatin1String("Preparing preview") && !armed) {
                // Set first, so that further rebuilds with the same status do not arm a second
                // fault. Waiting for "Preparing preview" lets the original's reservation through
                // and makes the preview's the next one to fail.
                armed = true;
                standin.control("faults", {{"path", "/functions/createR2UploadUrl"}, {"status", 500}});
            }
    });
    drop({write(QStringLiteral("photo.dng"), dngOf(64, 64))});
    agreeToTerms();
    ASSERT_TRUE(waitIdle());
    const QStringList statuses = rowStatuses(screen);
    ASSERT_EQ(statuses.size(), 1);
    EXPECT_TRUE(statuses[0].startsWith(
        QStringLiteral("photo.dng: Needs attention · Original transferred. Preview could not be prepared: ")))
        << statuses[0].toStdString();
    // The row needs attention and yet counts as done, because the original has arrived; for the
    // same reason the batch below is reported as successful.
    EXPECT_TRUE(screen->state()._uploadRows[0].done);
    const auto completed = calls("completeCreatorProjectUpload");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["successful"], true);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
}

TEST_F(UploadPipelineTest, ScreenClosingMidRunTouchesNoWidgetAndNeverReportsTheBatchDone) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    screen->_selectProjectArea(ui::_ProjectArea::rawFiles);
    // The preview's transfer is held at the store while the screen closes.
    const auto puts = [this] {
        std::size_t n = 0;
        for (const Json& r : standin.control(QStringLiteral("requests?prefix=/objects/"))) n += r["method"] == "PUT";
        return n;
    };
    // Doubles as a latch: while it is empty the hold has not been set, and once filled it keeps
    // later rebuilds from setting another.
    std::optional<std::size_t> putsBefore;
    QObject::connect(screen, &ui::UploaderWorkspaceScreen::rebuilt, screen, [this, &putsBefore, &puts](int) {
        for (const auto& row : screen->state()._uploadRows)
            if (row.status == QLatin1String("Preparing preview") && !putsBefore) {
                // Counted before the hold is placed, so the original's finished transfer is
                // included and the next PUT to appear is the preview's.
                putsBefore = puts();
                standin.control("faults", {{"method", "PUT"}, {"path", "/objects/"}, {"hold", "preview"}});
            }
    });
    drop({write(QStringLiteral("photo.dng"), dngOf(64, 64)), write(QStringLiteral("later.dng"), dngOf(64, 64))});
    agreeToTerms();
    // After the preview conversion, which a loaded machine can take seconds over.
    ASSERT_TRUE(waitUntil([&] { return putsBefore && puts() > *putsBefore; }, std::chrono::seconds(60)));
    panel.reset();
    app.reset();  // as a failed session check or a sign-out does
    // Released only after the screen is gone, so the transfer ends with no panel left to report
    // to.
    standin.control("faults/release", {{"hold", "preview"}});
    ASSERT_TRUE(waitUntil([this] { return !calls("completeCreatorProjectUpload").empty(); }, std::chrono::seconds(60)));
    // Leaves time for a second completion or another reservation to turn up, which the counts
    // below would then catch.
    spinFor(std::chrono::milliseconds(600));
    const auto completed = calls("completeCreatorProjectUpload");
    ASSERT_EQ(completed.size(), 1u);
    // The batch is still closed on the server although the screen has gone, but as unsuccessful,
    // since not all of its files were sent.
    EXPECT_EQ(completed[0]["successful"], false);
    // The two reservations are one file's original and its preview; the other file never gets one.
    EXPECT_EQ(uploadedNames(calls("createR2UploadUrl")).size(), 2u) << "later.dng is never sent";
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
}

}  // namespace
}  // namespace kavro::test
