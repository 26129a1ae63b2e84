// "Edit profile" against the stand-in: name rules, photo choice with the
// checks and the preparation on this computer, save and remove.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QPushButton>
#include <QTemporaryDir>

#include "image_limits/jpeg_decoder.h"
#include "kavro_common/coro.h"
#include "kavro_uploader/tests/workspace_fixture.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/settings/profile_photo_dialog.h"
#include "kavro_uploader/ui/tests/settings_test_support.h"
#include "testsupport/file_panel.h"

using namespace kavro;
using namespace kavro::ui;
using namespace kavro::test;

namespace {

// Runs the dialog inside a navigator host, with a backend whose requests can be read back through
// sent(). A test opens the dialog, works its widgets by object name, and then looks at `result`
// and at what was sent.
class ProfileDialogTest : public WorkspaceOperations {
protected:
    ~ProfileDialogTest() override {
        // The open dialog's coroutine writes into `result`, a member of this fixture, so it has to
        // end before the members are destroyed. Without the `opened` check, a test that never
        // opened a dialog would wait for a result that cannot come.
        if (opened) host.closeAndWaitFor([this] { return result.has_value(); });
        setOpenPanelHandler({});
    }

    DesktopAccount accountOf(const std::string& uid, bool customPhoto = false) {
        DesktopAccount a;
        a.uid = QString::fromStdString(uid);
        // Both names equal the uid, so typing the uid back into the field counts as no change.
        a.displayName = a.editableDisplayName = QString::fromStdString(uid);
        a.email = a.uid + QStringLiteral("@example.test");
        a.hasCustomPhoto = customPhoto;
        return a;
    }

    // Opens the dialog; the result lands in `result` once it closes.
    ProfilePhotoDialog* open(std::shared_ptr<CreatorBackend> backend, DesktopAccount account) {
        opened = true;
        // The lambda captures nothing and takes everything as parameters. A coroutine keeps its
        // parameters in its own frame, whereas captures live in the lambda object, which is gone
        // once this function returns and before the dialog closes.
        auto run = [](QWidget* from, std::shared_ptr<CreatorBackend> b, DesktopAccount a,
                      std::optional<std::optional<DesktopAccount>>* out) -> QCoro::Task<void> {
            *out = co_await openProfilePhotoDialog(from, std::move(b), std::move(a));
        };
        startDetached(run(host.first, std::move(backend), std::move(account), &result), QStringLiteral("test"));
        waitUntil([this] { return host.navigator.top() != nullptr; });
        // Gives null when nothing was pushed in time or the top route is of another type, so
        // callers assert on it before going on.
        return qobject_cast<ProfilePhotoDialog*>(host.navigator.top());
    }

    // Answers in place of the real panel, at once and with the given path, and checks that the
    // dialog asked for exactly these extensions. It stays in force until replaced or until the
    // fixture goes.
    void answerPanelWith(QString path) {
        setOpenPanelHandler([path](QWidget*, OpenPanelRequest request) -> QCoro::Task<QStringList> {
            EXPECT_EQ(request.extensions, QStringList({"jpg", "jpeg", "png", "webp"}));
            co_return QStringList{path};
        });
    }

    template <typename T = QWidget>
    T* child(QWidget* dialog, const char* name) {
        // Null when no such child exists, which tests also use to check that a button is absent.
        return dialog->findChild<T*>(QString::fromLatin1(name));
    }

    NavigatorHost host;
    QTemporaryDir dir;
    // The outer optional says whether the dialog has closed, the inner one whether it saved. A
    // cancel therefore gives an outer value that holds nothing.
    std::optional<std::optional<DesktopAccount>> result;
    bool opened = false;
};

TEST_F(ProfileDialogTest, SaveIsOfferedOnlyForARealChangeAndTheNameIsCheckedOnSaving) {
    auto backend = account("pro-1", "photographer");
    ProfilePhotoDialog* dialog = open(backend, accountOf("pro-1"));
    ASSERT_TRUE(dialog);
    auto* save = child<QPushButton>(dialog, "saveProfileButton");
    auto* name = child<QLineEdit>(dialog, "displayNameField");
    EXPECT_FALSE(save->isEnabled());
    // Without a custom photo the button does not exist at all; it is not merely hidden or
    // disabled.
    EXPECT_EQ(child<QPushButton>(dialog, "removePhotoButton"), nullptr);
    EXPECT_EQ(child<QLabel>(dialog, "displayNameHelp")->text(), "Shown on your profile and new collections.");
    // Trimmed, this is "pro-1" again, the name the account started with.
    name->setText("pro-1 ");
    EXPECT_FALSE(save->isEnabled()) << "names are compared trimmed";
    name->clear();
    // Typed key by key so that the input limit is at work: of 90 characters the first 80 stay.
    QTest::keyClicks(name, QString(90, QChar('a')));
    EXPECT_EQ(name->text().size(), 80) << "input stops at 80 characters";
    // Trimmed, this is empty and so differs from the current name, which is enough to enable Save.
    // The refusal comes only with the click, and nothing is sent.
    name->setText("   ");
    ASSERT_TRUE(save->isEnabled());
    save->click();
    EXPECT_TRUE(waitUntil([&] { return child<QLabel>(dialog, "displayNameError")->isVisible(); }));
    EXPECT_EQ(child<QLabel>(dialog, "displayNameError")->text(), "Enter your display name.");
    EXPECT_TRUE(sent("saveCreatorProfilePhoto").empty());
    QTest::keyClicks(name, "A");
    EXPECT_FALSE(child<QLabel>(dialog, "displayNameError")->isVisible()) << "editing the name takes its error away";

    name->setText("  Ana Studio ");
    save->click();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(result->has_value());
    // The trimmed form is both what the caller gets back and what goes out in the request.
    EXPECT_EQ((*result)->displayName, "Ana Studio");
    const auto requests = sent("saveCreatorProfilePhoto");
    ASSERT_EQ(requests.size(), 1u);
    // Compared whole, so the request must carry the name alone, with no field about a photo that
    // was not touched.
    EXPECT_EQ(requests[0], Json({{"displayName", "Ana Studio"}}));
}

TEST_F(ProfileDialogTest, ChosenPhotosAreCheckedAndSavedAsUprightSquares) {
    auto backend = account("pro-2", "photographer");
    ProfilePhotoDialog* dialog = open(backend, accountOf("pro-2"));
    ASSERT_TRUE(dialog);
    auto* choose = child<QPushButton>(dialog, "choosePhotoButton");
    auto* error = child<QLabel>(dialog, "profileError");

    // The picture claims 100000 by 100000 pixels, which is 10,000 megapixels against a limit of
    // 40. Save stays disabled afterwards because no new photo was taken on.
    answerPanelWith(writeFile(dir, "bomb.png", pngHeaderOnly(100000, 100000)));
    choose->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog->state().busy && error->isVisible(); }));
    EXPECT_EQ(error->text(), "Choose a still photo up to 40 megapixels.");
    EXPECT_FALSE(child<QPushButton>(dialog, "saveProfileButton")->isEnabled());

    // At 6000 by 4000 this is 24 megapixels, within the limit. It is stored red on the left and
    // blue on the right, so the direction of any turn can be read from the result.
    const Image stored = rgbImage(6000, 4000, [](int x, int) {
        return x < 3000 ? std::array<std::uint8_t, 3>{255, 0, 0} : std::array<std::uint8_t, 3>{0, 0, 255};
    });
    answerPanelWith(writeFile(dir, "turned.jpg", jpegOf(stored, 6)));
    choose->click();
    // Preparing 24 megapixels may take a while, hence a longer wait than elsewhere.
    ASSERT_TRUE(waitUntil([&] { return !dialog->state().busy && dialog->state().newPhoto; }, std::chrono::seconds(20)));
    EXPECT_FALSE(error->isVisible());
    child<QPushButton>(dialog, "saveProfileButton")->click();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE((*result)->hasCustomPhoto);

    const auto requests = sent("saveCreatorProfilePhoto");
    ASSERT_EQ(requests.size(), 1u);
    // The name was left as it was, so only the photo is sent.
    EXPECT_FALSE(requests[0].contains("displayName"));
    const QByteArray jpeg = QByteArray::fromBase64(QByteArray::fromStdString(requests[0]["imageBase64"]));
    JpegDecoder decoder;
    const Bytes bytes(reinterpret_cast<const std::uint8_t*>(jpeg.constData()), std::size_t(jpeg.size()));
    const auto info = decoder.startDecode(bytes);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 512);
    EXPECT_EQ(info->height, 512);
    const auto image = decoder.decodeFrame(0);
    // Rows 40 and 470 of 512 lie near the top and bottom edges. Red on the stored left must now be
    // on top, a quarter turn clockwise; without the turn, both rows would begin with red. The
    // bound of 200 instead of 255 leaves room for JPEG loss.
    EXPECT_GT(image->frame().row(40)[0], 200) << "the displayed top is red";
    EXPECT_GT(image->frame().row(470)[2], 200) << "the displayed bottom is blue";
}

TEST_F(ProfileDialogTest, RemovePhotoValidatesTheNameAndAFailedSaveShowsItsSentence) {
    auto backend = account("pro-3", "photographer");
    standin.control("workspace/account", {{"uid", "pro-3"}, {"nameManagedByAdmin", true}});
    DesktopAccount managed = accountOf("pro-3", true);
    managed.nameManagedByAdmin = true;
    managed.displayName = "Studio <b>Admin</b>";
    ProfilePhotoDialog* dialog = open(backend, managed);
    ASSERT_TRUE(dialog);
    auto* help = child<QLabel>(dialog, "displayNameHelp");
    EXPECT_EQ(help->text(), "Your administrator-assigned name (Studio <b>Admin</b>) takes priority in the app.");
    // As plain text the tags appear as typed; a label left to detect rich text could render them
    // as bold.
    EXPECT_EQ(help->textFormat(), Qt::PlainText);

    auto* remove = child<QPushButton>(dialog, "removePhotoButton");
    ASSERT_TRUE(remove);
    // Removing the photo also saves the name, so an empty name stops it before anything is sent.
    child<QLineEdit>(dialog, "displayNameField")->clear();
    remove->click();
    EXPECT_TRUE(waitUntil([&] { return child<QLabel>(dialog, "displayNameError")->isVisible(); }));
    EXPECT_TRUE(sent("saveCreatorProfilePhoto").empty());

    // The stand-in refuses a new name for an administrator-managed account.
    child<QLineEdit>(dialog, "displayNameField")->setText("Someone else");
    remove->click();
    auto* error = child<QLabel>(dialog, "profileError");
    ASSERT_TRUE(waitUntil([&] { return error->isVisible(); }));
    EXPECT_EQ(error->text().toStdString(), "Your name is managed by an administrator.")
        << "a failed save shows its text without the type's label";
    EXPECT_FALSE(dialog->state().busy);
    EXPECT_FALSE(result.has_value()) << "the dialog stays open for another try";
    // The name differs from "pro-3", so the one request carries both the new name and the removal.
    EXPECT_EQ(sent("saveCreatorProfilePhoto").back(), Json({{"displayName", "Someone else"}, {"remove", true}}));

    child<QPushButton>(dialog, "profileCancelButton")->click();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    // Closed but not saved: the outer value is there and the inner one is empty.
    EXPECT_FALSE(result->has_value());
}

TEST_F(ProfileDialogTest, AFailedChoiceShowsTheSentenceAloneAndKeepsTheEarlierPhoto) {
    auto backend = account("pro-4", "photographer");
    ProfilePhotoDialog* dialog = open(backend, accountOf("pro-4"));
    ASSERT_TRUE(dialog);
    auto* error = child<QLabel>(dialog, "profileError");
    answerPanelWith(writeFile(dir, "first.jpg", jpegOf(rgbImage(64, 64, [](int, int) {
                                  return std::array<std::uint8_t, 3>{0, 120, 0};
                              }))));
    child<QPushButton>(dialog, "choosePhotoButton")->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog->state().busy && dialog->state().newPhoto; }));
    // A copy of the prepared bytes, to be compared after each failed choice.
    const QByteArray first = *dialog->state().newPhoto;

    // The first file exists but holds no picture, so it fails on its content. For the second only
    // a path is made and no file is written, so it fails on opening.
    const struct {
        const char* name;
        QString path;
        const char* shown;
    } cases[] = {
        {"a text file named as a photo", writeFile(dir, "notes.jpg", QByteArray("Studio notes, not a photo.\n")),
         "Choose a valid JPG, PNG or WebP photo."},
        {"a photo that is gone by the time it is read", dir.filePath("gone.jpg"), "Cannot open file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerPanelWith(c.path);
        child<QPushButton>(dialog, "choosePhotoButton")->click();
        ASSERT_TRUE(waitUntil([&] { return !dialog->state().busy && error->isVisible(); }));
        EXPECT_EQ(error->text(), c.shown);
        // Compares the bytes and not just their presence, so a failed choice may neither clear the
        // earlier photo nor replace it.
        EXPECT_EQ(dialog->state().newPhoto, first) << "a failed choice keeps the earlier photo";
    }
}

TEST_F(ProfileDialogTest, TheNameRefusesWhatPassesEightyCharactersWhereverTheCursorIs) {
    auto backend = account("pro-1", "photographer");
    DesktopAccount start = accountOf("pro-1");
    // 74 + 4 = 78 leaves room for two more characters. The distinct ending shows whether any text
    // was pushed off the end.
    start.editableDisplayName = QString(74, QChar('n')) + QStringLiteral("Last");  // 78 characters
    ProfilePhotoDialog* dialog = open(backend, start);
    ASSERT_TRUE(dialog);
    auto* name = child<QLineEdit>(dialog, "displayNameField");
    name->setFocus();
    name->setCursorPosition(3);
    QTest::keyClicks(QApplication::focusWidget(), "abc");
    // "a" and "b" bring the text to 3 + 2 + 71 + 4 = 80, and "c" is refused. A field that let "c"
    // in and then cut the end would have lost the last letter of "Last".
    const QString typed = QString(3, QChar('n')) + "ab" + QString(71, QChar('n')) + "Last";
    EXPECT_EQ(name->text(), typed);
    EXPECT_EQ(child<QLabel>(dialog, "displayNameCounter")->text(), "80/80");

    // Pasted over two characters, two emoji of three fit: a character is a code point.
    QGuiApplication::clipboard()->setText(QStringLiteral("\U0001F600\U0001F601\U0001F602"));
    name->setCursorPosition(0);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
    // The text already has 80 characters, so none of the three emoji gets in.
    EXPECT_EQ(name->text(), typed) << "nothing fits without a selection";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
    // Replacing the two selected characters leaves 78, so two emoji fit and the third is dropped.
    // The counter reads 80 although the QString is 82 units long, since each emoji takes two
    // UTF-16 units.
    EXPECT_EQ(name->text(), QStringLiteral("\U0001F600\U0001F601") + typed.mid(2));
    EXPECT_EQ(child<QLabel>(dialog, "displayNameCounter")->text(), "80/80");

    // Undo takes back the paste, then the typing.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z, Qt::ControlModifier);
    // One step brings back the two replaced characters and takes out the emoji together.
    EXPECT_EQ(name->text(), typed);
    while (name->isUndoAvailable()) name->undo();
    // The loop makes no assumption about how many steps the typing was grouped into; in the end
    // the starting name must be back.
    EXPECT_EQ(name->text(), start.editableDisplayName);
}

// No handler is set here, so the button opens the real panel and the whole path from click to
// prepared photo is run.
TEST_F(ProfileDialogTest, ChoosePhotoTakesAFileFromTheRealPanel) {
    ProfilePhotoDialog* dialog = open(account("pro-4", "photographer"), accountOf("pro-4"));
    ASSERT_TRUE(dialog);
    auto* choose = child<QPushButton>(dialog, "choosePhotoButton");
    const QString photo = writeFile(dir, "me.jpg", jpegOf(rgbImage(640, 480, [](int, int) {
                                                      return std::array<std::uint8_t, 3>{90, 120, 200};
                                                  })));

    // A cancelled choice leaves the dialog usable, as it was.
    ASSERT_TRUE(clickWhenLaidOut(choose));
    ASSERT_TRUE(cancelFilePanel(waitForFilePanel()));
    // A cancel has to clear the busy state, or the dialog's buttons would stay blocked.
    ASSERT_TRUE(waitUntil([&] { return !dialog->state().busy; }));
    EXPECT_TRUE(choose->isEnabled());
    EXPECT_TRUE(child<QPushButton>(dialog, "profileCancelButton")->isEnabled());
    // Nothing was chosen and the name is unchanged, so there is still nothing to save.
    EXPECT_FALSE(child<QPushButton>(dialog, "saveProfileButton")->isEnabled());

    // The same button must work again after the cancel, this time with a file chosen.
    ASSERT_TRUE(clickWhenLaidOut(choose));
    ASSERT_TRUE(chooseInFilePanel(waitForFilePanel(), {photo}));
    ASSERT_TRUE(waitUntil([&] { return !dialog->state().busy && dialog->state().newPhoto; }, std::chrono::seconds(20)));
    // A new photo alone is enough of a change to enable Save.
    EXPECT_TRUE(child<QPushButton>(dialog, "saveProfileButton")->isEnabled());
}

}  // namespace
