// The Instagram editor: the clipboard preview, the field limits, saving and
// a failed save.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "kavro_common/coro.h"
#include "kavro_uploader/tests/workspace_fixture.h"
#include "kavro_uploader/ui/settings/instagram_settings_screen.h"
#include "kavro_uploader/ui/tests/service_failures.h"
#include "kavro_uploader/ui/tests/settings_test_support.h"

using namespace kavro;
using namespace kavro::ui;
using namespace kavro::test;

namespace {

// Checks the text the editor composes, first through the static preview function alone, then on a
// real page shown by a navigator and driven with clicks, keys and the clipboard. The fixture
// starts openInstagramSettings as a detached coroutine whose outcome lands in a member, so a test
// acts on the page and then lets the event loop run until that member or the page's state changes.
// A successful save sets the outcome and is compared with the request the service received; a
// failed one must leave it empty and the page usable.
TEST(InstagramPreview, TrimmedPartsJoinedByOneBlankLine) {
    const struct {
        const char* caption;
        const char* mentions;
        const char* credits;
        const char* hashtags;
        const char* preview;
    } cases[] = {
        {"", "", "", "", ""},
        {"", "", "", "  #portrait #studio \n", "#portrait #studio"},
        {"Golden hour ", "", " Photo: @me", "", "Golden hour\n\nPhoto: @me"},
        {"A", "@b", "C", "#d", "A\n\n@b\n\nC\n\n#d"},
        {" \n ", "@b", "", "", "@b"},
    };
    // A part that trims to nothing takes its separator with it: " \n " before "@b" gives "@b"
    // alone, and empty mentions between caption and credits leave one blank line, not two.
    for (const auto& c : cases)
        EXPECT_EQ(InstagramSettingsScreen::_preview(c.caption, c.mentions, c.credits, c.hashtags), c.preview);
}

class InstagramEditorTest : public WorkspaceOperations {
protected:
    // The detached coroutine writes through a pointer to `result`, so it has to finish before the
    // members are destroyed. After a successful save the condition already holds; a test that
    // never opened the page has nothing to wait for.
    ~InstagramEditorTest() override {
        if (opened) host.closeAndWaitFor([this] { return result.has_value(); });
    }
    InstagramSettingsScreen* open(UploaderInstagramSettings settings) {
        opened = true;
        backend = account("pro", "photographer");
        // Everything goes in as a parameter and nothing is captured: parameters are copied into
        // the coroutine's frame, while captures would live in this local lambda, which is gone
        // once `open` returns and the coroutine is still suspended.
        auto run = [](QWidget* from, std::shared_ptr<CreatorBackend> b, UploaderInstagramSettings s,
                      std::optional<bool>* out) -> QCoro::Task<void> {
            *out = co_await openInstagramSettings(from, std::move(b), std::move(s));
        };
        startDetached(run(host.first, backend, std::move(settings), &result), QStringLiteral("test"));
        // The outcome of this wait isn't checked here. If no page appears, or one of another type
        // does, the cast gives null, which is why callers assert the page first.
        waitUntil([this] { return host.navigator.top() != nullptr; });
        return qobject_cast<InstagramSettingsScreen*>(host.navigator.top());
    }

    template <typename T>
    T* child(QWidget* page, const char* name) {
        // Searches all descendants and needs both the type and the object name to match, so the
        // names in these tests are tied to those the screen sets.
        return page->findChild<T*>(QString::fromLatin1(name));
    }

    NavigatorHost host;
    std::shared_ptr<CreatorBackend> backend;
    // Empty for as long as the coroutine has not returned, which is how the tests tell an open
    // editor from a finished one.
    std::optional<bool> result;
    bool opened = false;
};

TEST_F(InstagramEditorTest, PreviewFollowsTypingFieldsStopAtTheirLimitsAndSaveSendsTheTexts) {
    InstagramSettingsScreen* page = open({});
    ASSERT_TRUE(page);
    auto* empty = child<QLabel>(page, "instagramPreviewEmpty");
    auto* preview = child<QLabel>(page, "instagramPreviewText");
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->text(), "Nothing is configured yet. The image can still be shared without publishing text.");
    EXPECT_EQ(child<QLabel>(page, "instagramWatermarkLine")->text(), "Instagram shares will use the clean edited image.");
    child<QCheckBox>(page, "instagramWatermarkSwitch")->click();
    EXPECT_EQ(child<QLabel>(page, "instagramWatermarkLine")->text(),
              "Watermark will be added after Feed or Story cropping.");

    auto* caption = child<QPlainTextEdit>(page, "captionEditor");
    // Fills the field exactly to its limit; the cursor then moves to the end so that the key
    // arrives as the 1501st character.
    caption->setPlainText(QString(1500, QChar('a')));
    caption->moveCursor(QTextCursor::End);
    QTest::keyClicks(caption, "b");
    EXPECT_EQ(caption->toPlainText().size(), 1500) << "the 1501st character is refused";
    // The tags show whether user text is ever treated as markup, and the trailing space whether it
    // is trimmed.
    caption->setPlainText("Golden <b>hour</b> ");
    QTest::keyClicks(child<QPlainTextEdit>(page, "creditsEditor"), " Photo: @me");
    EXPECT_FALSE(empty->isVisible());
    EXPECT_EQ(preview->text(), "Golden <b>hour</b>\n\nPhoto: @me");
    // The comparison above would pass for a rich text label too, since text() returns the string
    // as it was set. Only the format proves that the tags are displayed literally.
    EXPECT_EQ(preview->textFormat(), Qt::PlainText);
    EXPECT_TRUE(preview->textInteractionFlags() & Qt::TextSelectableByMouse);

    auto* mentions = child<QPlainTextEdit>(page, "mentionsEditor");
    QGuiApplication::clipboard()->setText(QString(700, QChar('m')));
    QTest::keyClick(mentions, Qt::Key_V, Qt::ControlModifier);  // pasted past the limit
    // An overlong paste into an empty field is cut to what fits, 500 of 700, and not refused as a
    // whole.
    EXPECT_EQ(mentions->toPlainText().size(), 500);

    child<QPushButton>(page, "instagramSaveButton")->click();
    ASSERT_TRUE(waitUntil([this] { return result.has_value(); }));
    EXPECT_EQ(result, true);
    const auto requests = sent("saveCreatorInstagramSettings");
    ASSERT_EQ(requests.size(), 1u);
    // The whole object is compared, so an extra field would fail too. The texts arrive trimmed,
    // and the untouched hashtags are sent as an empty string, not left out.
    EXPECT_EQ(requests[0], Json({{"caption", "Golden <b>hour</b>"},
                                 {"hashtags", ""},
                                 {"mentions", std::string(500, 'm')},
                                 {"credits", "Photo: @me"},
                                 {"watermarkEnabled", true}}));
}

TEST_F(InstagramEditorTest, AFailedSaveShowsItsMessageAndKeepsTheText) {
    UploaderInstagramSettings start;
    start.hashtags = QStringLiteral("#one");
    InstagramSettingsScreen* page = open(start);
    ASSERT_TRUE(page);
    EXPECT_EQ(child<QLabel>(page, "instagramPreviewText")->text(), "#one");
    std::vector<ServiceFailure> cases = serviceFailures();
    // A reply with status 200 counts as a failed save as well when its content has the wrong type.
    cases.push_back({200, R"({"result":{"caption":5}})", "The field caption is not a text."});
    auto* error = child<QLabel>(page, "instagramError");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        standin.control("faults", {{"method", "POST"},
                                   {"path", "/functions/saveCreatorInstagramSettings"},
                                   {"status", c.httpStatus},
                                   {"body", c.body}});
        child<QPushButton>(page, "instagramSaveButton")->click();
        // Waits for both, so that the message is read only once the save has ended.
        ASSERT_TRUE(waitUntil([&] { return !page->state().saving && error->isVisible(); }));
        EXPECT_EQ(error->text().toStdString(), c.shown);
        EXPECT_TRUE(child<QPushButton>(page, "instagramSaveButton")->isEnabled());
        EXPECT_EQ(child<QPlainTextEdit>(page, "hashtagsEditor")->toPlainText(), "#one");
        // Still no outcome: the editor stays open, and the next case presses Save on this same
        // page.
        EXPECT_FALSE(result.has_value());
    }
}

TEST_F(InstagramEditorTest, AFullFieldRefusesWhatPassesItsLimitWhereverTheCursorIsAndUndoStillWorks) {
    UploaderInstagramSettings start;
    // The distinct ending reveals input that makes room by pushing characters off the end, which a
    // check of the length alone would miss.
    start.caption = QString(1490, QChar('a')) + QStringLiteral("THE END");  // 1,497 characters
    InstagramSettingsScreen* page = open(start);
    ASSERT_TRUE(page);
    auto* caption = child<QPlainTextEdit>(page, "captionEditor");
    // The anchor is set first and the position then moved away from it: equal values give a bare
    // cursor, while (2, 0) selects the first two characters. textCursor() returns a copy, so it
    // must be set back to take effect.
    const auto placeCursor = [caption](int position, int anchor) {
        QTextCursor cursor = caption->textCursor();
        cursor.setPosition(anchor);
        cursor.setPosition(position, QTextCursor::KeepAnchor);
        caption->setTextCursor(cursor);
    };
    caption->setFocus();
    placeCursor(10, 10);
    // 1,497 + 3 = 1,500, so "!" is the key that finds the field full.
    QTest::keyClicks(QApplication::focusWidget(), "xyz!");  // room for three
    const QString typed = QString(10, QChar('a')) + "xyz" + QString(1480, QChar('a')) + "THE END";
    EXPECT_EQ(caption->toPlainText(), typed);
    EXPECT_EQ(child<QLabel>(page, "captionCounter")->text(), "1500/1500");
    // 10 + 3: the refused key must not move the cursor either.
    EXPECT_EQ(caption->textCursor().position(), 13);

    // A paste or a line break into the full field adds nothing; a paste over
    // two characters puts in two.
    QGuiApplication::clipboard()->setText("PASTED");
    placeCursor(100, 100);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(caption->toPlainText(), typed);
    placeCursor(2, 0);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
    // The selection frees two places, 1,500 - 2 = 1,498, so just "PA" of "PASTED" fits and the
    // rest of the caption stays put.
    EXPECT_EQ(caption->toPlainText(), "PA" + typed.mid(2));

    // Undo takes back the paste, then the typing.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z, Qt::ControlModifier);
    // One undo brings back the two replaced characters and removes "PA", so a shortened paste has
    // to be a single undo step.
    EXPECT_EQ(caption->toPlainText(), typed);
    while (caption->document()->isUndoAvailable()) caption->undo();
    // Undoing everything ends at the caption the page was opened with, not at an empty field:
    // loading the text must not be an undo step itself.
    EXPECT_EQ(caption->toPlainText(), start.caption);
}

}  // namespace
