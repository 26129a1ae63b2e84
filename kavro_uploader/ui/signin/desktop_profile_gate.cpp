/*
 * Loads the account's profile on first show and then displays either the welcome page or the child
 * widget. _load reads the profile and sets hasProfile_; _choose saves the picked type and then
 * calls _load, so the backend's answer, not the click, opens the child. Both keep loading_ and
 * errorMessage_ up to date and call render, which picks spinner, error or choice cards from them.
 * Each checks after its wait that the gate still exists.
 */
#include "kavro_uploader/ui/signin/desktop_profile_gate.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/icons.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {
namespace {

const QString kLoadFailed = QStringLiteral("Could not load your profile. Check your connection and try again.");
const QString kSaveFailed =
    QStringLiteral("Your profile could not be saved. Try again; an existing profile is never replaced.");

// Values outside these three, including an empty Json for an absent field, count as no profile,
// and the user is asked to choose.
bool isKnownType(const Json& value) {
    return value == "photographer" || value == "videographer" || value == "client";
}

// A large choice button: icon, title and subtitle.
QPushButton* makeChoiceCard(const QString& objectName, Glyph glyph, const QString& title, const QString& subtitle) {
    auto* card = new QPushButton;
    card->setObjectName(objectName);
    card->setProperty("kavroKind", QStringLiteral("choice"));
    card->setCursor(Qt::PointingHandCursor);
    card->setAccessibleName(title);
    card->setMinimumHeight(150);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(22, 22, 22, 22);
    auto* icon = new QLabel;
    icon->setPixmap(glyphPixmap(glyph, 34, QColor::fromRgba(theme::kSeed)));
    layout->addWidget(icon);
    QLabel* t = makeLabel(title, objectName + QStringLiteral("Title"));
    QFont f = t->font();
    f.setPointSizeF(f.pointSizeF() * 1.2);
    f.setWeight(QFont::Bold);
    t->setFont(f);
    layout->addWidget(t);
    layout->addWidget(makeLabel(subtitle, objectName + QStringLiteral("Subtitle"), QStringLiteral("secondary")));
    // The labels lie on top of the button. Letting mouse events pass through makes a click on the
    // icon or text press the card.
    for (QLabel* label : card->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The arguments fill the markers by number, not by place: %1 is the card colour, %2 the
    // highlight on hover or focus, and %3 the normal outline, though %3 comes before %2 in the
    // text.
    card->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: %1; border: 1px solid %3; border-radius: 20px; "
        "text-align: left; } QPushButton:hover, QPushButton:focus { border: 2px solid %2; }")
                            .arg(QColor::fromRgba(theme::kCard).name(), QColor::fromRgba(theme::kSeed).name(),
                                 theme::scheme().outline.name()));
    return card;
}

}  // namespace

DesktopProfileGate::DesktopProfileGate(std::shared_ptr<CreatorBackend> backend, QString uid, ChildBuilder child,
                                       QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)), uid_(std::move(uid)), childBuilder_(std::move(child)) {
    setObjectName(QStringLiteral("profileGate"));
    stack_ = new QStackedLayout(this);

    welcomePage_ = makePage(QStringLiteral("profileWelcomePage"));
    auto* page = new QVBoxLayout(welcomePage_);
    page->setContentsMargins(24, 16, 24, 24);
    auto* bar = new QHBoxLayout;
    QLabel* title = makeLabel(QStringLiteral("Welcome to Kavro Haven"), QStringLiteral("profileTitle"));
    QFont tf = title->font();
    tf.setPointSizeF(tf.pointSizeF() * 1.3);
    tf.setWeight(QFont::Bold);
    title->setFont(tf);
    bar->addWidget(title, 1);
    signOut_ = makeTextButton(QStringLiteral("Sign out"), QStringLiteral("profileSignOutButton"));
    connect(signOut_, &QPushButton::clicked, this, [this] {
        // Matches the disabled state set in render: no sign-out starts while a profile is being
        // read or saved.
        if (loading_) return;
        startDetached(backend_->signOut(false), QStringLiteral("Sign-out failed"));
    });
    bar->addWidget(signOut_);
    page->addLayout(bar);

    auto* body = new QWidget;
    QVBoxLayout* card = makeCenteredCard(body, 760, QStringLiteral("profileCard"));
    spinner_ = new Spinner;
    spinner_->setObjectName(QStringLiteral("profileProgress"));
    card->addWidget(spinner_, 0, Qt::AlignHCenter);

    errorBox_ = new QWidget;
    auto* errorLayout = new QVBoxLayout(errorBox_);
    errorText_ = makeLabel({}, QStringLiteral("profileError"), QStringLiteral("error"));
    errorText_->setAlignment(Qt::AlignCenter);
    errorLayout->addWidget(errorText_);
    QPushButton* retry = makeFilledButton(QStringLiteral("Try again"), QStringLiteral("profileTryAgainButton"));
    // Reloads even when the error came from a save. If the account still has no profile, the
    // choice cards come back and the user can pick again.
    connect(retry, &QPushButton::clicked, this,
            [this] { startDetached(_load(), QStringLiteral("Profile load failed")); });
    errorLayout->addWidget(retry, 0, Qt::AlignHCenter);
    card->addWidget(errorBox_);

    choices_ = new QWidget;
    auto* choiceLayout = new QVBoxLayout(choices_);
    choiceLayout->setSpacing(12);
    choiceLayout->addWidget(makeLabel(QStringLiteral("How will you use Kavro Haven?"),
                                      QStringLiteral("profileQuestion"), QStringLiteral("title")));
    choiceLayout->addWidget(makeLabel(QStringLiteral("Choose your profile. Existing collections, purchases and "
                                                     "account details stay with the same account."),
                                      QStringLiteral("profileExplanation"), QStringLiteral("secondary")));
    auto* cards = new QHBoxLayout;
    cards->setSpacing(16);
    QPushButton* pro = makeChoiceCard(QStringLiteral("professionalCard"), Glyph::Camera,
                                      QStringLiteral("Photo & Video Professional"),
                                      QStringLiteral("Create collections and share your work with recipients."));
    QPushButton* recipient = makeChoiceCard(
        QStringLiteral("recipientCard"), Glyph::PhotoLibrary, QStringLiteral("Photo & Video Recipient"),
        QStringLiteral("Receive collections shared by professionals and download your files."));
    // The professional card saves \"photographer\", although _load also accepts \"videographer\"
    // as an existing profile.
    connect(pro, &QPushButton::clicked, this, [this] {
        startDetached(_choose(QStringLiteral("photographer")), QStringLiteral("Profile save failed"));
    });
    connect(recipient, &QPushButton::clicked, this,
            [this] { startDetached(_choose(QStringLiteral("client")), QStringLiteral("Profile save failed")); });
    cards->addWidget(pro);
    cards->addWidget(recipient);
    choiceLayout->addLayout(cards);
    card->addWidget(choices_);
    page->addWidget(body, 1);
    stack_->addWidget(welcomePage_);
    // loading_ starts out true, so this first pass shows the spinner and hides the cards before
    // any request is made.
    render();
}

void DesktopProfileGate::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Later show events must not load again; a gate that already displays its child would
    // otherwise repeat the request on each return to it.
    if (started_) return;
    started_ = true;
    startDetached(_load(), QStringLiteral("Profile load failed"));
}

// Does not check loading_ itself: callers rely on the retry button being hidden during a load and
// on _choose having its own check.
QCoro::Task<void> DesktopProfileGate::_load() {
    QPointer<DesktopProfileGate> self(this);
    loading_ = true;
    errorMessage_.reset();
    render();
    // Held locally so the backend outlives a gate that is destroyed during the wait.
    const auto backend = backend_;
    try {
        const Json profile = co_await backend->resolveAccountProfile();
        // One recognised field is enough: a profile without profileType but with creatorRole
        // \"client\" passes.
        if (self)
            hasProfile_ = isKnownType(profile.value("profileType", Json())) ||
                          isKnownType(profile.value("creatorRole", Json()));
    } catch (...) {
        // hasProfile_ is left alone, so a failed first load shows the error and not the choice
        // cards, which could suggest that the account has no profile.
        if (self) errorMessage_ = kLoadFailed;
    }
    if (!self) co_return;
    loading_ = false;
    render();
}

QCoro::Task<void> DesktopProfileGate::_choose(QString profileType) {
    // Drops a second click, so two saves with different types cannot run side by side.
    if (loading_) co_return;
    QPointer<DesktopProfileGate> self(this);
    loading_ = true;
    errorMessage_.reset();
    render();
    const auto backend = backend_;
    try {
        co_await backend->registerAccountProfile(profileType);
    } catch (...) {
        // The handler ends the coroutine itself, because falling through would reload and wipe the
        // save error.
        if (!self) co_return;
        loading_ = false;
        errorMessage_ = kSaveFailed;
        render();
        co_return;
    }
    if (!self) co_return;
    loading_ = false;  // _load sets it again at once
    co_await _load();
}

void DesktopProfileGate::render() {
    if (hasProfile_) {
        // The child is built when a profile is first known and then reused. Until that point
        // nothing of it exists, so it cannot do work for an account without a profile type.
        if (!child_) {
            child_ = childBuilder_ ? childBuilder_() : new QWidget;
            stack_->addWidget(child_);
        }
        stack_->setCurrentWidget(child_);
        return;
    }
    stack_->setCurrentWidget(welcomePage_);
    signOut_->setEnabled(!loading_);
    spinner_->setVisible(loading_);
    // Spinner, error box and choice cards exclude one another: loading hides the other two, and an
    // error hides the cards.
    errorBox_->setVisible(!loading_ && errorMessage_.has_value());
    errorText_->setText(errorMessage_.value_or(QString()));
    choices_->setVisible(!loading_ && !errorMessage_);
}

}  // namespace kavro::ui
