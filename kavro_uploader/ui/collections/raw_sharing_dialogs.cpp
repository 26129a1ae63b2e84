/*
 * Draws a two-state switch and builds the dialogs that must be answered before RAW sharing
 * changes. Each confirm function finds the navigator of the given widget, pushes a dialog and
 * suspends until a button there calls finish with an answer; a missing navigator counts as a
 * refusal. Turning sharing on takes two answers in turn, from confirmRawSharingWarning and then
 * confirmRawSharingFinal, while turning it off takes one from confirmRawSharingOff. Nothing is
 * saved here: the answers go back to the caller, which does the saving.
 */
#include "kavro_uploader/ui/collections/raw_sharing_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_uploader/ui/collections/collections_icons.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    // The base class flips the checked state on a click or the Space key and passes the new state
    // with clicked. Without this, isChecked() would stay false and paintEvent would draw the
    // switch as off for good.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

// Draws the whole switch from the button's checked, enabled and focus state, so no state of its
// own has to be kept in step.
void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const theme::ColorScheme& colors = theme::scheme();
    // The inset keeps the 1.5 wide outline inside the widget, where it would otherwise be clipped.
    // At the 44 by 24 size hint the track is 41 by 17, with its top left corner at (1.5, 3.5).
    const QRectF track = QRectF(rect()).adjusted(1.5, 3.5, -1.5, -3.5);
    QColor fill = isChecked() ? colors.primary : QColor(255, 255, 255, 40);
    QColor thumb = isChecked() ? colors.onPrimary : colors.onSurfaceVariant;
    if (!isEnabled()) {
        // The off fill is translucent already, so its alpha is scaled rather than set: 40 of 255
        // becomes about 16. A fixed value such as the thumb's could make a disabled track stronger
        // than an enabled one.
        fill.setAlphaF(fill.alphaF() * 0.4);
        thumb.setAlphaF(0.45);
    }
    // Off, the track's outline shows where the switch is.
    QColor edge = colors.outline;
    if (!isEnabled()) edge.setAlphaF(0.4f);
    // Focus comes first, so keyboard users see the ring in both positions. Without focus, a
    // checked track has no outline and an unchecked one has the edge.
    p.setPen(hasFocus() ? QPen(colors.primary.lighter(130), 1.5) : isChecked() ? QPen(Qt::NoPen) : QPen(edge, 1.5));
    p.setBrush(fill);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // Leaves a gap of 3 above and below the thumb: a track 17 high gives a thumb 11 wide.
    const qreal d = track.height() - 6;
    // The same gap of 3 is kept at the ends. With the 44 wide hint the thumb starts at 4.5 when
    // off and at 42.5 - 3 - 11 = 28.5 when on.
    const qreal x = isChecked() ? track.right() - 3 - d : track.left() + 3;
    p.setPen(Qt::NoPen);
    p.setBrush(thumb);
    p.drawEllipse(QRectF(x, track.top() + 3, d, d));
}

namespace {

QLabel* dialogTitle(const QString& text, const QString& objectName) {
    QLabel* title = makeLabel(text, objectName);
    QFont f = title->font();
    f.setPixelSize(22);
    f.setWeight(QFont::Bold);
    title->setFont(f);
    return title;
}

QLabel* dialogIcon(CollectionGlyph glyph, QColor color) {
    auto* icon = new QLabel;
    icon->setPixmap(collectionGlyphPixmap(glyph, 34, color));
    return icon;
}

// Installs the layout on the dialog itself, so call it once per dialog and before adding content.
// The width limits let the long texts wrap instead of stretching the dialog.
QVBoxLayout* dialogColumn(QWidget* dialog) {
    dialog->setMinimumWidth(400);
    dialog->setMaximumWidth(560);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(28, 24, 28, 20);
    column->setSpacing(14);
    return column;
}

QPushButton* filled(const QString& text, const QString& objectName) {
    QPushButton* button = makeFilledButton(text, objectName);
    button->setStyleSheet(QStringLiteral("QPushButton { padding: 10px 20px; }"));
    return button;
}

}  // namespace

// One constructor serves both questions, and kind picks the texts, the object names and whether an
// icon is shown. Route::Kind has to be spelled out because the class's own Kind hides it.
RawSharingQuestion::RawSharingQuestion(Kind kind, QWidget* parent) : Route(Route::Kind::Dialog, parent) {
    const bool warning = kind == Kind::Warning;
    // Must be set before the labels are made, since their names are built from it:
    // rawSharingWarning gives rawSharingWarningTitle and rawSharingWarningText.
    setObjectName(warning ? QStringLiteral("rawSharingWarning") : QStringLiteral("rawSharingDisableDialog"));
    QVBoxLayout* column = dialogColumn(this);
    if (warning) column->addWidget(dialogIcon(CollectionGlyph::Warning, QColor(0xF2, 0xB8, 0x4B)));
    column->addWidget(dialogTitle(warning ? QStringLiteral("Share original RAW files?")
                                          : QStringLiteral("Disable RAW sharing?"),
                                  objectName() + QStringLiteral("Title")));
    column->addWidget(makeLabel(
        warning ? QStringLiteral("RAW sharing is disabled by default because these are your original camera files. "
                                 "Enabling it allows every recipient you share this collection with to access and "
                                 "download them.")
                : QStringLiteral("Recipients will immediately lose access to this collection\u2019s original photos "
                                 "and videos. Signature Edits remain available."),
        objectName() + QStringLiteral("Text"), QStringLiteral("secondary")));
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    QPushButton* no = makeTextButton(warning ? QStringLiteral("Keep disabled") : QStringLiteral("Cancel"),
                                     warning ? QStringLiteral("rawSharingKeepDisabled")
                                             : QStringLiteral("rawSharingDisableCancel"));
    QPushButton* yes = filled(warning ? QStringLiteral("I understand") : QStringLiteral("Disable sharing"),
                              warning ? QStringLiteral("rawSharingUnderstand") : QStringLiteral("rawSharingDisableConfirm"));
    setPrimaryAction(yes);
    // Sharing the originals, or taking them from recipients, is not undone
    // by a stray Enter: the question opens on its way back.
    setSafeAction(no);
    // Both buttons finish with a value. A dialog that closes without one is read as a no in ask.
    connect(no, &QPushButton::clicked, this, [this] { finish(false); });
    connect(yes, &QPushButton::clicked, this, [this] { finish(true); });
    actions->addWidget(no);
    actions->addWidget(yes);
    column->addLayout(actions);
}

// Unlike RawSharingQuestion, this dialog has three outcomes: enable with the logo required, enable
// without it, or no answer at all.
RawSharingFinalDialog::RawSharingFinalDialog(bool logoAvailable, QWidget* parent) : Route(Route::Kind::Dialog, parent) {
    setObjectName(QStringLiteral("rawSharingFinal"));
    QVBoxLayout* column = dialogColumn(this);
    column->addWidget(dialogIcon(CollectionGlyph::LockOpen, theme::scheme().primary));
    column->addWidget(dialogTitle(QStringLiteral("Final confirmation"), QStringLiteral("rawSharingFinalTitle")));
    column->addWidget(makeLabel(QStringLiteral("Do you want to require a logo for RAW photo downloads from this "
                                               "collection?"),
                                QStringLiteral("rawSharingFinalQuestion")));

    auto* row = new QFrame;
    row->setObjectName(QStringLiteral("requireLogoRow"));
    // The selector names this one frame because QLabel is a QFrame too: a plain QFrame rule would
    // also draw the border and background around the labels inside the row.
    row->setStyleSheet(QStringLiteral("QFrame#requireLogoRow { background: rgba(255,255,255,10); "
                                      "border: 1px solid rgba(255,255,255,26); border-radius: 14px; }"));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(14, 10, 14, 10);
    rowLayout->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* title = makeLabel(QStringLiteral("Require logo for this collection"), QStringLiteral("requireLogoTitle"));
    QFont tf = title->font();
    tf.setWeight(QFont::DemiBold);
    title->setFont(tf);
    texts->addWidget(title);
    texts->addWidget(makeLabel(logoAvailable ? QStringLiteral("This applies even when RAW photos is unchecked in "
                                                              "Delivery Watermark.")
                                             : QStringLiteral("No delivery logo is configured. Configure one from the "
                                                              "home screen to use this protection."),
                               QStringLiteral("requireLogoSubtitle"), QStringLiteral("secondary")));
    // The stretch gives the texts all spare width, which keeps the switch at the right edge.
    rowLayout->addLayout(texts, 1);
    requireLogo_ = new ToggleSwitch;
    requireLogo_->setObjectName(QStringLiteral("requireLogoSwitch"));
    requireLogo_->setAccessibleName(QStringLiteral("Require logo for this collection"));
    requireLogo_->setChecked(false);
    // Without a usable logo the row stays visible but its switch cannot be turned on, and the
    // subtitle above tells why.
    requireLogo_->setEnabled(logoAvailable);
    rowLayout->addWidget(requireLogo_, 0, Qt::AlignVCenter);
    column->addWidget(row);

    column->addWidget(makeLabel(QStringLiteral("Important: original RAW and video files remain unchanged. The logo is "
                                               "applied to JPEGs saved through the mobile app."),
                                QStringLiteral("rawSharingFinalNote"), QStringLiteral("secondary")));
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    QPushButton* cancel = makeTextButton(QStringLiteral("Cancel"), QStringLiteral("rawSharingFinalCancel"));
    QPushButton* enable = filled(QStringLiteral("Enable RAW sharing"), QStringLiteral("rawSharingEnable"));
    setPrimaryAction(enable);
    // Finishes without a value on purpose: finish(false) would mean that sharing is to be enabled
    // with no logo required.
    connect(cancel, &QPushButton::clicked, this, [this] { finish(); });
    // The switch is read at the moment of the press. A disabled switch counts as not required,
    // even if code had checked it.
    connect(enable, &QPushButton::clicked, this, [this] { finish(requireLogo_->isEnabled() && requireLogo_->isChecked()); });
    actions->addWidget(cancel);
    actions->addWidget(enable);
    column->addLayout(actions);
}

namespace {

// Shared by the warning and the disable question. Neither context nor the navigator is touched
// after the await, as the widget may be gone by then; callers have to check their own pointers
// before going on.
QCoro::Task<bool> ask(QWidget* context, RawSharingQuestion::Kind kind) {
    Navigator* navigator = Navigator::of(context);
    if (!navigator) co_return false;
    const std::optional<bool> answer = co_await navigator->pushFor<bool>(new RawSharingQuestion(kind));
    // Folds a missing answer into false, so a dismissed dialog never counts as consent.
    co_return answer.value_or(false);
}

}  // namespace

// A yes does not enable anything yet: _setRawSharing goes on to confirmRawSharingFinal, and a no
// ends the change there.
QCoro::Task<bool> confirmRawSharingWarning(QWidget* context) {
    const bool yes = co_await ask(context, RawSharingQuestion::Kind::Warning);
    co_return yes;
}

QCoro::Task<std::optional<bool>> confirmRawSharingFinal(QWidget* context, bool logoAvailable) {
    Navigator* navigator = Navigator::of(context);
    if (!navigator) co_return std::nullopt;
    const std::optional<bool> answer = co_await navigator->pushFor<bool>(new RawSharingFinalDialog(logoAvailable));
    // Passed on without value_or, since none and false differ. Enabling with the switch off gives
    // false, and _setRawSharing saves sharing as on without a logo; cancelling gives none, and it
    // saves nothing. Callers must test for presence before reading the value.
    co_return answer;
}

// After a yes _setRawSharing saves at once, with the logo requirement off as well, so no further
// dialog is needed.
QCoro::Task<bool> confirmRawSharingOff(QWidget* context) {
    const bool yes = co_await ask(context, RawSharingQuestion::Kind::Disable);
    co_return yes;
}

}  // namespace kavro::ui
