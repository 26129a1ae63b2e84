/*
 * Builds the bar at the top of the workspace and keeps it in step with the screen's account and
 * role. The constructor creates every widget once and wires the clicks to the screen's methods,
 * starting the coroutines among them detached; `refresh()` then rereads the state and adjusts
 * texts, widths, visibility and focus. The photo arrives later through `loadPhoto()`, and
 * `photoAddress_` decides whether a finished load still belongs to the account shown.
 * `setWindowWidth()` keeps the account block's width limit in a dynamic property and refreshes
 * only when that limit changes.
 */
#include "kavro_uploader/ui/workspace/workspace_app_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "kavro_common/config.h"
#include "kavro_common/coro.h"
#include "kavro_uploader/ui/icons.h"
#include "kavro_uploader/ui/images/image_cache.h"
#include "kavro_uploader/ui/keyboard/key_regions.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/workspace/clipped_text.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {
namespace {

// The picture is scaled to fit 68 device pixels and marked with ratio 2, so it measures 34 logical
// pixels, the size of the label that shows it. If the file cannot be loaded, the null pixmap is
// returned and the label stays blank.
QPixmap brandMark() {
    QPixmap pixmap(appContentsDir() + QStringLiteral("/Resources/assets/brand_mark.png"));
    if (pixmap.isNull()) return pixmap;
    pixmap = pixmap.scaled(68, 68, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pixmap.setDevicePixelRatio(2.0);
    return pixmap;
}

// The button is made without a parent; adding it to the bar's layout hands it over to the bar,
// which then owns it.
QPushButton* makeBarAction(const QString& text, Icon icon, QColor color, const QString& objectName) {
    auto* button = new QPushButton(text);
    button->setObjectName(objectName);
    button->setProperty("kavroKind", QStringLiteral("barAction"));
    button->setIcon(makeIcon(icon, color));
    button->setIconSize(QSize(20, 20));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

// Cutting at a grapheme boundary keeps a letter and its combining accent together, where taking
// one QChar would split them or halve a surrogate pair. For "anna" the boundary is 1 and the
// result "A". Upper-casing may lengthen the text: "ß" becomes "SS".
QString firstGraphemeUpper(const QString& text) {
    if (text.isEmpty()) return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = finder.toNextBoundary();
    // `toNextBoundary()` gives -1 when it finds no boundary; one code unit is taken then.
    return text.left(end > 0 ? end : 1).toUpper();
}

// A button as every other: the mouse, Space and (through the frame) Return
// and keypad Enter press it, and nothing else does.
AvatarButton::AvatarButton(QWidget* parent) : QAbstractButton(parent) {
    // The paint code draws into a literal 38 by 38 square, so this size, `sizeHint()` and the
    // numbers there must change together.
    setFixedSize(38, 38);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
}

void AvatarButton::setLetterFrom(const QString& label) {
    letter_ = firstGraphemeUpper(label);
    setAccessibleName(letter_);
    update();
}

void AvatarButton::setPhoto(const QPixmap& photo) {
    photo_ = photo;
    update();
}

void AvatarButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, 38, 38));
    const auto& s = theme::scheme();
    p.fillPath(circle, isEnabled() ? s.primaryContainer : s.surfaceContainer);
    if (!photo_.isNull()) {
        // The clip cuts the photo's corners to the circle. The fill painted before it shows
        // through any transparent parts, and the early return keeps the letter from being drawn
        // over the photo.
        p.setClipPath(circle);
        p.drawPixmap(QRect(0, 0, 38, 38), photo_);
        return;
    }
    QFont f = font();
    f.setPixelSize(16);
    f.setWeight(QFont::Black);
    p.setFont(f);
    p.setPen(isEnabled() ? s.onPrimaryContainer : s.onSurfaceVariant);
    p.drawText(rect(), Qt::AlignCenter, letter_);
}

WorkspaceAppBar::WorkspaceAppBar(UploaderWorkspaceScreen* screen, QWidget* parent)
    : QWidget(parent), screen_(screen) {
    setObjectName(QStringLiteral("workspaceAppBar"));
    markKeyRegion(this);
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedHeight(64);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 12, 8);
    row->setSpacing(8);

    title_ = new QPushButton;
    title_->setObjectName(QStringLiteral("workspaceTitleButton"));
    title_->setProperty("kavroKind", QStringLiteral("barTitle"));
    title_->setAccessibleName(QStringLiteral("Kavro Haven"));
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* titleRow = new QHBoxLayout(title_);
    titleRow->setContentsMargins(4, 0, 8, 0);
    titleRow->setSpacing(10);
    auto* mark = new QLabel;
    mark->setObjectName(QStringLiteral("workspaceBrandMark"));
    mark->setFixedSize(34, 34);
    mark->setPixmap(brandMark());
    mark->setScaledContents(true);
    titleRow->addWidget(mark);
    auto* name = new ClippedText(QStringLiteral("Kavro Haven"));
    name->setObjectName(QStringLiteral("workspaceTitle"));
    QFont heavy = name->font();
    heavy.setPixelSize(20);
    heavy.setWeight(QFont::Black);
    name->setFont(heavy);
    name->setMinimumWidth(60);
    titleRow->addWidget(name, 1);
    // The mark and the name lie on top of the title button. Letting the mouse pass through them
    // makes a click anywhere on the title reach the button.
    for (QWidget* w : {static_cast<QWidget*>(mark), static_cast<QWidget*>(name)})
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A push button takes its size hint from its own text and icon, not from a layout placed
    // inside it, so the height is set by hand.
    title_->setMinimumHeight(44);
    title_->setMaximumWidth(220);
    connect(title_, &QPushButton::clicked, this, [this] {
        if (screen_->isProfessional()) screen_->showHome();
    });
    row->addWidget(title_, 1);
    row->addStretch(0);

    avatar_ = new AvatarButton;
    avatar_->setObjectName(QStringLiteral("avatarButton"));
    connect(avatar_, &AvatarButton::clicked, this, [this] {
        startDetached(screen_->_editProfile(), QStringLiteral("Profile dialog failed"));
    });
    row->addWidget(avatar_);

    accountBlock_ = new QWidget;
    accountBlock_->setObjectName(QStringLiteral("accountBlock"));
    accountBlock_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* block = new QVBoxLayout(accountBlock_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(0);
    label_ = new ClippedText;
    label_->setObjectName(QStringLiteral("accountLabel"));
    label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont bold = label_->font();
    bold.setWeight(QFont::Bold);
    label_->setFont(bold);
    identifier_ = new ClippedText;
    identifier_->setObjectName(QStringLiteral("accountIdentifier"));
    identifier_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont small = identifier_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    identifier_->setFont(small);
    QPalette muted = identifier_->palette();
    muted.setColor(QPalette::WindowText, theme::scheme().onSurfaceVariant);
    identifier_->setPalette(muted);
    block->addWidget(label_);
    block->addWidget(identifier_);
    row->addWidget(accountBlock_);
    row->addSpacing(8);

    // The colours for the icons are taken once, while the bar is built; `refresh()` does not read
    // them again.
    const QColor onSurface = theme::scheme().onSurface;
    home_ = makeBarAction(QStringLiteral("Home"), Icon::Home, onSurface, QStringLiteral("homeButton"));
    connect(home_, &QPushButton::clicked, this, [this] { screen_->showHome(); });
    row->addWidget(home_);
    refresh_ = makeBarAction(QStringLiteral("Refresh"), Icon::Refresh, onSurface, QStringLiteral("refreshButton"));
    // A click leaves the keyboard where it was (a card of the list keeps it
    // across the reload); Tab still reaches it.
    refresh_->setFocusPolicy(Qt::TabFocus);
    connect(refresh_, &QPushButton::clicked, this,
            [this] { startDetached(screen_->_load(true), QStringLiteral("Workspace load failed")); });
    row->addWidget(refresh_);
    signOut_ = makeBarAction(QStringLiteral("Sign out"), Icon::Logout, theme::scheme().error,
                             QStringLiteral("workspaceSignOutButton"));
    signOut_->setProperty("kavroTone", QStringLiteral("danger"));
    connect(signOut_, &QPushButton::clicked, this,
            [this] { startDetached(screen_->_confirmSignOut(), QStringLiteral("Sign-out failed")); });
    row->addWidget(signOut_);
    // The unset property reads as 0, so this call sets the limit to 170 and runs `refresh()`. It
    // has to come after all widgets exist, since `refresh()` uses them without checking for null.
    setWindowWidth(0);
    refresh();
}

void WorkspaceAppBar::refresh() {
    const DesktopAccount account = screen_->_currentAccount();
    const bool professional = screen_->isProfessional();
    label_->setText(account.label());
    identifier_->setText(account.identifier());
    accountBlock_->setToolTip(account.label() + QLatin1Char('\n') + account.identifier());
    label_->setToolTip(accountBlock_->toolTip());
    identifier_->setToolTip(accountBlock_->toolTip());
    // Measured after the texts are set, so the block is as wide as the longer one but never above
    // the limit. With hints of 220 and 180 it becomes 170 in a narrow window and 220 in a wide
    // one; the tooltips carry both texts in full.
    const int needed = std::max(label_->sizeHint().width(), identifier_->sizeHint().width());
    accountBlock_->setFixedWidth(std::min(needed, accountBlockMaxWidth()));
    avatar_->setLetterFrom(account.label());
    // Only a changed address starts a load, so repeated refreshes neither flicker nor fetch again,
    // and a failed load is not retried while the address stays the same. The new address is stored
    // before the load starts because `loadPhoto()` compares against it, and the old photo is
    // cleared at once so that it never stands beside another account's name.
    if (account.photoUrl != photoAddress_) {
        photoAddress_ = account.photoUrl;
        avatar_->setPhoto({});
        if (!photoAddress_.isEmpty()) startDetached(loadPhoto(photoAddress_), QStringLiteral("Account photo failed"));
    }
    avatar_->setToolTip(professional ? QStringLiteral("Edit profile") : QStringLiteral("Profile"));
    avatar_->setEnabled(professional);
    home_->setVisible(professional);
    // Home is disabled while the landing is already the current view; for a recipient it is hidden
    // altogether.
    home_->setEnabled(screen_->state()._creatorView != _CreatorView::home);
    title_->setCursor(professional ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // A recipient's title does nothing, so it is no stop for the keyboard.
    title_->setFocusPolicy(professional ? Qt::StrongFocus : Qt::NoFocus);
}

// The address is taken by value, so the coroutine keeps the one it began with while
// `photoAddress_` may move on.
QCoro::Task<void> WorkspaceAppBar::loadPhoto(QString address) {
    QPointer<WorkspaceAppBar> self(this);
    const std::optional<QImage> image = co_await ImageCache::instance().load(QUrl(address), ImageBox::icon(76));
    // The bar may be gone after the wait, so `self` is tested before any member is read. If the
    // address changed from A to B meanwhile, A's late image is dropped and only B's is shown.
    if (!self || address != photoAddress_ || !image) co_return;
    QPixmap photo = QPixmap::fromImage(*image);
    // 76 pixels at ratio 2 make the avatar's 38 logical pixels.
    photo.setDevicePixelRatio(2.0);
    avatar_->setPhoto(photo);
}

// A width of 899 gives 170 and 900 gives 300. While a resize stays on one side of 900 the limit is
// unchanged, and the early return spares a refresh for each step.
void WorkspaceAppBar::setWindowWidth(int width) {
    const int max = width >= 900 ? 300 : 170;
    if (property("accountMax").toInt() == max) return;
    setProperty("accountMax", max);
    refresh();
}

int WorkspaceAppBar::accountBlockMaxWidth() const {
    const int max = property("accountMax").toInt();
    // Until `setWindowWidth()` has stored a limit the property reads as 0, and the narrow limit
    // applies.
    return max > 0 ? max : 170;
}

}  // namespace kavro::ui
