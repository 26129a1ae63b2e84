/*
 * Lets the user edit the delivery watermark and save it through the backend. Controls, preview
 * drags and the logo picker write into state_ and call render(), which pushes state_ back into the
 * widgets and the preview; settings_ stays as it was handed in and supplies the stored logo. Logo
 * images load in detached coroutines and reach the preview through refreshPreview(), with
 * logoLoads_ rejecting outdated results. _save() validates, sends and then either finishes the
 * page with true or shows the error. openWatermarkSettings() pushes the page and awaits that
 * result.
 */
#include "kavro_uploader/ui/settings/watermark_settings_screen.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

#include "kavro_common/config.h"
#include "kavro_uploader/ui/keyboard/key_regions.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/settings/settings_icons.h"
#include "kavro_uploader/ui/settings/settings_images.h"
#include "kavro_uploader/ui/settings/settings_page_parts.h"
#include "kavro_uploader/ui/settings/watermark_geometry.h"
#include "kavro_uploader/ui/settings/watermark_preview.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {
namespace {

constexpr int kSliderSteps = 1000;
constexpr int kMaxTextLength = 80;
constexpr int kSideBySideWidth = 940;
constexpr int kBodyPadding = 24;

// These texts also serve as identities: handlers compare state_.error with kNoLogo and kNoText to
// decide whether a message has been answered, so a refusal must use the constant itself and not a
// reworded copy.
const QString kNoTargets = QStringLiteral("Choose RAW photos, Signature Edits, or both.");
const QString kNoLogo = QStringLiteral("Choose a logo before enabling logo watermarking.");
const QString kNoText = QStringLiteral("Enter the watermark text first.");
const QSize kLogoBound(1200, 1200);

// x and y are in the same units as state_._positionX and _positionY, where 0.5 is the middle, and
// pass through setPosition() like a drag does.
struct Preset {
    const char* label;
    const char* objectName;
    double x;
    double y;
};
constexpr Preset kPresets[] = {{"Top left", "positionTopLeft", 0.16, 0.12},
                               {"Top right", "positionTopRight", 0.84, 0.12},
                               {"Centre", "positionCentre", 0.5, 0.5},
                               {"Bottom left", "positionBottomLeft", 0.16, 0.88},
                               {"Bottom right", "positionBottomRight", 0.84, 0.88}};

// Maps a value onto 0 to kSliderSteps, clamping first so that out-of-range input lands on an end.
// With a range of 0.1 to 0.6, 0.35 becomes 500. high must be greater than low, as their difference
// is the divisor.
int toSlider(double value, double low, double high) {
    return int(std::lround((std::clamp(value, low, high) - low) / (high - low) * kSliderSteps));
}
// The inverse of toSlider(): 500 in a range of 0.1 to 0.6 gives 0.35. The product is already a
// double when it is divided, so no fraction is lost to integer division.
double fromSlider(int position, double low, double high) { return low + (high - low) * position / kSliderSteps; }

QString modelPhotoPath() {
    return appContentsDir() + QStringLiteral("/Resources/assets/watermark_preview_model.jpg");
}

QCoro::Task<void> loadModelPhoto(QPointer<WatermarkPreview> preview) {
    const std::optional<QImage> photo = co_await loadLocalImage(modelPhotoPath(), QSize(1200, 1600));
    // The page may be gone by the time the file is read, hence the guarded pointer. A background
    // set in the meantime is kept, and a failed load leaves the plain fill in place.
    if (preview && photo && !preview->hasBackground()) preview->setBackground(*photo);
}

// Loads a logo for the preview; only the newest load is kept.
QCoro::Task<void> loadLogo(QPointer<WatermarkSettingsScreen> screen, std::optional<QString> file,
                           std::optional<QString> address,
                           std::function<void(std::optional<QImage>)> done) {
    // A file wins over an address. The image stays empty when loading yields nothing, and done()
    // is still called then, so the caller's slot is cleared instead of keeping an older picture.
    std::optional<QImage> image;
    if (file) image = co_await loadLocalImage(*file, kLogoBound);
    else if (address) image = co_await loadRemoteImage(*address, kLogoBound);
    if (screen) done(std::move(image));
}

}  // namespace

WatermarkSettingsScreen::WatermarkSettingsScreen(std::shared_ptr<CreatorBackend> backend,
                                                 UploaderWatermarkSettings settings, QWidget* parent)
    : Route(Kind::Page, parent), backend_(std::move(backend)), settings_(std::move(settings)) {
    setObjectName(QStringLiteral("watermarkScreen"));
    // The settings hold no separate on/off value: the switch starts on if either target was on.
    // _save() does the reverse and sends both targets as false when it is off.
    state_._includeWatermark = settings_.rawEnabled || settings_.signatureEnabled;
    state_._rawEnabled = settings_.rawEnabled;
    state_._signatureEnabled = settings_.signatureEnabled;
    state_._kind = settings_.kind;
    // Stored numbers are clamped on the way in, so the sliders and the preview start from values
    // within their limits.
    state_._opacity = clampWatermarkOpacity(settings_.opacity);
    state_._scale = clampWatermarkScale(settings_.scale);
    state_._positionX = clampWatermarkPosition(settings_.positionX);
    state_._positionY = clampWatermarkPosition(settings_.positionY);
    state_._text = settings_.text;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const SettingsPageBar bar = makeSettingsPageBar(this, QStringLiteral("Delivery watermark"), QStringLiteral("watermark"));
    save_ = bar.save;
    saveSpinner_ = bar.spinner;
    connect(save_, &QPushButton::clicked, this, [this] { startDetached(_save(), QStringLiteral("save watermark")); });
    layout->addWidget(bar.bar);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("watermarkScroll"));
    markKeyRegion(scroll);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget;
    auto* centring = new QHBoxLayout(holder);
    centring->setContentsMargins(kBodyPadding, 8, kBodyPadding, kBodyPadding);
    auto* body = new QWidget(holder);
    body->setMaximumWidth(1240);
    // The direction is only a starting value; resizeEvent() picks it from the width. The stretch
    // factors 5 and 6 below are what its 6 / 11 share for the preview card relies on.
    columns_ = new QBoxLayout(QBoxLayout::TopToBottom, body);
    columns_->setContentsMargins(0, 0, 0, 0);
    columns_->setSpacing(20);
    columns_->addWidget(buildControls(), 5, Qt::AlignTop);
    columns_->addWidget(buildPreviewCard(), 6, Qt::AlignTop);
    centring->addWidget(body, 1, Qt::AlignHCenter);
    scroll->setWidget(holder);
    layout->addWidget(scroll, 1);

    // These calls come last because they need finished widgets: the photo and logo loads end in
    // preview_, and render() touches nearly every control built above.
    startDetached(loadModelPhoto(QPointer<WatermarkPreview>(preview_)), QStringLiteral("watermark model photo"));
    loadLogoImage();
    render();
}

QWidget* WatermarkSettingsScreen::buildControls() {
    QFrame* card = nullptr;
    QVBoxLayout* c = makeSettingsCard(this, QStringLiteral("watermarkControls"), &card);
    c->addWidget(makeLabel(QStringLiteral("Watermark style"), QStringLiteral("watermarkStyleHeading"),
                           QStringLiteral("heading"), card));
    auto* kinds = new QHBoxLayout;
    kindLogo_ = makeTextButton(QStringLiteral("Logo"), QStringLiteral("kindLogoButton"), card);
    kindText_ = makeTextButton(QStringLiteral("Text"), QStringLiteral("kindTextButton"), card);
    kindLogo_->setIcon(settingsIcon(SettingsGlyph::Image, theme::scheme().primary));
    kindText_->setIcon(settingsIcon(SettingsGlyph::Letter, theme::scheme().primary));
    // A button group is exclusive by default, so checking one style unchecks the other.
    auto* group = new QButtonGroup(card);
    for (QPushButton* b : {kindLogo_, kindText_}) {
        b->setCheckable(true);
        b->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 14px; } "
                                        "QPushButton:checked { background-color: rgba(200, 245, 106, 46); }")
                             .arg(theme::scheme().outline.name()));
        group->addButton(b);
        kinds->addWidget(b, 1);
    }
    const auto chooseKind = [this](WatermarkContentKind kind) {
        // A check of the other style's content no longer applies.
        if (kind != state_._kind && (state_.error == kNoLogo || state_.error == kNoText)) state_.error.reset();
        state_._kind = kind;
        render();
    };
    // clicked comes only from the user, not from setChecked(), so these two handlers need no
    // rendering_ check, unlike the toggled and valueChanged handlers further down.
    connect(kindLogo_, &QPushButton::clicked, this, [chooseKind] { chooseKind(WatermarkContentKind::logo); });
    connect(kindText_, &QPushButton::clicked, this, [chooseKind] { chooseKind(WatermarkContentKind::text); });
    c->addLayout(kinds);

    logoControls_ = new QWidget(card);
    auto* logoLayout = new QVBoxLayout(logoControls_);
    logoLayout->setContentsMargins(0, 0, 0, 0);
    auto* logoButtons = new QHBoxLayout;
    chooseLogo_ = makeTextButton(QStringLiteral("Choose logo"), QStringLiteral("chooseLogoButton"), logoControls_);
    chooseLogo_->setIcon(settingsIcon(SettingsGlyph::Upload, theme::scheme().primary));
    chooseLogo_->setStyleSheet(QStringLiteral("border: 1px solid %1; border-radius: 18px;").arg(theme::scheme().outline.name()));
    connect(chooseLogo_, &QPushButton::clicked, this,
            [this] { startDetached(_chooseLogo(), QStringLiteral("choose watermark logo")); });
    logoButtons->addWidget(chooseLogo_);
    removeLogo_ = new QPushButton(logoControls_);
    removeLogo_->setObjectName(QStringLiteral("removeLogoButton"));
    removeLogo_->setIcon(settingsIcon(SettingsGlyph::Bin, theme::scheme().onSurface));
    removeLogo_->setToolTip(QStringLiteral("Remove logo"));
    removeLogo_->setAccessibleName(QStringLiteral("Remove logo"));
    removeLogo_->setFixedSize(40, 40);
    // Drops a freshly picked logo and marks the stored one as removed, so _hasLogo() turns false
    // in both cases. storedLogoImage_ may stay loaded, as refreshPreview() skips it while
    // logoRemoved is set. The backend hears of the removal only on saving.
    connect(removeLogo_, &QPushButton::clicked, this, [this] {
        state_.newLogo.reset();
        newLogoImage_.reset();
        state_.logoRemoved = true;
        render();
    });
    logoButtons->addWidget(removeLogo_);
    logoButtons->addStretch();
    logoLayout->addLayout(logoButtons);
    logoLayout->addWidget(makeLabel(QStringLiteral("Transparent PNG or WebP gives the cleanest result."),
                                    QStringLiteral("logoHint"), QStringLiteral("secondary"), logoControls_));
    c->addWidget(logoControls_);

    textControls_ = new QWidget(card);
    auto* textLayout = new QVBoxLayout(textControls_);
    textLayout->setContentsMargins(0, 0, 0, 0);
    textLayout->addWidget(makeLabel(QStringLiteral("Watermark text"), QStringLiteral("watermarkTextLabel"),
                                    QStringLiteral("secondary"), textControls_));
    text_ = new QLineEdit(state_._text.left(kMaxTextLength), textControls_);
    text_->setObjectName(QStringLiteral("watermarkTextField"));
    text_->setPlaceholderText(QStringLiteral("Your studio name"));
    text_->setMaxLength(kMaxTextLength);
    text_->setAccessibleName(QStringLiteral("Watermark text"));
    // Reads the text back so that state_ and the field agree from the start: a stored text of 100
    // characters is cut to 80 in both.
    state_._text = text_->text();
    connect(text_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (rendering_) return;
        state_._text = text;
        if (state_.error == kNoText) state_.error.reset();  // typing is the answer to it
        render();
    });
    textLayout->addWidget(text_);
    textCounter_ = makeLabel({}, QStringLiteral("watermarkTextCounter"), QStringLiteral("secondary"), textControls_);
    textCounter_->setAlignment(Qt::AlignRight);
    textLayout->addWidget(textCounter_);
    c->addWidget(textControls_);

    include_ = new QCheckBox(card);
    include_->setObjectName(QStringLiteral("includeWatermarkSwitch"));
    // toggled also fires when render() calls setChecked(), which is why the flag is checked.
    // Switching off leaves the RAW and Signature ticks in state_, so switching on again brings
    // them back.
    connect(include_, &QCheckBox::toggled, this, [this](bool on) {
        if (rendering_) return;
        state_._includeWatermark = on;
        state_.error.reset();
        render();
    });
    c->addWidget(include_);
    c->addWidget(makeSubtitle(QStringLiteral("Applies to copies saved in the mobile app."),
                              QStringLiteral("includeWatermarkSubtitle"), card));

    targets_ = new QWidget(card);
    auto* targets = new QVBoxLayout(targets_);
    targets->setContentsMargins(0, 0, 0, 0);
    raw_ = new QCheckBox(QStringLiteral("RAW photos"), targets_);
    raw_->setObjectName(QStringLiteral("rawEnabledCheck"));
    targets->addWidget(raw_);
    targets->addWidget(makeSubtitle(QStringLiteral("Applies after conversion to JPEG."), QStringLiteral("rawSubtitle"), targets_));
    signature_ = new QCheckBox(QStringLiteral("Signature Edits"), targets_);
    signature_->setObjectName(QStringLiteral("signatureEnabledCheck"));
    targets->addWidget(signature_);
    targets->addWidget(makeSubtitle(QStringLiteral("Applies to finished photo downloads."),
                                    QStringLiteral("signatureSubtitle"), targets_));
    connect(raw_, &QCheckBox::toggled, this, [this](bool on) {
        if (rendering_) return;
        state_._rawEnabled = on;
        state_.error.reset();
        render();
    });
    connect(signature_, &QCheckBox::toggled, this, [this](bool on) {
        if (rendering_) return;
        state_._signatureEnabled = on;
        state_.error.reset();
        render();
    });
    c->addWidget(targets_);
    c->addWidget(makeLabel(QStringLiteral("A collection can also require a logo for its RAW photo downloads."),
                           QStringLiteral("collectionLogoNote"), QStringLiteral("secondary"), card));

    // Builds a title row with a value label and a slider under it, and returns both widgets
    // through the pointers. The object names derive from name: "size" gives sizeLabel, sizeValue
    // and sizeSlider.
    auto slider = [&](const QString& title, const QString& name, QSlider** out, QLabel** value) {
        auto* row = new QHBoxLayout;
        row->addWidget(makeLabel(title, name + QStringLiteral("Label"), {}, card), 1);
        *value = makeLabel({}, name + QStringLiteral("Value"), QStringLiteral("secondary"), card);
        (*value)->setWordWrap(false);
        row->addWidget(*value);
        c->addLayout(row);
        *out = new QSlider(Qt::Horizontal, card);
        (*out)->setObjectName(name + QStringLiteral("Slider"));
        (*out)->setAccessibleName(title);
        (*out)->setRange(0, kSliderSteps);
        c->addWidget(*out);
    };
    slider(QStringLiteral("Transparency"), QStringLiteral("opacity"), &opacity_, &opacityValue_);
    slider(QStringLiteral("Size"), QStringLiteral("size"), &size_, &sizeValue_);
    connect(opacity_, &QSlider::valueChanged, this, [this](int v) {
        if (rendering_) return;
        state_._opacity = clampWatermarkOpacity(fromSlider(v, kMinWatermarkOpacity, kMaxWatermarkOpacity));
        render();
    });
    // Only a user's move of the slider gets past the check. Dragging the preview handle can set a
    // scale that falls between two slider steps, and render() moving the slider to the nearest
    // step must not write the rounded value back.
    connect(size_, &QSlider::valueChanged, this, [this](int v) {
        if (rendering_) return;
        state_._scale = clampWatermarkScale(fromSlider(v, kMinWatermarkScale, kMaxWatermarkScale));
        render();
    });

    auto* presets = new QGridLayout;
    int i = 0;
    // Fills rows of three: indices 0 to 2 go into the first row, 3 and 4 into the second.
    for (const Preset& preset : kPresets) {
        QPushButton* b = makeTextButton(QString::fromLatin1(preset.label), QString::fromLatin1(preset.objectName), card);
        b->setStyleSheet(QStringLiteral("border: 1px solid %1; border-radius: 14px;").arg(theme::scheme().outline.name()));
        connect(b, &QPushButton::clicked, this, [this, preset] { setPosition(preset.x, preset.y); });
        presets->addWidget(b, i / 3, i % 3);
        ++i;
    }
    c->addLayout(presets);
    error_ = makeLabel({}, QStringLiteral("watermarkError"), QStringLiteral("error"), card);
    c->addWidget(error_);
    return card;
}

QWidget* WatermarkSettingsScreen::buildPreviewCard() {
    QFrame* card = nullptr;
    QVBoxLayout* c = makeSettingsCard(this, QStringLiteral("watermarkPreviewCard"), &card);
    auto* heading = new QHBoxLayout;
    heading->addWidget(makeLabel(QStringLiteral("Live preview"), QStringLiteral("livePreviewHeading"),
                                 QStringLiteral("heading"), card), 1);
    auto* move = new QLabel(card);
    move->setPixmap(settingsGlyphPixmap(SettingsGlyph::Move, 20, theme::scheme().onSurfaceVariant));
    heading->addWidget(move);
    c->addLayout(heading);
    c->addWidget(makeLabel(QStringLiteral("Drag the mark to move it. Drag the green handle to resize."),
                           QStringLiteral("livePreviewHint"), QStringLiteral("secondary"), card));
    preview_ = new WatermarkPreview(card);
    // The steps are added to the already clamped position. Once the mark rests at a limit, further
    // movement outwards is not stored up, and the first step back moves it again.
    connect(preview_, &WatermarkPreview::markMoved, this, [this](double dx, double dy) {
        setPosition(state_._positionX + dx, state_._positionY + dy);
    });
    // The step is a fraction of the preview's width and is added to the scale directly; clamping
    // keeps a long drag within the limits.
    connect(preview_, &WatermarkPreview::markResized, this, [this](double ds) {
        state_._scale = clampWatermarkScale(state_._scale + ds);
        render();
    });
    c->addWidget(preview_, 0, Qt::AlignHCenter);
    return card;
}

void WatermarkSettingsScreen::resizeEvent(QResizeEvent* event) {
    Route::resizeEvent(event);
    // A page 988 wide leaves 940, just enough for two columns. The preview card then gets (940 -
    // 20) * 6 / 11 = 501, where 20 is the column spacing, and the preview is sized for 501 - 44 =
    // 457. One pixel less stacks the cards, and the card takes the whole 939.
    const int available = std::min(1240, event->size().width() - 2 * kBodyPadding);
    columns_->setDirection(available >= kSideBySideWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    // The preview takes its card's width (at most 560) and is 3 by 4.
    const int cardWidth = available >= kSideBySideWidth ? (available - 20) * 6 / 11 : available;
    // A very narrow page would make the width negative, so it stops at 0.
    const QSizeF area = watermarkPreviewSize(std::max(0, cardWidth - 44));
    // The fixed size takes precedence over the preview's own size hint and height-for-width, so
    // this handler alone decides how large it is.
    preview_->setFixedSize(area.toSize());
}

// Order matters: a new pick counts even if the stored logo was removed earlier, and a removal
// hides the stored logo. Button texts, the remove button and the check in _save() all rest on this
// answer.
bool WatermarkSettingsScreen::_hasLogo() const {
    if (state_.newLogo) return true;
    if (state_.logoRemoved) return false;
    return settings_.hasLogo();
}

// 0.22 becomes "22%" and 0.125 becomes "13%", as 12.5 rounds up.
QString WatermarkSettingsScreen::percentText(double value) {
    return QString::number(std::lround(value * 100)) + QLatin1Char('%');  // lround: halves away from zero
}

// The common way in for presets and drags. Each axis is clamped on its own, so a mark held at one
// edge can still slide along it.
void WatermarkSettingsScreen::setPosition(double x, double y) {
    state_._positionX = clampWatermarkPosition(x);
    state_._positionY = clampWatermarkPosition(y);
    render();
}

// Brings the controls in line with state_; handlers change state_ first and then call this. It can
// run again at any time, because setting a widget to the value it already has changes nothing.
void WatermarkSettingsScreen::render() {
    // The setters below emit the same change signals as user input. While the flag is set the
    // handlers return at once; otherwise they would write half-updated values into state_ and call
    // render() again from within itself.
    rendering_ = true;
    const bool logo = state_._kind == WatermarkContentKind::logo;
    kindLogo_->setChecked(logo);
    kindText_->setChecked(!logo);
    logoControls_->setVisible(logo);
    textControls_->setVisible(!logo);
    chooseLogo_->setText(_hasLogo() ? QStringLiteral("Replace logo") : QStringLiteral("Choose logo"));
    removeLogo_->setVisible(_hasLogo());
    // setText() moves the cursor to the end, so it is called only on a real difference; otherwise
    // typing in the middle of the text would throw the cursor out of place at every key.
    if (text_->text() != state_._text) text_->setText(state_._text);
    // The limit is spelled out here and has to follow kMaxTextLength.
    textCounter_->setText(QString::number(text_->text().size()) + QStringLiteral("/80"));
    include_->setText(logo ? QStringLiteral("Include logo") : QStringLiteral("Include text watermark"));
    include_->setChecked(state_._includeWatermark);
    targets_->setVisible(state_._includeWatermark);
    raw_->setChecked(state_._rawEnabled);
    signature_->setChecked(state_._signatureEnabled);
    opacity_->setValue(toSlider(state_._opacity, kMinWatermarkOpacity, kMaxWatermarkOpacity));
    opacityValue_->setText(percentText(state_._opacity));
    size_->setValue(toSlider(state_._scale, kMinWatermarkScale, kMaxWatermarkScale));
    sizeValue_->setText(percentText(state_._scale));
    error_->setVisible(state_.error.has_value());
    error_->setText(state_.error.value_or(QString()));
    const bool saving = state_.saving;
    save_->setText(saving ? QStringLiteral("Saving…") : QStringLiteral("Save settings"));
    save_->setEnabled(!saving);
    saveSpinner_->setVisible(saving);
    rendering_ = false;
    refreshPreview();
}

// Kept apart from render() so that a logo arriving late updates the preview without touching the
// controls.
void WatermarkSettingsScreen::refreshPreview() {
    WatermarkPreviewModel model;
    model.kind = state_._kind;
    model.text = state_._text;
    model.opacity = state_._opacity;
    model.scale = state_._scale;
    model.positionX = state_._positionX;
    model.positionY = state_._positionY;
    // While a new pick is still loading, newLogoImage_ is empty and the preview shows its
    // placeholder; it does not fall back to the stored logo, which would suggest that the pick had
    // been ignored.
    if (state_.newLogo) model.logo = newLogoImage_;
    else if (!state_.logoRemoved && settings_.hasLogo()) model.logo = storedLogoImage_;
    preview_->setModel(model);
}

void WatermarkSettingsScreen::loadLogoImage() {
    // Taking a token makes earlier loads outdated, even if this call finds nothing to load.
    // Dropping a pending load of the stored logo is harmless once a file is picked: removing that
    // pick also sets logoRemoved, so the stored image is not needed again.
    const RunMarker::Token token = logoLoads_.begin();
    std::optional<QString> file = state_.newLogo;
    std::optional<QString> address;
    if (!file && !state_.logoRemoved && settings_.hasLogo()) address = settings_.logoUrl;
    if (!file && !address) return;
    // Fixed at the start, so the result goes into the slot it was loaded for even if state_
    // changes while the load runs.
    const bool forNewLogo = file.has_value();
    QPointer<WatermarkSettingsScreen> self(this);
    auto done = [self, token, forNewLogo](std::optional<QImage> image) {
        // The page is checked before its marker is read. Of two picks in quick succession, only
        // the second may deliver, whichever finishes first.
        if (!self || !self->logoLoads_.isCurrent(token)) return;
        if (forNewLogo) self->newLogoImage_ = std::move(image);
        else self->storedLogoImage_ = std::move(image);
        self->refreshPreview();
    };
    startDetached(loadLogo(self, std::move(file), std::move(address), std::move(done)),
                  QStringLiteral("watermark logo"));
}

QCoro::Task<void> WatermarkSettingsScreen::_chooseLogo() {
    QPointer<WatermarkSettingsScreen> self(this);
    const QStringList extensions{QStringLiteral("png"), QStringLiteral("webp"), QStringLiteral("jpg"),
                                 QStringLiteral("jpeg")};
    QCoro::Task<std::optional<QString>> choosing = chooseFile(this, QStringLiteral("Choose logo"), extensions);
    const std::optional<QString> path = co_await std::move(choosing);
    // self is tested first because isFinished() reads this, which may have been destroyed while
    // the dialog was open. Cancelling yields no path and leaves the current logo and style
    // untouched.
    if (!self || isFinished() || !path || path->isEmpty()) co_return;
    state_.newLogo = *path;
    state_.logoRemoved = false;
    state_._kind = WatermarkContentKind::logo;
    state_.error.reset();
    // Clears the previous pick's image so it is not shown under the new path. loadLogoImage()
    // reads state_.newLogo and therefore has to come after the assignment above.
    newLogoImage_.reset();
    loadLogoImage();
    render();
}

QCoro::Task<void> WatermarkSettingsScreen::_save() {
    // A second call during a running save does nothing; render() also disables the button, but
    // only after saving has been set.
    if (state_.saving) co_return;
    QPointer<WatermarkSettingsScreen> self(this);
    // The checks apply only while the watermark is on, so it can be switched off and saved without
    // a logo, text or target. The first failed check is the one shown, and only the chosen style's
    // content is examined.
    if (state_._includeWatermark) {
        std::optional<QString> refusal;
        if (!state_._rawEnabled && !state_._signatureEnabled)
            refusal = kNoTargets;
        else if (state_._kind == WatermarkContentKind::logo && !_hasLogo())
            refusal = kNoLogo;
        else if (state_._kind == WatermarkContentKind::text && state_._text.trimmed().isEmpty())
            refusal = kNoText;
        if (refusal) {
            state_.error = refusal;
            render();
            co_return;
        }
    }
    state_.saving = true;
    state_.error.reset();
    render();
    const bool on = state_._includeWatermark;
    // A copy held by the coroutine keeps the backend alive until the request ends, even if the
    // page and its backend_ are destroyed first.
    const std::shared_ptr<CreatorBackend> backend = backend_;
    try {
        // Whatever the widgets let through, only values in range are sent.
        QCoro::Task<UploaderWatermarkSettings> saving = backend->saveWatermarkSettings(
            state_._kind, state_.newLogo, on && state_._rawEnabled, state_.logoRemoved, on && state_._signatureEnabled,
            state_._text.left(kMaxTextLength), clampWatermarkOpacity(state_._opacity),
            clampWatermarkPosition(state_._positionX), clampWatermarkPosition(state_._positionY),
            clampWatermarkScale(state_._scale));
        co_await std::move(saving);
        // After the wait, the page may be destroyed or already finished, so nothing of it is
        // touched before this check. On success saving stays true, which keeps the button disabled
        // while the page closes.
        if (!self || isFinished()) co_return;
        finish(true);
    } catch (...) {
        // The same check as on success, since the page can disappear during a failing request too.
        // Otherwise the button is released and the error shown, with all edits kept for another
        // try.
        if (!self || isFinished()) co_return;
        state_.saving = false;
        state_.error = editorErrorText(std::current_exception());
        render();
    }
}

QCoro::Task<bool> openWatermarkSettings(QWidget* from, std::shared_ptr<CreatorBackend> backend,
                                        UploaderWatermarkSettings settings) {
    Navigator* navigator = Navigator::of(from);
    // Without a navigator around the widget there is nowhere to show the page, and the caller gets
    // the same answer as for a page left without saving.
    if (!navigator) co_return false;
    auto* page = new WatermarkSettingsScreen(std::move(backend), std::move(settings));
    const std::optional<bool> saved = co_await navigator->pushFor<bool>(page);
    // A page closed without a result counts as not saved, so true means that the backend call
    // completed.
    co_return saved.value_or(false);
}

}  // namespace kavro::ui
