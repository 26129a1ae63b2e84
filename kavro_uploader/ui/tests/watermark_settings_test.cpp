// The watermark editor: its geometry, its checks before sending, dragging
// and resizing in the preview, clamped values at the stand-in, logos.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include "kavro_common/coro.h"
#include "kavro_uploader/tests/workspace_fixture.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/settings/settings_images.h"
#include "kavro_uploader/ui/settings/watermark_geometry.h"
#include "kavro_uploader/ui/settings/watermark_preview.h"
#include "kavro_uploader/ui/settings/watermark_settings_screen.h"
#include "kavro_uploader/ui/tests/service_failures.h"
#include "kavro_uploader/ui/tests/settings_test_support.h"
#include "testsupport/file_panel.h"

using namespace kavro;
using namespace kavro::ui;
using namespace kavro::test;

namespace {

TEST(WatermarkGeometry, MarkSizeAndPlacementStayInsideThePreview) {
    // The offered width of 900 is cut to 560 and the height follows at 4 to 3, about 746.7.
    const QSizeF area = watermarkPreviewSize(900);
    EXPECT_EQ(area, QSizeF(560, 560 * 4.0 / 3.0));
    // The scale is a share of the preview's width: 0.6 × 560 = 336, and a text mark is 0.28 of
    // that high, 94.08. Position 1 puts the mark's far edge, not its centre, on the preview's
    // edge.
    auto g = watermarkMarkGeometry(area, WatermarkContentKind::text, 0.6, 1, 1);
    EXPECT_DOUBLE_EQ(g.mark.width(), 336);
    EXPECT_NEAR(g.mark.height(), 94.08, 1e-9);
    EXPECT_DOUBLE_EQ(g.mark.right(), area.width());
    EXPECT_DOUBLE_EQ(g.mark.bottom(), area.height());
    // The handle is a 22 pixel square that reaches 8 pixels past the mark's lower right corner, so
    // its own top left lies 14 pixels inside that corner.
    EXPECT_EQ(g.handle, QRectF(g.mark.right() + 8 - 22, g.mark.bottom() + 8 - 22, 22, 22));
    // A logo's box is 0.65 of its width high: 0.22 × 560 = 123.2 wide gives 80.08. Position 0 puts
    // it in the top left corner.
    g = watermarkMarkGeometry(area, WatermarkContentKind::logo, 0.22, 0, 0);
    EXPECT_EQ(g.mark.topLeft(), QPointF(0, 0));
    EXPECT_NEAR(g.mark.height(), 0.65 * 0.22 * 560, 1e-9);

    // 0.125 is the half case: 12.5 is rounded up to 13.
    const std::pair<double, const char*> percents[] = {{0.72, "72%"}, {0.125, "13%"}, {0.08, "8%"}, {1.0, "100%"}};
    for (const auto& [value, text] : percents) EXPECT_EQ(WatermarkSettingsScreen::percentText(value), text);
    // NaN is included because it compares false with everything: a plain clamp would hand it back,
    // and it would fail these comparisons.
    for (double wild : {-3.0, 7.0, std::nan("")}) {
        EXPECT_GE(clampWatermarkScale(wild), 0.08);
        EXPECT_LE(clampWatermarkScale(wild), 0.6);
        EXPECT_GE(clampWatermarkOpacity(wild), 0.1);
        EXPECT_LE(clampWatermarkPosition(wild), 1.0);
    }
    // A very thin logo still has a pixel of height when fitted.
    EXPECT_EQ(fitWithin(QSize(4000, 2), QSize(84, 50)), QSize(84, 1));
    // Scaling 4000 down to 50 would leave a width of 0.025, which is raised to 1, as the height is
    // in the line before.
    EXPECT_EQ(fitWithin(QSize(2, 4000), QSize(84, 50)), QSize(1, 50));
}

// Runs the editor in a navigator host as a detached coroutine that stores its outcome in result.
// Since that coroutine writes into the fixture, it has to end before the fixture does.
class WatermarkEditorTest : public WorkspaceOperations {
protected:
    // Points the configuration at the application's contents in the build directory and makes it
    // current before a test opens a screen.
    WatermarkEditorTest() {
        config.contentsDir = QStringLiteral(KAVRO_BUILD_DIR) + QStringLiteral("/Kavro Haven/Contents");
        KavroConfig::setCurrent(config);
    }
    // An editor still open is closed and its coroutine awaited, because it holds a pointer to
    // result. The panel handler is process-wide and would otherwise reach the next test.
    ~WatermarkEditorTest() override {
        if (opened) host.closeAndWaitFor([this] { return result.has_value(); });
        setOpenPanelHandler({});
    }

    // Returns the screen once the navigator has one on top, or null if that is something else,
    // hence the ASSERT after the call. A test that opens a second editor must reset result first,
    // or the old outcome would end the next wait at once.
    WatermarkSettingsScreen* open(UploaderWatermarkSettings settings) {
        opened = true;
        backend = account("pro", "photographer");
        // The lambda has no captures because it is gone when open() returns, while the coroutine
        // goes on; its parameters live in the coroutine's own frame.
        auto run = [](QWidget* from, std::shared_ptr<CreatorBackend> b, UploaderWatermarkSettings s,
                      std::optional<bool>* out) -> QCoro::Task<void> {
            *out = co_await openWatermarkSettings(from, std::move(b), std::move(s));
        };
        startDetached(run(host.first, backend, std::move(settings), &result), QStringLiteral("test"));
        waitUntil([this] { return host.navigator.top() != nullptr; });
        return qobject_cast<WatermarkSettingsScreen*>(host.navigator.top());
    }

    // Finds hidden children too, so tests can ask for isVisible() themselves; a name that doesn't
    // exist gives null.
    template <typename T = QPushButton>
    T* child(QWidget* page, const char* name) {
        return page->findChild<T*>(QString::fromLatin1(name));
    }

    // A hidden label may still hold an old sentence, so its text counts only while it is visible.
    QString errorText(QWidget* page) {
        auto* error = child<QLabel>(page, "watermarkError");
        return error->isVisible() ? error->text() : QString();
    }

    // The move is built by hand so that it reports the left button as held, which is how a widget
    // tells dragging from hovering. It may also end far outside the widget, which the tests use to
    // push against the limits.
    void drag(QWidget* widget, QPointF from, QPointF to) {
        QTest::mousePress(widget, Qt::LeftButton, {}, from.toPoint());
        QMouseEvent move(QEvent::MouseMove, to, widget->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &move);
        QTest::mouseRelease(widget, Qt::LeftButton, {}, to.toPoint());
    }

    NavigatorHost host{1280, 1000};
    std::shared_ptr<CreatorBackend> backend;
    // Empty while the editor is open, false after leaving without saving, true after a save.
    std::optional<bool> result;
    bool opened = false;
    QTemporaryDir dir;
};

TEST_F(WatermarkEditorTest, ChecksBeforeSendingThenSavesTheDraggedTextMarkWithinRange) {
    UploaderWatermarkSettings start;  // both targets off, logo kind, no logo
    WatermarkSettingsScreen* page = open(start);
    ASSERT_TRUE(page);
    auto* include = child<QCheckBox>(page, "includeWatermarkSwitch");
    EXPECT_FALSE(include->isChecked());
    // The choice of targets stays hidden as long as the watermark as a whole is off.
    EXPECT_FALSE(child<QCheckBox>(page, "rawEnabledCheck")->isVisible());
    EXPECT_EQ(child<QLabel>(page, "opacityValue")->text(), "72%");

    include->click();
    EXPECT_TRUE(child<QCheckBox>(page, "rawEnabledCheck")->isVisible());
    // Switching the watermark on doesn't pick a target by itself, which is why the first save
    // below is refused.
    EXPECT_FALSE(child<QCheckBox>(page, "rawEnabledCheck")->isChecked());
    // The checks are met one after another: first a target, then the logo for a logo mark or the
    // text for a text mark. Each refusal is put right before the next save.
    child(page, "watermarkSaveButton")->click();
    EXPECT_EQ(errorText(page), "Choose RAW photos, Signature Edits, or both.");
    child<QCheckBox>(page, "rawEnabledCheck")->click();
    EXPECT_EQ(errorText(page), "") << "a check box clears the error";
    child(page, "watermarkSaveButton")->click();
    EXPECT_EQ(errorText(page), "Choose a logo before enabling logo watermarking.");
    child(page, "kindTextButton")->click();
    EXPECT_EQ(errorText(page), "") << "the logo's check no longer applies to a text mark";
    child(page, "watermarkSaveButton")->click();
    EXPECT_EQ(errorText(page), "Enter the watermark text first.");
    // None of the three refused saves reached the service.
    EXPECT_TRUE(sent("saveCreatorWatermarkSettings").empty());

    QTest::keyClicks(child<QLineEdit>(page, "watermarkTextField"), "Studio Nine");
    EXPECT_EQ(errorText(page), "") << "typing the text takes its error away";
    EXPECT_EQ(page->preview()->model().text, "Studio Nine");
    WatermarkPreview* preview = page->preview();
    // The drags below are worked out from the preview's size, so it must have been laid out first.
    ASSERT_GT(preview->width(), 100);
    // Worked out afresh for each use, since every drag changes the scale or the position and so
    // moves the mark and its handle.
    auto geometry = [&] {
        return watermarkMarkGeometry(QSizeF(preview->size()), WatermarkContentKind::text, page->state()._scale,
                                     page->state()._positionX, page->state()._positionY);
    };
    // Drag the mark far past the lower right corner: it stops at the edge.
    drag(preview, geometry().mark.center(), geometry().mark.center() + QPointF(2000, 2000));
    EXPECT_EQ(page->state()._positionX, 1.0);
    EXPECT_EQ(page->state()._positionY, 1.0);
    // The handle to the far left stops at the smallest size, then grows.
    drag(preview, geometry().handle.center(), geometry().handle.center() - QPointF(3000, 0));
    EXPECT_DOUBLE_EQ(page->state()._scale, 0.08);
    // The mark's size is a share of the preview's width, so pulling by a tenth of that width adds
    // 0.1: from 0.08 to 0.18, shown as 18%.
    drag(preview, geometry().handle.center(), geometry().handle.center() + QPointF(preview->width() * 0.1, 0));
    EXPECT_NEAR(page->state()._scale, 0.18, 1e-9);
    EXPECT_EQ(child<QLabel>(page, "sizeValue")->text(), "18%");

    child(page, "watermarkSaveButton")->click();
    ASSERT_TRUE(waitUntil([this] { return result.has_value(); }));
    EXPECT_EQ(result, true);
    const auto requests = sent("saveCreatorWatermarkSettings");
    // Exactly one request, so the refused attempts weren't kept and sent later.
    ASSERT_EQ(requests.size(), 1u);
    const Json& r = requests[0];
    EXPECT_EQ(r["kind"], "text");
    EXPECT_EQ(r["text"], "Studio Nine");
    EXPECT_EQ(r["rawEnabled"], true);
    EXPECT_EQ(r["signatureEnabled"], false);
    EXPECT_EQ(r["positionX"], 1.0);
    EXPECT_EQ(r["positionY"], 1.0);
    EXPECT_NEAR(r["scale"].get<double>(), 0.18, 1e-9);
    EXPECT_NEAR(r["opacity"].get<double>(), 0.72, 1e-9);
    // A text mark is sent without any picture data.
    EXPECT_FALSE(r.contains("logoBase64"));
}

TEST_F(WatermarkEditorTest, LeavingWithoutSavingSendsNothingAndABlankTextIsFineWhenOff) {
    UploaderWatermarkSettings start;
    start.kind = WatermarkContentKind::text;
    WatermarkSettingsScreen* page = open(start);
    ASSERT_TRUE(page);
    // Makes a real change first, so that leaving afterwards has something to throw away.
    child(page, "positionCentre")->click();
    EXPECT_EQ(page->state()._positionX, 0.5);
    child(page, "watermarkBackButton")->click();
    ASSERT_TRUE(waitUntil([this] { return result.has_value(); }));
    EXPECT_EQ(result, false);
    EXPECT_TRUE(sent("saveCreatorWatermarkSettings").empty());

    // Emptied so that the wait after the second save can't be satisfied by the outcome of the
    // first editor.
    result.reset();
    page = open(start);
    // Both targets are off in these settings, so the blank text isn't held against the save and
    // goes out as an empty string.
    child(page, "watermarkSaveButton")->click();
    ASSERT_TRUE(waitUntil([this] { return result.has_value(); }));
    EXPECT_EQ(result, true);
    EXPECT_EQ(sent("saveCreatorWatermarkSettings").back()["text"], "");
}

TEST_F(WatermarkEditorTest, AReplacedStoredLogoIsSentAndEvenAThinLogoShowsInThePreview) {
    UploaderWatermarkSettings start;
    start.rawEnabled = true;
    start.logoUrl = QStringLiteral("https://not-approved.example/logo.png");
    WatermarkSettingsScreen* page = open(start);
    ASSERT_TRUE(page);
    // A stored address alone makes the editor treat the logo as present, whether or not its
    // picture can be shown.
    EXPECT_EQ(child(page, "chooseLogoButton")->text(), "Replace logo");
    child(page, "removeLogoButton")->click();
    EXPECT_EQ(child(page, "chooseLogoButton")->text(), "Choose logo");
    EXPECT_FALSE(page->preview()->model().logo) << "the preview shows YOUR LOGO";
    child(page, "watermarkSaveButton")->click();
    // The removed logo no longer counts, so saving is refused just as if there had never been one.
    EXPECT_EQ(errorText(page), "Choose a logo before enabling logo watermarking.");

    const QString thin = writeFile(dir, "thin.png", pngOf(rgbImage(4000, 2, [](int, int) {
                                                          return std::array<std::uint8_t, 3>{0, 255, 0};
                                                      })));
    setOpenPanelHandler([thin](QWidget*, OpenPanelRequest request) -> QCoro::Task<QStringList> {
        // EXPECT is used because an ASSERT contains a plain return, which a coroutine doesn't
        // allow.
        EXPECT_EQ(request.extensions, QStringList({"png", "webp", "jpg", "jpeg"}));
        co_return QStringList{thin};
    });
    // Switched to text beforehand, so that finding the logo kind afterwards can only come from
    // choosing a file.
    child(page, "kindTextButton")->click();
    startDetached(page->_chooseLogo(), QStringLiteral("choose"));
    ASSERT_TRUE(waitUntil([&] { return page->preview()->model().logo.has_value(); }));
    EXPECT_EQ(page->state()._kind, WatermarkContentKind::logo) << "choosing a logo switches the style";
    EXPECT_EQ(errorText(page), "") << "a chosen logo clears the error";

    // The 4000 × 2 logo fits the mark at under a pixel high, yet shows.
    WatermarkPreview* preview = page->preview();
    // Without the background picture, green in the preview can only come from the logo.
    preview->setBackground(QImage());
    const QImage shot = preview->grab().toImage();
    const auto g = watermarkMarkGeometry(QSizeF(preview->size()), WatermarkContentKind::logo, page->state()._scale,
                                         page->state()._positionX, page->state()._positionY);
    int greenPixels = 0;
    // The inset of 5 and 6 pixels keeps the edge of the mark's box out of the count.
    for (int y = int(g.mark.top()) + 5; y < int(g.mark.bottom()) - 5; ++y)
        for (int x = int(g.mark.left()) + 6; x < int(g.mark.right()) - 6; ++x) {
            // The geometry is in logical pixels but the grabbed picture is in device pixels, so
            // both coordinates are multiplied by the ratio; at a ratio of 2 the point (10, 20) is
            // read at (20, 40).
            const QRgb c = shot.pixel(int(x * shot.devicePixelRatio()), int(y * shot.devicePixelRatio()));
            // The mark is drawn partly transparent, so the test asks for clearly more green than
            // red and not for the logo's exact colour.
            if (qGreen(c) > qRed(c) + 60) ++greenPixels;
        }
    // A single row of the logo crosses almost the whole mark, so half the width is passed by one
    // visible line and missed if the logo vanishes.
    EXPECT_GT(greenPixels, int(g.mark.width() / 2));

    child(page, "watermarkSaveButton")->click();
    ASSERT_TRUE(waitUntil([this] { return result.has_value(); }));
    const Json r = sent("saveCreatorWatermarkSettings").back();
    // The logo was removed earlier in this editor, but the new choice takes that back: the request
    // carries a picture and no order to remove one.
    EXPECT_EQ(r["removeLogo"], false);
    EXPECT_EQ(r["kind"], "logo");
    EXPECT_TRUE(r.contains("logoBase64"));
}

TEST_F(WatermarkEditorTest, AFailedSaveShowsTheSentenceAloneAndKeepsTheEdits) {
    UploaderWatermarkSettings start;
    start.rawEnabled = true;  // a logo mark for RAW photos, no logo yet
    WatermarkSettingsScreen* page = open(start);
    ASSERT_TRUE(page);
    const QByteArray png = pngOf(rgbImage(40, 20, [](int, int) { return std::array<std::uint8_t, 3>{0, 200, 0}; }));
    const QString goodLogo = writeFile(dir, "mark.png", png);
    // One way for a save to fail, with the sentence the editor must then show. The two functions
    // run in the loop below, one before choosing and one between choosing and saving.
    struct Case {
        std::string name;
        std::function<QString()> logo;  // the file the open panel gives
        std::function<void()> before;   // after choosing, before saving
        std::string shown;
    };
    // The first file has a picture's name but plain text inside, so it passes the choice and is
    // refused by its content at the save. The second is a good picture when chosen and gone when
    // it is read.
    std::vector<Case> cases{
        {"a text file chosen as the logo", [&] { return writeFile(dir, "notes.png", QByteArray("Studio notes, not a picture.\n")); },
         [] {}, "Choose a valid PNG, WebP, or JPEG logo."},
        {"a logo that was deleted before saving", [&] { return writeFile(dir, "gone.png", png); },
         [&] { QFile::remove(dir.filePath("gone.png")); }, "Cannot open file"},
    };
    for (const ServiceFailure& failure : serviceFailures())
        cases.push_back({failure.body, [&] { return goodLogo; },
                         [&] {
                             // The fault is set for each case just before its save, so every
                             // failure meets the request it was meant for.
                             standin.control("faults", {{"method", "POST"},
                                                        {"path", "/functions/saveCreatorWatermarkSettings"},
                                                        {"status", failure.httpStatus},
                                                        {"body", failure.body}});
                         },
                         failure.shown});
    // All cases run in the same open editor, so each also shows that the failure before it left
    // the editor usable.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString logo = c.logo();
        setOpenPanelHandler([logo](QWidget*, OpenPanelRequest) -> QCoro::Task<QStringList> { co_return QStringList{logo}; });
        startDetached(page->_chooseLogo(), QStringLiteral("choose"));
        ASSERT_TRUE(waitUntil([&] { return page->state().newLogo == logo; }));
        c.before();
        child(page, "watermarkSaveButton")->click();
        // Waits for both signs, since the button and the state may be judged only after the save
        // has ended and its error is visible.
        ASSERT_TRUE(waitUntil([&] { return !page->state().saving && !errorText(page).isEmpty(); }));
        // The whole text is compared, so a status code or the raw answer added to the sentence
        // would fail.
        EXPECT_EQ(errorText(page).toStdString(), c.shown);
        EXPECT_TRUE(child(page, "watermarkSaveButton")->isEnabled());
        EXPECT_EQ(page->state().newLogo, logo) << "the chosen logo stays for another try";
        // The editor hasn't reported an outcome, so it is still open with the edits in it.
        EXPECT_FALSE(result.has_value());
    }
}

// No handler is set here, so the button goes through the actual file panel, unlike the tests that
// supply the chosen path themselves.
TEST_F(WatermarkEditorTest, ChooseLogoTakesAFileFromTheRealPanel) {
    UploaderWatermarkSettings settings;
    settings.kind = WatermarkContentKind::logo;
    WatermarkSettingsScreen* page = open(settings);
    ASSERT_TRUE(page);
    const QString logo = writeFile(dir, "mark.png", pngOf(rgbImage(120, 60, [](int, int) {
                                                         return std::array<std::uint8_t, 3>{0, 200, 0};
                                                     })));
    QPushButton* choose = child(page, "chooseLogoButton");
    ASSERT_EQ(choose->text(), "Choose logo");

    // Cancelled: nothing changes, and the button works again.
    ASSERT_TRUE(clickWhenLaidOut(choose));
    ASSERT_TRUE(cancelFilePanel(waitForFilePanel()));
    // The first panel must be gone before the next click, or the second wait could find the
    // cancelled one.
    EXPECT_TRUE(waitUntil([] { return !filePanelShown(); }));
    EXPECT_EQ(choose->text(), "Choose logo");
    EXPECT_FALSE(page->state().newLogo);

    ASSERT_TRUE(clickWhenLaidOut(choose));
    ASSERT_TRUE(chooseInFilePanel(waitForFilePanel(), {logo}));
    // The file is read after the panel closes, so the preview's logo is awaited before the state
    // and the button's text are compared.
    ASSERT_TRUE(waitUntil([&] { return page->preview()->model().logo.has_value(); }));
    EXPECT_EQ(page->state().newLogo, logo);
    EXPECT_EQ(choose->text(), "Replace logo");
}

}  // namespace
