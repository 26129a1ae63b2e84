// The upload panel's tabs, cards, drop zone and list, and the scan states
// and stored files it shows, against the demo stand-in.
#include <QAccessible>
#include <QLabel>
#include <QScrollBar>

#include "kavro_common/coro.h"
#include "kavro_common/debug_print.h"
#include "kavro_uploader/media_validation.h"
#include "kavro_uploader/ui/collections/project_ladder.h"

#include "kavro_uploader/ui/snack_bar.h"
#include "kavro_uploader/ui/tests/upload_fixture.h"
#include "kavro_uploader/ui/upload/info_button.h"
#include "kavro_uploader/ui/upload/scan_status.h"
#include "kavro_uploader/ui/upload/tinted_frame.h"
#include "kavro_uploader/ui/upload/upload_category_card.h"
#include "kavro_uploader/ui/upload/upload_list_composition.h"
#include "kavro_uploader/ui/upload/upload_presentation.h"
#include "testsupport/widget_input.h"

namespace kavro::test {
namespace {

using Json = nlohmann::json;
using ui::_ProjectArea;
using ui::UploadListItem;

class UploadPanelTest : public UploadFixture {
protected:
    // The cast holds only after open() without dropZoneOnly; with it, the fixture's panel is the
    // drop zone itself and this must not be called.
    ui::UploadPanel* uploadPanel() { return static_cast<ui::UploadPanel*>(panel.get()); }
    // A missing label and a hidden one both give an empty text, so comparing with QString() checks
    // that nothing is shown. Visibility is judged relative to the zone, whatever the state of the
    // window around it.
    QString zoneText(const char* name) {
        auto* label = zone->findChild<QLabel*>(QString::fromLatin1(name));
        return label && label->isVisibleTo(zone) ? label->text() : QString();
    }
    std::vector<UploadCategory> cardCategories() {
        std::vector<UploadCategory> out;
        for (ui::UploadCategoryCard* card : uploadPanel()->cards()) out.push_back(card->category());
        return out;
    }
};

TEST_F(UploadPanelTest, TabsCardsAndSelection) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    auto& state = screen->state();
    // A listing without counts falls back to the collection's own.
    state._storedFiles.signatureEditCount.reset();
    // Each count falls back by itself: the 7 photos come from the listing, while the 3 videos and
    // the 0 finished files come from the collection. A zero there is a real count and is printed
    // as such.
    state._storedFiles.rawPhotoCount = 7;
    state._storedFiles.rawVideoCount.reset();
    state._selectedProject->signatureEditCount = 0;
    state._selectedProject->rawVideoCount = 3;
    screen->changed();
    ui::UploadAreaTab* signature = uploadPanel()->tab(_ProjectArea::signatureEdits);
    ui::UploadAreaTab* raw = uploadPanel()->tab(_ProjectArea::rawFiles);
    EXPECT_EQ(signature->subtitle(), QStringLiteral("0 professionally finished files"));
    EXPECT_EQ(raw->subtitle(), QStringLiteral("7 photos · 3 videos"));
    EXPECT_EQ(raw->accessibleName(), QStringLiteral("RAW FILES. 7 photos · 3 videos"));
    EXPECT_TRUE(signature->isSelected());
    EXPECT_EQ(cardCategories(), (std::vector<UploadCategory>{UploadCategory::instagram, UploadCategory::facebook,
                                                             UploadCategory::status, UploadCategory::fullQuality}));
    EXPECT_EQ(zoneText("uploadZoneTitle"), QStringLiteral("INSTAGRAM UPLOAD"));

    // Facebook and Status share their stored files; a choice empties the rows.
    auto storedIds = [this] {
        // The ids are copied out as text because the returned pointers lead to file records that
        // later changes to the listing may move. Each call asks again, so the result follows the
        // category selected at that moment.
        QStringList ids;
        for (const DesktopDownloadFile* f : screen->_storedFilesForCategory()) ids << f->id;
        return ids;
    };
    DesktopDownloadFile facebookFile;
    facebookFile.id = QStringLiteral("fb1");
    facebookFile.category = QStringLiteral("signature_fb");
    state._storedFiles.files.push_back(facebookFile);
    uploadPanel()->cards()[1]->click();
    const QStringList facebookFiles = storedIds();
    EXPECT_EQ(facebookFiles, QStringList{QStringLiteral("fb1")});
    // The row is put straight into the state, without a run behind it, so that the next card press
    // has something to clear.
    ui::_UploadRow waiting;
    waiting.file = QStringLiteral("/x/a.jpg");
    state._uploadRows.push_back(waiting);
    uploadPanel()->cards()[2]->click();
    EXPECT_EQ(state._selectedCategory, UploadCategory::status);
    EXPECT_EQ(storedIds(), facebookFiles);
    EXPECT_TRUE(state._uploadRows.empty());
    EXPECT_EQ(zoneText("uploadZoneTitle"), QStringLiteral("STATUS & STORIES UPLOAD"));

    raw->click();
    EXPECT_EQ(state._projectArea, _ProjectArea::rawFiles);
    EXPECT_EQ(state._selectedCategory, UploadCategory::rawPhotos);
    EXPECT_EQ(cardCategories(), (std::vector<UploadCategory>{UploadCategory::rawPhotos, UploadCategory::rawVideos}));
    // The second card is chosen first so that the selection is not already on RAW photos;
    // otherwise the tab's return to its first category could not be told from a press that did
    // nothing.
    uploadPanel()->cards()[1]->click();
    raw->click();  // the selected tab again: back to its first category
    EXPECT_EQ(state._selectedCategory, UploadCategory::rawPhotos);

    // Nothing changes the selection while a run is busy.
    state._uploading = true;
    screen->changed();
    ASSERT_TRUE(kavro::test::clickWhenLaidOut(signature));
    EXPECT_EQ(state._projectArea, _ProjectArea::rawFiles) << "a tap on a tab does nothing";
    // The tap above tests the widget. These direct calls go round it and show that the screen's
    // own methods refuse a change while busy, whatever the tabs and cards let through.
    screen->_selectProjectArea(_ProjectArea::signatureEdits);
    screen->_selectCategory(UploadCategory::rawVideos);
    EXPECT_EQ(state._projectArea, _ProjectArea::rawFiles);
    EXPECT_EQ(state._selectedCategory, UploadCategory::rawPhotos);
    // The flag was set by hand and no run exists that would clear it, so the test puts the screen
    // back to idle itself.
    state._uploading = false;
}

TEST_F(UploadPanelTest, CardsStandBesideTheDropZoneFromAWidthOf500) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    // Inside a page, as the collections page holds it.
    QWidget page;
    page.resize(900, 900);
    ui::UploadPanel* shown = uploadPanel();
    // The page becomes the owner of the panel through Qt's parent link, so the fixture's pointer
    // has to let go of it; two owners would delete it twice. From then on uploadPanel() returns
    // null, which is why the panel is kept in a variable of its own.
    shown->setParent(&page);
    panel.release();
    page.show();
    shown->setGeometry(0, 0, 499, 800);
    // That the cards stay below cannot be waited for, so the layout gets a fixed 20 ms to settle
    // at 499 pixels. The change at 500 is an event that can be awaited.
    spinFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(shown->cardsBeside());
    shown->setGeometry(0, 0, 500, 800);
    EXPECT_TRUE(waitUntil([&] { return shown->cardsBeside(); }));
}

TEST_F(UploadPanelTest, InformationButtonsCarryTheirTexts) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    ui::InfoButton* settings = uploadPanel()->cards()[0]->settingsButton();
    EXPECT_EQ(settings->accessibleName(), QStringLiteral("Instagram suggested settings"));
    EXPECT_EQ(settings->info().plain(),
              QStringLiteral("Finished edits prepared for Instagram posts and sharing.\n\n"
                             "Suggested Lightroom export settings\n"
                             "Resolution · 1080 × 1350 px\nAspect ratio · 4:5\nJPEG quality · 85–90\nColour space · sRGB"));
    ui::InfoButton* formats = uploadPanel()->tab(_ProjectArea::rawFiles)->formatsButton();
    EXPECT_EQ(formats->accessibleName(), QStringLiteral("RAW upload information"));
    const QString text = formats->info().plain();
    // The order matters as well as the content: the photo formats come first, then the video
    // formats, each on a line of its own directly under the heading.
    EXPECT_TRUE(text.startsWith(QStringLiteral("Supported and security-checked formats\n") +
                                *supportedFormatsFor(UploadCategory::rawPhotos) + QLatin1Char('\n') +
                                *supportedFormatsFor(UploadCategory::rawVideos)));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\nMaximum 1,900 MiB per file (about 2 GB).\nIncompatible formats are blocked "
                                             "before upload. Files remain private until malware and media checks pass.")));
    // A press opens it at once.
    ASSERT_TRUE(kavro::test::clickWhenLaidOut(formats));
    // There is no wait between the press and this check, so a tooltip that opened only after a
    // hover delay would fail here.
    ASSERT_TRUE(ui::InfoTooltip::current());
    EXPECT_EQ(ui::InfoTooltip::current()->plainText(), text);
}

TEST_F(UploadPanelTest, WhileBusyTabsAndCardsIgnoreTapsButTheirInformationButtonsOpen) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    auto& state = screen->state();
    // Exactly one of the two busy flags is set in each pass, uploading first and preparing second,
    // so that neither can hide a missing check of the other.
    for (const bool preparing : {false, true}) {
        SCOPED_TRACE(preparing ? "preparing" : "uploading");
        state._preparing = preparing;
        state._uploading = !preparing;
        screen->changed();
        ui::UploadAreaTab* raw = uploadPanel()->tab(_ProjectArea::rawFiles);
        ui::UploadCategoryCard* status = uploadPanel()->cards()[2];
        ASSERT_TRUE(kavro::test::clickWhenLaidOut(raw->formatsButton()));
        ASSERT_TRUE(ui::InfoTooltip::current());
        EXPECT_EQ(ui::InfoTooltip::current()->plainText(), ui::uploadFormatsText(_ProjectArea::rawFiles).plain());
        // The tooltip of the formats button may still be open at this press. Comparing the text,
        // and not just the presence of a tooltip, shows that the card's information has taken its
        // place.
        ASSERT_TRUE(kavro::test::clickWhenLaidOut(status->settingsButton()));
        ASSERT_TRUE(ui::InfoTooltip::current());
        EXPECT_TRUE(ui::InfoTooltip::current()->plainText().startsWith(
            QStringLiteral("Portrait photos for WhatsApp Status, Facebook Stories and Status.\n\n")));

        // These taps land on the tab and the card themselves, outside their information buttons.
        // The expected area and category are the ones the panel opened with, so either tap getting
        // through would show.
        ASSERT_TRUE(kavro::test::clickWhenLaidOut(raw));
        ASSERT_TRUE(kavro::test::clickWhenLaidOut(status));
        EXPECT_EQ(state._projectArea, _ProjectArea::signatureEdits);
        EXPECT_EQ(state._selectedCategory, UploadCategory::instagram);
    }
    state._preparing = false;
    state._uploading = false;
}

TEST_F(UploadPanelTest, TheSelectedTabAndCardAreReportedCheckedToAssistiveTechnology) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    // The answer comes from Qt's accessibility interface, as a screen reader would get it, and not
    // from the widget's own isSelected(). A widget without an interface fails the expectation and
    // counts as unchecked.
    auto checked = [](QWidget* widget) {
        QAccessibleInterface* reported = QAccessible::queryAccessibleInterface(widget);
        EXPECT_TRUE(reported && reported->state().checkable) << widget->objectName().toStdString();
        return reported && reported->state().checked;
    };
    ui::UploadAreaTab* signature = uploadPanel()->tab(_ProjectArea::signatureEdits);
    ui::UploadAreaTab* raw = uploadPanel()->tab(_ProjectArea::rawFiles);
    EXPECT_TRUE(checked(signature));
    EXPECT_FALSE(checked(raw));
    EXPECT_TRUE(checked(uploadPanel()->cards()[0]));
    EXPECT_FALSE(checked(uploadPanel()->cards()[1]));

    ASSERT_TRUE(kavro::test::clickWhenLaidOut(uploadPanel()->cards()[1]));
    EXPECT_FALSE(checked(uploadPanel()->cards()[0]));
    EXPECT_TRUE(checked(uploadPanel()->cards()[1]));
    // A tap on the chosen card or tab keeps it chosen.
    ASSERT_TRUE(kavro::test::clickWhenLaidOut(uploadPanel()->cards()[1]));
    EXPECT_TRUE(checked(uploadPanel()->cards()[1]));
    ASSERT_TRUE(kavro::test::clickWhenLaidOut(raw));
    ASSERT_TRUE(kavro::test::clickWhenLaidOut(raw));
    EXPECT_TRUE(checked(raw));
    EXPECT_FALSE(checked(signature));
    // The same index now stands for another card: the RAW area has replaced the four finished-edit
    // cards with two, and its first one starts out chosen.
    EXPECT_TRUE(checked(uploadPanel()->cards()[0]));
    EXPECT_EQ(uploadPanel()->cards()[0]->category(), UploadCategory::rawPhotos);
}

TEST_F(UploadPanelTest, DraggingHighlightsOnlyWhileIdleAndEmptyTextsFollowIt) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    screen->_selectCategory(UploadCategory::fullQuality);
    // The stored files are removed from the state by hand so that the list has no entries and the
    // zone shows its empty texts; changed() then brings the widgets up to date.
    screen->state()._storedFiles.files.clear();
    screen->changed();
    zone = uploadPanel()->dropZone();
    EXPECT_EQ(zoneText("uploadEmptyTitle"), QStringLiteral("Drag files or folders here"));
    EXPECT_EQ(zoneText("uploadEmptySubtitle"), QStringLiteral("Unsupported files are skipped automatically."));
    // The drag and drop events keep only a pointer to this data, so it has to outlive all of them.
    // The events are sent directly and handled before sendEvent returns, so the checks after them
    // need no wait.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(write(QStringLiteral("a.jpg"), jpegOf(16, 16)))});
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &enter);
    EXPECT_TRUE(screen->state()._dragging);
    EXPECT_EQ(zone->borderWidth(), 2);
    EXPECT_EQ(zoneText("uploadZoneTitle"), QStringLiteral("DROP TO UPLOAD"));
    EXPECT_EQ(zoneText("uploadEmptyTitle"), QStringLiteral("Release to start uploading"));
    EXPECT_EQ(zoneText("uploadEmptySubtitle"), QString());
    QDragLeaveEvent leave;
    QApplication::sendEvent(zone, &leave);
    EXPECT_FALSE(screen->state()._dragging);

    screen->state()._uploading = true;
    screen->changed();
    // The same enter event that lit up the idle zone is sent again, so the only difference is the
    // busy flag: the border stays at 1 instead of growing to 2.
    QApplication::sendEvent(zone, &enter);
    EXPECT_FALSE(screen->state()._dragging);
    EXPECT_EQ(zone->borderWidth(), 1);
    QDropEvent dropped(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &dropped);
    spinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(calls("getAcceptableUseStatus").empty()) << "a drop during an upload is ignored";
    screen->state()._uploading = false;
}

// The panel inside the collections page, which builds it again on every
// change of the body.
TEST_F(UploadPanelTest, TheListKeepsItsScrollPositionPerCollectionAndCategory) {
    // Signing in without open() leaves the panel to the app itself. The fixture's panel and zone
    // stay null here, so helpers that use them, such as zoneText(), do not work in this test.
    screen = signIn("demo-professional");
    ASSERT_TRUE(screen);
    screen->showProjects();
    // The projects are copied by name, so the test keeps their ids however often the workspace
    // state is loaded again below.
    std::map<QString, UploaderProject> projects;
    for (const UploaderProject& project : screen->state()._workspace->projects) projects[project.name] = project;
    const UploaderProject wedding = projects[QStringLiteral("Hartley Wedding")];
    const UploaderProject portraits = projects[QStringLiteral("Studio Portraits")];
    for (const UploaderProject* project : {&wedding, &portraits})
        standin.control("browser/files", {{"projectId", project->id.toStdString()},
                                          {"generate", {{"count", 12}, {"category", "signature_insta"}}}});

    auto shownList = [this]() -> ui::UploadFileList* {
        // The list is looked up afresh at every use, because a rebuilt body brings a new widget
        // and a kept pointer could lead to a deleted one. Several lists may carry the name, so the
        // first visible one is taken.
        for (ui::UploadFileList* list : app->findChildren<ui::UploadFileList*>(QStringLiteral("uploadFileList")))
            if (list->isVisibleTo(app.get())) return list;
        return nullptr;
    };
    // Until the stored files are listed (the Instagram lists of both hold at least 12).
    auto listed = [&](int atLeast) {
        // This lambda hides the fixture's listed(), which reads rows from the zone that is not set
        // here. Both conditions are needed: the loading must have ended and the visible list must
        // have filled up, or a position would be read too early.
        return waitUntil([&] {
            ui::UploadFileList* list = shownList();
            return !screen->state()._loadingStoredFiles && list && list->entryCount() >= atLeast;
        });
    };
    auto position = [&] { return shownList() ? shownList()->scrollPosition() : -1; };
    // A scroll bar limits a value to its range, so reading the position back proves that the list
    // is long enough. If 400 were cut to a smaller number, the later comparisons would test
    // nothing.
    auto scrollTo = [&](int value) {
        shownList()->verticalScrollBar()->setValue(value);
        ASSERT_EQ(position(), value);
    };
    auto pressCollection = [&](const UploaderProject& project) {
        // The ladder's rows are entries of one view and not widgets of their own, so the press
        // goes to the viewport at the centre of the entry whose id matches.
        auto* ladder = waitFor<ui::ProjectLadder>(QStringLiteral("projectLadder"));
        for (int row = 0; row < ladder->ladderModel()->rowCount(); ++row)
            if (ladder->ladderModel()->projectAt(row)->id == project.id)
                QTest::mouseClick(ladder->viewport(), Qt::LeftButton, {}, ladder->entryRect(row).center());
        ASSERT_TRUE(waitUntil([&] { return screen->state()._selectedProject->id == project.id; }));
    };
    auto pressCard = [&](UploadCategory category) {
        // The card's object name ends in the name of its category, which lets the press find the
        // visible card without a pointer to the panel.
        click(QStringLiteral("uploadCategoryCard-") + QString::fromLatin1(categoryName(category).data()));
        ASSERT_EQ(screen->state()._selectedCategory, category);
    };

    pressCollection(wedding);
    ASSERT_TRUE(listed(13));
    scrollTo(400);
    // Facebook lists nothing here; Full Quality one file.
    pressCard(UploadCategory::facebook);
    // Neither of these lists is long enough to be scrolled to 400. A position shared by the
    // categories would be cut down on the way and could not return with the Instagram list.
    pressCard(UploadCategory::fullQuality);
    pressCard(UploadCategory::instagram);
    ASSERT_TRUE(listed(13));
    EXPECT_EQ(position(), 400) << "back to the category";

    pressCollection(portraits);
    ASSERT_TRUE(listed(12));
    // The category is still Instagram and the other collection stands at 400, so a position kept
    // by category alone would show up here as 400 instead of 0.
    EXPECT_EQ(position(), 0) << "a list not seen before starts at its top";
    scrollTo(200);
    pressCollection(wedding);
    ASSERT_TRUE(listed(13));
    EXPECT_EQ(position(), 400) << "back to the collection";
    // Both collections now have a position of their own, 400 and 200, and going back and forth
    // must bring back each without changing the other.
    pressCollection(portraits);
    ASSERT_TRUE(listed(12));
    EXPECT_EQ(position(), 200);

    // Rebuilt with the body: the new list takes the kept position.
    runTask(screen->_load(false));
    ASSERT_TRUE(listed(12));
    EXPECT_EQ(position(), 200);
    pressCollection(wedding);
    ASSERT_TRUE(listed(13));
    EXPECT_EQ(position(), 400);
}

TEST_F(UploadPanelTest, PrivateCollectionListsEveryStoredFileAsUploaded) {
    // The last argument asks for the drop zone alone, so the panel is the zone itself and the test
    // reads it through zoneText() and the fixture's listed(), not through uploadPanel().
    ASSERT_TRUE(open("demo-recipient", QStringLiteral("Family Trip"), true));
    EXPECT_EQ(zoneText("uploadZoneTitle"), QStringLiteral("PHOTOS & VIDEOS"));
    const auto shown = listed();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].first, QStringLiteral("beach.jpg"));
    EXPECT_TRUE(shown[0].second.startsWith(QStringLiteral("Uploaded · "))) << shown[0].second.toStdString();
}

TEST_F(UploadPanelTest, ListCompositionHandsEachFileToItsNewestForm) {
    ui::_UploaderWorkspaceScreenState state;
    state._selectedCategory = UploadCategory::instagram;
    auto stored = [&state](const char* id) {
        DesktopDownloadFile f;
        f.id = QString::fromLatin1(id);
        f.category = QStringLiteral("signature_insta");
        state._storedFiles.files.push_back(f);
    };
    auto row = [&state](const char* id, bool done, bool failed) {
        ui::_UploadRow r;
        r.file = QStringLiteral("/x/") + QString::fromLatin1(id);
        r.fileId = QString::fromLatin1(id);
        r.done = done;
        r.failed = failed;
        state._uploadRows.push_back(r);
    };
    auto scan = [&state](const char* id, const char* scanState, const char* category = "signature_insta") {
        state._scanEntries.push_back(Json{{"id", id}, {"state", scanState}, {"category", category}});
    };
    stored("s1");
    stored("done-stored");
    stored("failed-stored");
    stored("s1");  // the same id again replaces it in its place
    row("done-stored", true, false);      // gives way to the stored file
    row("failed-stored", true, true);     // always shows, hides the stored file
    row("done-waiting", true, false);     // gives way to its scan entry
    row("running", false, false);         // shows
    scan("done-waiting", "waiting");
    scan("running", "checking");          // an active row wins over its entry
    scan("ready", "ready");               // ready entries are not pending
    scan("other", "waiting", "raw_photos");  // another category
    scan("flagged", "flagged");
    // A failed row would otherwise show, as failed-stored does, so its absence from the result can
    // come only from this id being in the dismissed set.
    state._dismissedScans.insert(QStringLiteral("gone"));
    row("gone", true, true);              // dismissed: hidden
    const auto files = ui::storedFilesForCategory(state);
    const auto items = ui::composeUploadList(state, files);
    using K = UploadListItem::Kind;
    // Each number is a position in the source list of its kind: rows 1 and 3 are failed-stored and
    // running, scans 0 and 4 are done-waiting and flagged. The stored s1 is number 3, its later
    // copy, but stands first because it keeps the place of number 0.
    EXPECT_EQ(items, (std::vector<UploadListItem>{{K::Row, 1}, {K::Row, 3}, {K::Scan, 0}, {K::Scan, 4}, {K::Stored, 3},
                                                  {K::Stored, 1}}));
}

TEST_F(UploadPanelTest, ScanStatusLines) {
    struct Case {
        Json entry;
        const char* status;
        bool failed;
    };
    // The text and the failure are separate answers: an unknown or missing state reads as needing
    // attention but does not count as failed. An empty reason adds nothing and a number is printed
    // as text. A validation failure is replaced by a sentence whose first word follows the
    // category: Video, Image, or File without one.
    const Case cases[] = {
        {{{"state", "waiting"}}, "Waiting for GPU processing", false},
        {{{"state", "checking"}, {"reason", ""}}, "In GPU processing", false},
        {{{"state", "ready"}}, "Ready for client", false},
        {{{"state", "odd"}}, "Needs attention", false},
        {Json::object(), "Needs attention", false},
        {{{"state", "needs_attention"}, {"reason", "Quarantined"}}, "Needs attention · Quarantined", true},
        {{{"state", "needs_attention"}, {"reason", 42}}, "Needs attention · 42", true},
        {{{"state", "flagged"}, {"reason", "The file failed validation: x"}, {"category", "raw_videos"}},
         "Needs attention · Video processing failed. This file may be invalid or damaged.", true},
        {{{"state", "flagged"}, {"reason", "The file failed validation"}},
         "Needs attention · File processing failed. This file may be invalid or damaged.", true},
        {{{"state", "flagged"}, {"reason", "The file failed validation"}, {"category", "signature_insta"}},
         "Needs attention · Image processing failed. This file may be invalid or damaged.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        EXPECT_EQ(ui::_scanStatus(c.entry), QString::fromUtf8(c.status));
        EXPECT_EQ(ui::_isFailedScan(c.entry), c.failed);
    }
    EXPECT_FALSE(ui::scanTextId(Json{{"id", 7}, {"state", "flagged"}})) << "only a text id can be dismissed";
}

TEST_F(UploadPanelTest, ReadyScansReloadStoredFilesOnceAndFailedOnesCanBeDismissed) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    standin.control("uploads/scan-result", {{"fileName", "broken.jpg"}, {"state", "needs_attention"},
                                            {"reason", "Quarantined"}});
    drop({write(QStringLiteral("fine.jpg"), jpegOf(24, 24)), write(QStringLiteral("broken.jpg"), jpegOf(24, 24))});
    agreeToTerms();
    ASSERT_TRUE(waitIdle());
    advanceScanClock(2000);
    // The count is taken after the upload has ended, so the difference below comes from the scan
    // refresh and not from listings made earlier.
    const std::size_t listings = calls("getR2ProjectManifest").size();
    refreshScans();
    EXPECT_EQ(calls("getR2ProjectManifest").size(), listings + 1) << "fine.jpg became ready";
    refreshScans();
    EXPECT_EQ(calls("getR2ProjectManifest").size(), listings + 1) << "still ready: no second reload";

    // Two quick ticks: the second finds the first in flight.
    const std::size_t asked = calls("getUploadScanStatus").size();
    // Neither task is awaited, so the second starts while the first still waits for its answer.
    // One request instead of two shows that the token in the state turns the second tick away.
    startDetached(screen->_refreshScans(), QStringLiteral("tick"));
    startDetached(screen->_refreshScans(), QStringLiteral("tick"));
    waitUntil([this] { return !screen->state()._scanToken; });
    EXPECT_EQ(calls("getUploadScanStatus").size(), asked + 1);

    // The failed file: its entry offers the scan's "Dismiss".
    auto dismissButton = [this]() -> QPushButton* {
        // The row is searched for at each call, since refreshes may change what the list shows.
        // Null stands for a missing row as well as for a hidden button, so it also serves as the
        // sign that the entry has gone.
        for (ui::UploadListRow* row : zone->list()->visibleRows())
            if (row->title() == QLatin1String("broken.jpg") && row->dismissButton()->isVisible())
                return row->dismissButton();
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return dismissButton() != nullptr; }));
    EXPECT_EQ(dismissButton()->objectName(), QStringLiteral("scanDismissButton"));
    // Nothing in the test lifts this fault before the second press, so it counts on the first
    // dismissal using it up.
    standin.control("faults", {{"path", "/functions/dismissFailedUpload"}, {"status", 500}});
    dismissButton()->click();
    auto* navigator = ui::Navigator::of(screen);
    ASSERT_TRUE(waitUntil([&] { return navigator->snackBar() && navigator->snackBar()->isVisible(); }));
    EXPECT_TRUE(navigator->snackBar()->text().startsWith(QStringLiteral("Could not dismiss the upload. ")));
    // A disabled button ignores click(), so the second press has to wait until the failed attempt
    // has given the button back.
    ASSERT_TRUE(waitUntil([&] { return dismissButton() && dismissButton()->isEnabled(); }));

    dismissButton()->click();
    ASSERT_TRUE(waitUntil([this] { return screen->state()._dismissingScans.isEmpty(); }));
    EXPECT_EQ(dismissButton(), nullptr);
    for (const auto& [title, subtitle] : listed()) EXPECT_NE(title, QStringLiteral("broken.jpg"));
    // Another refresh asks for the scan states again; the dismissed file must not come back with
    // the answer.
    refreshScans();
    for (const auto& [title, subtitle] : listed()) EXPECT_NE(title, QStringLiteral("broken.jpg")) << "stays hidden";
}

TEST_F(UploadPanelTest, AFailedScanRefreshSaysWhatHappenedInItsLogLine) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    refreshScans();
    const std::vector<ui::_ScanEntry> before = screen->state()._scanEntries;
    // The list is static so that the lambdas can use it without a capture. It would keep its lines
    // if the test were repeated in the same process, hence the clear() that follows.
    static QStringList lines;
    lines.clear();
    setDebugPrintSink([](const QString& line) {
        if (line.startsWith(QLatin1String("Upload scan status unavailable"))) lines.append(line);
    });
    // The answer carries a message of its own, and the first log line must end in exactly that
    // text and not in a general one.
    standin.control("faults", {{"path", "/functions/getUploadScanStatus"},
                               {"status", 400},
                               {"body", R"({"error":{"message":"Scan states are resting.","status":"FAILED_PRECONDITION"}})"}});
    refreshScans();
    // The second refresh fails for another reason, so its line has to name the sign-out. Two
    // different endings show that the text follows the actual error.
    screen->backend()->invalidateAccountContext();  // the session ended meanwhile
    refreshScans();
    // This is an expectation and not an assertion, so that a timeout still reaches the next line
    // and the sink does not stay in place for later tests.
    EXPECT_TRUE(waitUntil([] { return lines.size() == 2; }));
    setDebugPrintSink(nullptr);
    EXPECT_EQ(lines, QStringList({QStringLiteral("Upload scan status unavailable: Scan states are resting."),
                                  QStringLiteral("Upload scan status unavailable: This computer was signed out. "
                                                 "Scan a new QR code to reconnect.")}));
    EXPECT_EQ(screen->state()._scanEntries, before) << "the entries stay as they were";
}

}  // namespace
}  // namespace kavro::test
