/*
 * Shows the publishing details as a form of limited text fields beside or above a preview card,
 * and saves them through the backend. The constructor builds both cards first, then fills the
 * fields from the stored settings and only then listens to them. After that, an edit or a
 * watermark toggle runs render(), which rebuilds the preview from the fields and takes the rest
 * from state_. Saving suspends a coroutine on the backend, so the page checks that it still exists
 * and is still open before touching anything afterwards. A successful save closes the page with
 * true, while a failed one keeps the typed text and shows the error.
 */
#include "kavro_uploader/ui/settings/instagram_settings_screen.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/character_limited_edits.h"
#include "kavro_uploader/ui/keyboard/key_regions.h"
#include "kavro_uploader/ui/settings/settings_icons.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {
namespace {

// Compared in resizeEvent with the page width less the padding on both sides: a page 948 wide
// leaves 900 and puts the cards side by side, while 947 leaves 899 and stacks them.
constexpr int kSideBySideWidth = 900;
// Serves both the layout margins and the width sum in resizeEvent, so the two stay in step when it
// changes.
constexpr int kBodyPadding = 24;

}  // namespace

// ---- LimitedTextField ------------------------------------------------------------

LimitedTextField::LimitedTextField(const QString& label, const QString& hint, int visibleLines, int maxLength,
                                   const QString& objectName, QWidget* parent)
    : QWidget(parent), editor_(new LimitedPlainTextEdit(maxLength, this)), counter_(nullptr), maxLength_(maxLength) {
    // Every part is named from one stem: "caption" gives captionField, captionLabel, captionEditor
    // and captionCounter.
    setObjectName(objectName + QStringLiteral("Field"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(makeLabel(label, objectName + QStringLiteral("Label"), QStringLiteral("secondary"), this));
    editor_->setObjectName(objectName + QStringLiteral("Editor"));
    editor_->setPlaceholderText(hint);
    editor_->setAccessibleName(label);
    // Tab moves on to the next control instead of putting a tab character into the text.
    editor_->setTabChangesFocus(true);
    const int lineHeight = editor_->fontMetrics().lineSpacing();
    // The height is fixed from the line count, so longer text scrolls inside the editor: 5 lines
    // at a spacing of 20 give 5 * 20 + 26 = 126 pixels.
    editor_->setFixedHeight(lineHeight * visibleLines + 26);
    layout->addWidget(editor_);
    counter_ = makeLabel({}, objectName + QStringLiteral("Counter"), QStringLiteral("secondary"), this);
    counter_->setAlignment(Qt::AlignRight);
    layout->addWidget(counter_);
    // Text set by code passes through here as well as typing, since setPlainText also emits the
    // editor's signal. The counter is brought up to date before listeners hear of the change.
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        counter_->setText(QString::number(characterCount(editor_->toPlainText())) + QLatin1Char('/') +
                          QString::number(maxLength_));
        emit textChanged();
    });
    // An editor that starts empty emits no change, so the first counter text has to be written by
    // hand.
    counter_->setText(QStringLiteral("0/") + QString::number(maxLength_));
}

// Returns the text as typed, outer spaces included; _preview trims its own copy, whereas _save
// passes the text on untrimmed.
QString LimitedTextField::text() const { return editor_->toPlainText(); }

// Stored text longer than the limit is cut to it, so what shows is what a save sends.
void LimitedTextField::setText(const QString& text) { editor_->setPlainText(firstCharacters(text, maxLength_)); }

// ---- The page ----------------------------------------------------------------------

InstagramSettingsScreen::InstagramSettingsScreen(std::shared_ptr<CreatorBackend> backend,
                                                 UploaderInstagramSettings settings, QWidget* parent)
    : Route(Kind::Page, parent), backend_(std::move(backend)), settings_(std::move(settings)) {
    setObjectName(QStringLiteral("instagramScreen"));
    // Must come before buildForm(), which sets the checkbox from this state.
    state_._watermarkEnabled = settings_.watermarkEnabled;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    bar_ = makeSettingsPageBar(this, QStringLiteral("Instagram publishing"), QStringLiteral("instagram"));
    connect(bar_.save, &QPushButton::clicked, this,
            [this] { startDetached(_save(), QStringLiteral("save Instagram settings")); });
    layout->addWidget(bar_.bar);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("instagramScroll"));
    markKeyRegion(scroll);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Needs no parent here, because setWidget() below hands it to the scroll area.
    auto* holder = new QWidget;
    auto* centring = new QHBoxLayout(holder);
    centring->setContentsMargins(kBodyPadding, 8, kBodyPadding, kBodyPadding);
    auto* body = new QWidget(holder);
    // On a wider page the body stops growing and the surrounding layout centres it.
    body->setMaximumWidth(1180);
    columns_ = new QBoxLayout(QBoxLayout::TopToBottom, body);
    columns_->setContentsMargins(0, 0, 0, 0);
    columns_->setSpacing(20);
    // Equal stretch gives both cards the same share of the width when they stand side by side, and
    // the top alignment stops the shorter one from being pulled to the height of the other.
    columns_->addWidget(buildForm(), 1, Qt::AlignTop);
    columns_->addWidget(buildPreviewCard(), 1, Qt::AlignTop);
    centring->addWidget(body, 1);
    scroll->setWidget(holder);
    layout->addWidget(scroll, 1);

    // The fields are filled before they are connected, so opening the page costs the one render()
    // below rather than one for each field.
    _caption->setText(settings_.caption);
    _mentions->setText(settings_.mentions);
    _credits->setText(settings_.credits);
    _hashtags->setText(settings_.hashtags);
    for (LimitedTextField* field : {_caption, _mentions, _credits, _hashtags})
        connect(field, &LimitedTextField::textChanged, this, &InstagramSettingsScreen::_refreshPreview);
    render();
}

// Creates the fields, the checkbox and the error label that the constructor and render() use
// without a null check, so it has to run before either touches them.
QWidget* InstagramSettingsScreen::buildForm() {
    QFrame* card = nullptr;
    QVBoxLayout* c = makeSettingsCard(this, QStringLiteral("instagramForm"), &card);
    c->addWidget(makeLabel(QStringLiteral("Reusable post details"), QStringLiteral("instagramFormHeading"),
                           QStringLiteral("heading"), card));
    c->addWidget(makeLabel(QStringLiteral("Kavro Haven copies this text for the recipient. Instagram still lets them "
                                          "review and edit it before publishing."),
                           QStringLiteral("instagramFormIntro"), QStringLiteral("secondary"), card));
    // The limits add up to 1500 + 500 + 500 + 1000 = 3500 characters; with the three separators of
    // two line breaks, the joined preview reaches 3506 at most.
    _caption = new LimitedTextField(QStringLiteral("Caption"), QStringLiteral("A finished portrait from our latest session…"),
                                    5, 1500, QStringLiteral("caption"), card);
    _mentions = new LimitedTextField(QStringLiteral("Mentions"), QStringLiteral("@photographer @studio"), 2, 500,
                                     QStringLiteral("mentions"), card);
    _credits = new LimitedTextField(QStringLiteral("Credits"), QStringLiteral("Photography: @yourhandle"), 2, 500,
                                    QStringLiteral("credits"), card);
    _hashtags = new LimitedTextField(QStringLiteral("Hashtags"), QStringLiteral("#portrait #photoshoot #kavrohaven"), 3,
                                     1000, QStringLiteral("hashtags"), card);
    for (LimitedTextField* field : {_caption, _mentions, _credits, _hashtags}) c->addWidget(field);
    watermark_ = new QCheckBox(QStringLiteral("Watermark Instagram shares"), card);
    watermark_->setObjectName(QStringLiteral("instagramWatermarkSwitch"));
    // Set before the signal is connected. A toggle handled at this point would call render() while
    // the error label and the preview card's labels are still null.
    watermark_->setChecked(state_._watermarkEnabled);
    connect(watermark_, &QCheckBox::toggled, this, [this](bool on) {
        state_._watermarkEnabled = on;
        render();
    });
    c->addWidget(watermark_);
    c->addWidget(makeSubtitle(QStringLiteral("Uses the logo or text and placement from Delivery watermark settings."),
                              QStringLiteral("instagramWatermarkSubtitle"), card));
    error_ = makeLabel({}, QStringLiteral("instagramError"), QStringLiteral("error"), card);
    c->addWidget(error_);
    return card;
}

// Holds two labels in the same box, the joined text and a notice for when there is none; render()
// shows exactly one of them.
QWidget* InstagramSettingsScreen::buildPreviewCard() {
    QFrame* card = nullptr;
    QVBoxLayout* c = makeSettingsCard(this, QStringLiteral("instagramPreviewCard"), &card);
    auto* heading = new QHBoxLayout;
    auto* glyph = new QLabel(card);
    glyph->setPixmap(settingsGlyphPixmap(SettingsGlyph::Instagram, 24, theme::scheme().primary));
    heading->addWidget(glyph);
    heading->addWidget(makeLabel(QStringLiteral("Recipient clipboard preview"), QStringLiteral("instagramPreviewHeading"),
                                 QStringLiteral("heading"), card), 1);
    c->addLayout(heading);
    auto* box = new QFrame(card);
    box->setObjectName(QStringLiteral("instagramPreviewBox"));
    box->setMinimumHeight(260);
    // The selector names this one frame because QLabel is itself a QFrame: a bare QFrame rule
    // would also paint the background and corners onto the labels inside.
    box->setStyleSheet(QStringLiteral("QFrame#instagramPreviewBox { background-color: rgba(0, 0, 0, 60); "
                                      "border-radius: 14px; }"));
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(16, 16, 16, 16);
    previewText_ = makeLabel({}, QStringLiteral("instagramPreviewText"), {}, box);
    previewText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    boxLayout->addWidget(previewText_);
    previewEmpty_ = makeLabel(QStringLiteral("Nothing is configured yet. The image can still be shared without "
                                             "publishing text."),
                              QStringLiteral("instagramPreviewEmpty"), QStringLiteral("secondary"), box);
    boxLayout->addWidget(previewEmpty_);
    boxLayout->addStretch();
    c->addWidget(box);
    watermarkLine_ = makeLabel({}, QStringLiteral("instagramWatermarkLine"), QStringLiteral("secondary"), card);
    c->addWidget(watermarkLine_);
    return card;
}

void InstagramSettingsScreen::resizeEvent(QResizeEvent* event) {
    Route::resizeEvent(event);
    // Works out the body's width from the new page size, using the same padding and maximum as the
    // constructor, because the body itself may not have been laid out yet.
    const int available = std::min(1180, event->size().width() - 2 * kBodyPadding);
    columns_->setDirection(available >= kSideBySideWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

// Depends on its arguments alone. A part made only of spaces counts as empty, so " Hi ", "", "@a"
// and "#b" give "Hi", "@a" and "#b" with one blank line between neighbours and no gap for the
// missing mentions.
QString InstagramSettingsScreen::_preview(const QString& caption, const QString& mentions, const QString& credits,
                                          const QString& hashtags) {
    QStringList parts;
    for (const QString& part : {caption, mentions, credits, hashtags}) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty()) parts << trimmed;
    }
    return parts.join(QStringLiteral("\n\n"));
}

void InstagramSettingsScreen::_refreshPreview() {
    // A page that has already finished ignores late edits.
    if (isFinished()) return;
    render();
}

// Brings the labels and the bar in line with the fields and state_. It never writes to the text
// fields, so an edit that leads here cannot set off another edit.
void InstagramSettingsScreen::render() {
    const QString preview = _preview(_caption->text(), _mentions->text(), _credits->text(), _hashtags->text());
    previewText_->setText(preview);
    previewText_->setVisible(!preview.isEmpty());
    previewEmpty_->setVisible(preview.isEmpty());
    watermarkLine_->setText(state_._watermarkEnabled
                                ? QStringLiteral("Watermark will be added after Feed or Story cropping.")
                                : QStringLiteral("Instagram shares will use the clean edited image."));
    error_->setVisible(state_.error.has_value());
    error_->setText(state_.error.value_or(QString()));
    setSettingsBarSaving(bar_, state_.saving);
}

QCoro::Task<void> InstagramSettingsScreen::_save() {
    // A second click during a running save does nothing. The flag is cleared only on failure,
    // since success closes the page.
    if (state_.saving) co_return;
    // The page can be destroyed while the save is awaited; this pointer then turns null, which
    // `this` would not.
    QPointer<InstagramSettingsScreen> self(this);
    state_.saving = true;
    state_.error.reset();
    render();
    // The coroutine's own reference keeps the backend alive until the call ends, even if the page
    // and its member are gone.
    const std::shared_ptr<CreatorBackend> backend = backend_;
    // The fields refuse input past their limits; text set any other way is
    // cut to them too, so nothing over a limit is ever sent.
    const auto limited = [](const LimitedTextField* field) {
        return firstCharacters(field->text(), field->maxLength());
    };
    try {
        // The arguments go caption, credits, hashtags, mentions, unlike the order in _preview. All
        // four are strings, so the compiler would not notice a swap. They are read before the
        // wait, so later typing is not part of this save.
        QCoro::Task<UploaderInstagramSettings> saving =
            backend->saveInstagramSettings(limited(_caption), limited(_credits), limited(_hashtags),
                                           limited(_mentions), state_._watermarkEnabled);
        co_await std::move(saving);
        // The null check has to stand first, because isFinished() reads the page itself.
        if (!self || isFinished()) co_return;
        finish(true);
    } catch (...) {
        if (!self || isFinished()) co_return;
        // Lets the user try again with the fields as they are.
        state_.saving = false;
        state_.error = editorErrorText(std::current_exception());
        render();
    }
}

// Gives false when `from` has no navigator and when the page closes without a result, so true
// means that a save succeeded. `from` is used only before the wait and need not outlive it.
QCoro::Task<bool> openInstagramSettings(QWidget* from, std::shared_ptr<CreatorBackend> backend,
                                        UploaderInstagramSettings settings) {
    Navigator* navigator = Navigator::of(from);
    if (!navigator) co_return false;
    auto* page = new InstagramSettingsScreen(std::move(backend), std::move(settings));
    const std::optional<bool> saved = co_await navigator->pushFor<bool>(page);
    co_return saved.value_or(false);
}

}  // namespace kavro::ui
