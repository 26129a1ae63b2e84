/*
 * Edits an account's display name and photo in a dialog and hands the updated account back to the
 * opener. Choosing a photo only prepares and previews it; nothing reaches the backend until a save
 * or a removal, which share one coroutine. That coroutine and the chooser both hold state_.busy
 * while they wait, which locks the controls and keeps the two from overlapping. Each checks after
 * a wait that the dialog still exists. A saved account is stored in a shared holder before the
 * dialog finishes, because the opener reads it from there.
 */
#include "kavro_uploader/ui/settings/profile_photo_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_common/errors.h"
#include "kavro_uploader/ui/character_limited_edits.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/settings/profile_photo_preparation.h"
#include "kavro_uploader/ui/settings/settings_icons.h"
#include "kavro_uploader/ui/settings/settings_images.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {
namespace {

// In logical pixels; the photos are decoded for 280 by 280, which is this side at the pixel ratio
// of 2 used in roundAvatar.
constexpr int kAvatarSide = 140;
constexpr int kMaxNameCodePoints = 80;

// A failed choice or save shows its text without the type's label it
// starts with, so a refused photo shows the check's sentence alone.
QString failureText(std::exception_ptr error) { return QString::fromStdString(errorSentence(error)); }

// Draws the image cropped to a circle, or a person glyph on a faint disc when the image is null.
QPixmap roundAvatar(const QImage& image) {
    // The pixmap holds 280 by 280 real pixels but is drawn on in 140 by 140 logical ones, so it
    // stays sharp on dense screens and the coordinates below need no scaling.
    const qreal dpr = 2.0;
    QPixmap pixmap(int(kAvatarSide * dpr), int(kAvatarSide * dpr));
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, kAvatarSide, kAvatarSide));
    p.setClipPath(circle);
    if (image.isNull()) {
        p.fillPath(circle, QColor(255, 255, 255, 20));
        const QPixmap person = settingsGlyphPixmap(SettingsGlyph::Person, 72, theme::scheme().onSurfaceVariant);
        // Centres the glyph: (140 - 72) / 2 leaves 34 on each side.
        p.drawPixmap(QPointF((kAvatarSide - 72) / 2.0, (kAvatarSide - 72) / 2.0), person);
    } else {
        // Cover the circle: the centred square of the image.
        const int side = std::min(image.width(), image.height());
        // An image of 400 by 300 gives a side of 300 and a source starting at (50, 0), so 50
        // pixels are cut from the left and the right and nothing is stretched.
        const QRect source((image.width() - side) / 2, (image.height() - side) / 2, side, side);
        p.drawImage(QRectF(0, 0, kAvatarSide, kAvatarSide), image, source);
    }
    return pixmap;
}

}  // namespace

ProfilePhotoDialog::ProfilePhotoDialog(std::shared_ptr<CreatorBackend> backend, DesktopAccount account,
                                       QWidget* parent)
    : Route(Kind::Dialog, parent), backend_(std::move(backend)), account_(std::move(account)) {
    setObjectName(QStringLiteral("profileDialog"));
    setDismissible(false);  // a click outside does not close it; Escape does, when not busy
    setFixedWidth(390);
    // An account without an editable name starts from its display name. This is also what
    // _nameChanged() compares with, so leaving the suggestion alone sends no name.
    state_._initialName = account_.editableDisplayName.isEmpty() ? account_.displayName : account_.editableDisplayName;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 20, 0, 16);
    QLabel* title = makeLabel(QStringLiteral("Edit profile"), QStringLiteral("profileTitle"), {}, this);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800;"));
    title->setContentsMargins(24, 0, 24, 8);
    outer->addWidget(title);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 0, 24, 0);
    layout->setSpacing(10);
    avatar_ = new QLabel(content);
    avatar_->setObjectName(QStringLiteral("profileAvatar"));
    avatar_->setFixedSize(kAvatarSide, kAvatarSide);
    // The placeholder stays if the account has no photo or its photo cannot be loaded.
    avatar_->setPixmap(roundAvatar({}));
    layout->addWidget(avatar_, 0, Qt::AlignHCenter);

    layout->addWidget(makeLabel(QStringLiteral("Display name"), QStringLiteral("displayNameLabel"),
                                QStringLiteral("secondary"), content));
    // A stored name past the limit shows whole; saving names the rule.
    name_ = new LimitedLineEdit(kMaxNameCodePoints, state_._initialName, content);
    name_->setObjectName(QStringLiteral("displayNameField"));
    name_->setAccessibleName(QStringLiteral("Display name"));
    layout->addWidget(name_);
    nameError_ = makeLabel({}, QStringLiteral("displayNameError"), QStringLiteral("error"), content);
    layout->addWidget(nameError_);
    auto* helpRow = new QHBoxLayout;
    const QString help = account_.nameManagedByAdmin
                             ? QStringLiteral("Your administrator-assigned name (") + account_.displayName +
                                   QStringLiteral(") takes priority in the app.")
                             : QStringLiteral("Shown on your profile and new collections.");
    QLabel* helpLine = makeLabel(help, QStringLiteral("displayNameHelp"), QStringLiteral("secondary"), content);
    // Caps the help at three lines, since the assigned name inside it can be long: a spacing of 16
    // gives 16 * 3 + 4 = 52 pixels.
    helpLine->setMaximumHeight(helpLine->fontMetrics().lineSpacing() * 3 + 4);
    helpRow->addWidget(helpLine, 1);
    nameCounter_ = makeLabel({}, QStringLiteral("displayNameCounter"), QStringLiteral("secondary"), content);
    nameCounter_->setWordWrap(false);
    helpRow->addWidget(nameCounter_, 0, Qt::AlignTop);
    layout->addLayout(helpRow);
    // Connected only after the field has its starting text. The handler calls render(), which uses
    // widgets that are created further down.
    connect(name_, &QLineEdit::textChanged, this, [this] { onNameEdited(); });

    layout->addWidget(makeLabel(QStringLiteral("Choose a JPG, PNG or WebP photo up to 10 MB. Your photo is cropped to a "
                                               "square and appears on your mobile profile too. Removing it restores "
                                               "your sign-in photo."),
                                QStringLiteral("profilePhotoNote"), QStringLiteral("secondary"), content));
    choose_ = makeTextButton(QStringLiteral("Choose photo"), QStringLiteral("choosePhotoButton"), content);
    choose_->setIcon(settingsIcon(SettingsGlyph::AddPhoto, theme::scheme().primary));
    choose_->setStyleSheet(QStringLiteral("border: 1px solid %1; border-radius: 18px;").arg(theme::scheme().outline.name()));
    connect(choose_, &QPushButton::clicked, this, [this] { startDetached(_choose(), QStringLiteral("choose photo")); });
    layout->addWidget(choose_, 0, Qt::AlignLeft);
    error_ = makeLabel({}, QStringLiteral("profileError"), QStringLiteral("error"), content);
    layout->addWidget(error_);
    progress_ = new QProgressBar(content);
    progress_->setObjectName(QStringLiteral("profileProgress"));
    // An empty range makes Qt show a moving busy bar, as the work reports no percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    layout->addWidget(progress_);
    layout->addStretch();
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(16, 8, 16, 0);
    // Without a custom photo there is nothing to remove and remove_ stays null, which is why
    // render() checks it.
    if (account_.hasCustomPhoto) {
        remove_ = makeTextButton(QStringLiteral("Remove photo"), QStringLiteral("removePhotoButton"), this);
        connect(remove_, &QPushButton::clicked, this,
                [this] { startDetached(_save(true), QStringLiteral("remove profile photo")); });
        actions->addWidget(remove_);
    }
    actions->addStretch();
    cancel_ = makeTextButton(QStringLiteral("Cancel"), QStringLiteral("profileCancelButton"), this);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (!state_.busy) finish();
    });
    actions->addWidget(cancel_);
    saveButton_ = makeFilledButton(QStringLiteral("Save changes"), QStringLiteral("saveProfileButton"), this);
    saveButton_->setStyleSheet(QStringLiteral("padding: 10px 18px;"));
    connect(saveButton_, &QPushButton::clicked, this,
            [this] { startDetached(_save(false), QStringLiteral("save profile")); });
    actions->addWidget(saveButton_);
    setPrimaryAction(saveButton_);
    outer->addLayout(actions);
    setMinimumHeight(560);

    // Needs every widget above to exist; it hides the empty error labels and the progress bar and
    // sets the first state of the Save button.
    render();

    if (!account_.photoUrl.isEmpty()) {
        // The lambda captures nothing and takes the dialog and address as parameters, because
        // parameters are kept in the coroutine's frame while captures would vanish with the lambda
        // object at the end of this block.
        auto load = [](QPointer<ProfilePhotoDialog> self, QString address) -> QCoro::Task<void> {
            const std::optional<QImage> image = co_await loadRemoteImage(std::move(address), QSize(280, 280));
            // A photo picked while the account's own was still loading must not be painted over by
            // the late arrival.
            if (self && image && !self->state_.newPhoto) self->showPhoto(*image);
        };
        startDetached(load(QPointer<ProfilePhotoDialog>(this), account_.photoUrl), QStringLiteral("profile photo"));
    }
}

// Both sides are trimmed, so typing "Ana " over "Ana" is no change and does not enable Save.
bool ProfilePhotoDialog::_nameChanged() const {
    return name_->text().trimmed() != state_._initialName.trimmed();
}

// Returns the message to show, or nothing for a valid name. The limit applies to the trimmed name,
// which is also the form that is sent, while the counter under the field counts the outer spaces
// too.
std::optional<QString> ProfilePhotoDialog::validateName(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("Enter your display name.");
    if (characterCount(trimmed) > kMaxNameCodePoints) return QStringLiteral("Use no more than 80 characters.");
    return std::nullopt;
}

void ProfilePhotoDialog::onNameEdited() {
    state_.nameError.reset();  // it answered the name as it was
    render();
}

void ProfilePhotoDialog::showPhoto(const QImage& image) { avatar_->setPixmap(roundAvatar(image)); }

// Sets all controls from state_ and the name field, and has to be called after each change to
// either. It never writes the name, so it cannot trigger onNameEdited() again.
void ProfilePhotoDialog::render() {
    setBusy(state_.busy);
    nameCounter_->setText(QString::number(characterCount(name_->text())) + QStringLiteral("/80"));
    name_->setEnabled(!state_.busy);
    nameError_->setVisible(state_.nameError.has_value());
    nameError_->setText(state_.nameError.value_or(QString()));
    choose_->setEnabled(!state_.busy);
    error_->setVisible(state_.error.has_value());
    error_->setText(state_.error.value_or(QString()));
    progress_->setVisible(state_.busy);
    if (remove_) remove_->setEnabled(!state_.busy);
    cancel_->setEnabled(!state_.busy);
    saveButton_->setText(state_.busy ? QStringLiteral("Please wait…") : QStringLiteral("Save changes"));
    // Save needs something to send: a new photo or a changed name. Clearing the name counts as a
    // change, so the button stays enabled and the click brings up the validation message.
    saveButton_->setEnabled(!state_.busy && (state_.newPhoto.has_value() || _nameChanged()));
}

void ProfilePhotoDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (!state_.busy) finish();
        // Accepted even when busy, so that Escape goes no further and cannot close the dialog
        // during a save.
        event->accept();
        return;
    }
    Route::keyPressEvent(event);
}

QCoro::Task<void> ProfilePhotoDialog::_choose() {
    if (state_.busy) co_return;
    QPointer<ProfilePhotoDialog> self(this);
    // Set before the file panel opens and held until the preview is ready, so no save or second
    // panel can start in between.
    state_.busy = true;
    state_.error.reset();
    render();
    const QStringList extensions{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                 QStringLiteral("webp")};
    QCoro::Task<std::optional<QString>> choosing = chooseFile(this, QStringLiteral("Choose photo"), extensions);
    const std::optional<QString> path = co_await std::move(choosing);
    // Each wait needs its own check, because the dialog can be destroyed during any of them and
    // state_ would go with it.
    if (!self) co_return;
    // Cancelling the panel skips this block and keeps a photo chosen earlier.
    if (path && !path->isEmpty()) {
        try {
            QCoro::Task<QByteArray> preparing = prepareProfilePhotoFile(*path);
            const QByteArray jpeg = co_await std::move(preparing);
            if (!self) co_return;
            QCoro::Task<std::optional<QImage>> decoding = decodeImageOffThread(jpeg, QSize(280, 280));
            const std::optional<QImage> shown = co_await std::move(decoding);
            if (!self) co_return;
            // Stored only once preparing and decoding have both finished without throwing; a
            // failure before this leaves the earlier choice and its avatar in place. The prepared
            // bytes are what gets uploaded, the decoded image is for display only.
            state_.newPhoto = jpeg;
            showPhoto(shown.value_or(QImage()));
        } catch (...) {
            if (!self) co_return;
            state_.error = failureText(std::current_exception());
        }
    }
    // A cancelled, a failed and a successful choice all come through here to unlock the controls.
    state_.busy = false;
    render();
}

QCoro::Task<void> ProfilePhotoDialog::_save(bool remove) {
    if (state_.busy) co_return;
    QPointer<ProfilePhotoDialog> self(this);
    // The name is checked before the dialog turns busy, and for a removal too, so an empty name
    // also stops "Remove photo".
    state_.nameError = validateName(name_->text());
    if (state_.nameError) {
        render();
        co_return;
    }
    state_.busy = true;
    state_.error.reset();
    render();
    // An unchanged name is passed as nothing rather than as its old value: "Ana " over "Ana" gives
    // nullopt, "Anna " gives "Anna".
    const std::optional<QString> name = _nameChanged() ? std::optional<QString>(name_->text().trimmed()) : std::nullopt;
    // Held by the coroutine itself, so the backend outlives the call even if the dialog does not.
    const std::shared_ptr<CreatorBackend> backend = backend_;
    try {
        QCoro::Task<DesktopAccount> saving = backend->saveProfilePhoto(account_, state_.newPhoto, name, remove);
        const DesktopAccount updated = co_await std::move(saving);
        if (!self) co_return;
        *saved_ = updated;
        // Comes after the account is stored, since finishing lets the waiting opener go on and
        // read it.
        finish(true);
    } catch (...) {
        if (!self) co_return;
        state_.error = failureText(std::current_exception());
        // The dialog stays open with the typed name and chosen photo intact, ready for another
        // try.
        state_.busy = false;
        render();
    }
}

// Returns the updated account, or nothing when the dialog was cancelled or `from` has no
// navigator.
QCoro::Task<std::optional<DesktopAccount>> openProfilePhotoDialog(QWidget* from,
                                                                  std::shared_ptr<CreatorBackend> backend,
                                                                  DesktopAccount account) {
    Navigator* navigator = Navigator::of(from);
    if (!navigator) co_return std::nullopt;
    auto* dialog = new ProfilePhotoDialog(std::move(backend), std::move(account));
    // Fetched before the push, because the dialog may no longer exist once the push completes.
    const auto outcome = dialog->savedAccount();
    co_await navigator->push(dialog);
    co_return *outcome;
}

}  // namespace kavro::ui
