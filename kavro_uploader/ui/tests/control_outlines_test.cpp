// Every kind of control stands out from what it is drawn on: its outline
// (or, where it has none, its fill) at 3:1 or more against its background,
// as accessibility guidance asks of controls, measured in the real screens
// the way the date picker's text is measured.
#include <QCheckBox>
#include <QSlider>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>

#include "contrast.h"
#include "kavro_uploader/ui/collections/raw_sharing_dialogs.h"
#include "kavro_uploader/ui/sharing/connection_list.h"
#include "kavro_uploader/ui/sharing/connections_screen.h"
#include "workspace_fixture.h"

using namespace kavro;
using namespace kavro::ui;

namespace {

constexpr int kAround = 4;  // pixels of the background on every side

class ControlOutlinesTest : public kavro::test::WorkspaceFixture {
protected:
    // The contrast of `w`'s outline, or of its `part` (in its own
    // coordinates) where the control is only part of the widget.
    double outlineOf(QWidget* w, QRect part = {}) {
        if (part.isNull()) part = w->rect();
        const QRect inWindow(w->mapTo(app.get(), part.topLeft()), part.size());
        const QImage picture =
            app->grab(inWindow.adjusted(-kAround, -kAround, kAround, kAround)).toImage().convertToFormat(QImage::Format_RGB32);
        return kavro::test::outlineContrast(picture, QRect(QPoint(kAround, kAround), part.size() * picture.devicePixelRatio()));
    }
    static QRect indicatorOf(QCheckBox* box) {
        QStyleOptionButton option;
        option.initFrom(box);
        return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    }
    static QRect grooveOf(QSlider* slider) {
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = slider->sliderPosition();
        return slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
    }
    // The shown control of that name once it lies inside the window. A page
    // just shown may still be laid out for another width, or rebuilt, so the
    // control is looked up again until it settles, and measured at once.
    QWidget* shownInWindow(const QString& name) {
        QWidget* found = nullptr;
        waitUntil([&] {
            found = nullptr;
            for (QWidget* w : app->findChildren<QWidget*>(name))
                if (w->isVisibleTo(app.get()) && app->rect().contains(QRect(w->mapTo(app.get(), QPoint(0, 0)), w->size())))
                    found = w;
            return found != nullptr;
        });
        EXPECT_NE(found, nullptr) << name.toStdString() << " never lay inside the window";
        return found;
    }
    // Expects every control named in `names` to stand out at 3:1.
    void expectOutlines(const std::vector<QString>& names) {
        for (const QString& name : names) {
            QWidget* w = shownInWindow(name);
            if (!w) continue;
            QRect part;
            if (auto* box = qobject_cast<QCheckBox*>(w)) part = indicatorOf(box);
            // A slider at its minimum: the far half of its track, which
            // nothing fills.
            if (auto* slider = qobject_cast<QSlider*>(w)) {
                EXPECT_EQ(slider->value(), slider->minimum());
                const QRect groove = grooveOf(slider);
                part = groove.adjusted(groove.width() / 2, 0, 0, 0);
            }
            EXPECT_GE(outlineOf(w, part), 3.0) << name.toStdString();
        }
    }
};

}  // namespace

TEST_F(ControlOutlinesTest, EveryKindOfControlStandsOutFromItsBackground) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);

    // Cards that are buttons, on the page.
    screen->showHome();
    expectOutlines({QStringLiteral("collectionsCard"), QStringLiteral("recipientPoolCard"),
                    QStringLiteral("watermarkCard"), QStringLiteral("instagramCard")});

    // The collection: outlined buttons on its card, category cards on the
    // tinted panel, the RAW sharing switch while off.
    screen->showProjects();
    waitFor(QStringLiteral("collectionHeader"));
    ASSERT_FALSE(waitFor<ToggleSwitch>(QStringLiteral("rawSharingSwitch"))->isChecked());
    expectOutlines({QStringLiteral("editCollectionButton"), QStringLiteral("uploadCategoryCard-facebook"),
                    QStringLiteral("uploadCategoryCard-fullQuality"), QStringLiteral("rawSharingSwitch")});

    // A dialog's fields on its card.
    click(QStringLiteral("editCollectionButton"));
    expectOutlines({QStringLiteral("projectNameField"), QStringLiteral("projectRecipientChoice"),
                    QStringLiteral("projectShootDateButton")});
    app->navigator()->popToFirst();
    ASSERT_TRUE(waitUntil([&] { return app->navigator()->depth() == 0 && !screen->state()._savingProject; }));

    // The watermark editor: its check boxes unchecked and checked, sliders,
    // presets and style choice on the controls card.
    screen->showHome();
    click(QStringLiteral("watermarkCard"));
    auto* include = waitFor<QCheckBox>(QStringLiteral("includeWatermarkSwitch"));
    ASSERT_NE(include, nullptr);
    if (!include->isChecked()) include->click();
    auto* signature = waitFor<QCheckBox>(QStringLiteral("signatureEnabledCheck"));
    auto* raw = waitFor<QCheckBox>(QStringLiteral("rawEnabledCheck"));
    ASSERT_TRUE(signature && raw);
    if (signature->isChecked()) signature->click();
    if (!raw->isChecked()) raw->click();
    auto* size = waitFor<QSlider>(QStringLiteral("sizeSlider"));
    ASSERT_NE(size, nullptr);
    size->setValue(size->minimum());
    expectOutlines({QStringLiteral("signatureEnabledCheck"), QStringLiteral("rawEnabledCheck"),
                    QStringLiteral("includeWatermarkSwitch"), QStringLiteral("sizeSlider"),
                    QStringLiteral("positionTopLeft"), QStringLiteral("kindTextButton")});
    app->navigator()->popToFirst();
    ASSERT_TRUE(waitUntil([&] { return app->navigator()->depth() == 0; }));

    // The block dialog's outlined choices, over the recipient pool.
    click(QStringLiteral("recipientPoolCard"));
    auto* pool = waitFor<ConnectionsScreen>(QStringLiteral("connectionsScreen"));
    ASSERT_NE(pool, nullptr);
    ConnectionListView* list = pool->list();
    ASSERT_TRUE(waitUntil([list] { return list->model()->rowCount() > 0 && !list->isBusy(); }));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->buttonRect(0, ConnectionDelegate::Button::Change).center());
    expectOutlines({QStringLiteral("blockWithoutSavingButton")});
}

TEST_F(ControlOutlinesTest, TheProfileChoiceCardsStandOutFromTheirCard) {
    app = std::make_unique<KavroUploaderApp>(identity.get(), timings);
    app->resize(1200, 900);
    app->show();
    waitFor(QStringLiteral("qrCode"));
    standin.control("desktop/approve", {{"uid", "first-timer"}});
    expectOutlines({QStringLiteral("professionalCard"), QStringLiteral("recipientCard")});
}
