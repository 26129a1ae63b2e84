/*
 * Keeps a signed-in user's content on screen only while the desktop session passes its checks. The
 * first show installs the revocation hook, listens for resume and suspension, starts the timer and
 * runs _check. A good check stores account_ and lets render build the content; a failed one shows
 * the error page, and a revoked session leads to _remoteSignOut. Once a sign-out has begun,
 * signOutBegun stops new checks and discards the results of running ones. The page always comes
 * from render, which reads suspended_, account_, errorMessage_ and signingOut_.
 */
#include "kavro_uploader/ui/signin/desktop_session_guard.h"

#include <QLabel>
#include <QPixmapCache>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_common/debug_print.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/app_lifecycle.h"
#include "kavro_uploader/ui/icons.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/signin/account_suspended_screen.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {
namespace {

const QString kCheckFailed =
    QStringLiteral("We couldn\u2019t verify this computer\u2019s connection. Check your internet and try again.");

}  // namespace

DesktopSessionGuard::DesktopSessionGuard(std::shared_ptr<CreatorBackend> backend, QString uid, Builder builder,
                                         SessionTimings timings, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)), uid_(std::move(uid)), builder_(std::move(builder)),
      timings_(timings) {
    setObjectName(QStringLiteral("sessionGuard"));
    stack_ = new QStackedLayout(this);

    progressPage_ = makePage(QStringLiteral("sessionProgress"));
    auto* progressLayout = new QVBoxLayout(progressPage_);
    progressLayout->addStretch();
    progressLayout->addWidget(new Spinner, 0, Qt::AlignHCenter);
    progressLayout->addSpacing(16);
    progressCaption_ = makeLabel({}, QStringLiteral("sessionProgressCaption"), QStringLiteral("secondary"));
    progressCaption_->setAlignment(Qt::AlignCenter);
    progressLayout->addWidget(progressCaption_);
    progressLayout->addStretch();
    stack_->addWidget(progressPage_);

    errorPage_ = makePage(QStringLiteral("sessionErrorPage"));
    QVBoxLayout* card = makeCenteredCard(errorPage_, 480, QStringLiteral("sessionErrorCard"));
    auto* icon = new QLabel;
    icon->setPixmap(glyphPixmap(Glyph::CloudOff, 48, theme::scheme().onSurfaceVariant));
    card->addWidget(icon, 0, Qt::AlignHCenter);
    errorText_ = makeLabel({}, QStringLiteral("sessionErrorMessage"));
    errorText_->setAlignment(Qt::AlignCenter);
    card->addWidget(errorText_);
    QPushButton* retry = makeFilledButton(QStringLiteral("Try again"), QStringLiteral("tryAgainButton"));
    connect(retry, &QPushButton::clicked, this,
            [this] { startDetached(_check(), QStringLiteral("Desktop session check failed")); });
    card->addWidget(retry);
    QPushButton* signOut = makeTextButton(QStringLiteral("Sign out"), QStringLiteral("signOutButton"));
    connect(signOut, &QPushButton::clicked, this,
            [this] { startDetached(_remoteSignOut(), QStringLiteral("Desktop sign-out failed")); });
    card->addWidget(signOut, 0, Qt::AlignHCenter);
    stack_->addWidget(errorPage_);

    timer_.setInterval(timings_.checkInterval);
    connect(&timer_, &QTimer::timeout, this,
            [this] { startDetached(_check(), QStringLiteral("Desktop session check failed")); });
    render();
}

DesktopSessionGuard::~DesktopSessionGuard() {
    timer_.stop();
    // The hook must not outlive the guard that installed it.
    if (backend_) backend_->onSessionRevoked = nullptr;
}

void DesktopSessionGuard::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs the setup once; repeating it on later show events would connect the resume and
    // suspension handlers again, and each signal would then be handled several times.
    if (started_) return;
    started_ = true;
    connect(&AppLifecycle::instance(), &AppLifecycle::resumed, this,
            [this] { startDetached(_check(), QStringLiteral("Desktop session check failed")); });
    QPointer<DesktopSessionGuard> self(this);
    // The hook is stored in the backend, which can outlive this widget, so it captures a guarded
    // pointer instead of this.
    backend_->onSessionRevoked = [self] {
        if (self) startDetached(self->_remoteSignOut(), QStringLiteral("Desktop sign-out failed"));
    };
    connect(&suspendedAccountUid(), &SuspendedAccountUid::changed, this, &DesktopSessionGuard::onSuspendedChanged);
    timer_.start();
    startDetached(_check(), QStringLiteral("Desktop session check failed"));
}

bool DesktopSessionGuard::signOutBegun() const {
    // The backend's flag counts beside the guard's own, so a sign-out begun outside _remoteSignOut
    // also stops the checks.
    return signingOut_ || (backend_ && backend_->signOutStarted);
}

QCoro::Task<void> DesktopSessionGuard::_check() {
    // Timer, resume and the retry button can all ask for a check; one that arrives while another
    // is running is dropped, not queued.
    if (checking_ || signOutBegun()) co_return;
    QPointer<DesktopSessionGuard> self(this);
    checking_ = true;
    const auto backend = backend_;
    try {
        // Without a time limit a request that hangs would leave checking_ set, and every later
        // check would be turned away.
        DesktopAccount account = co_await withTimeout(backend->checkDesktopSession(), timings_.checkTimeout,
                                                     "The session check did not finish in time.");
        if (self && !signOutBegun()) {
            account_ = account;
            errorMessage_.reset();
            render();
            // Comes after render, so content built there for the first time can already be
            // connected. Existing content is not rebuilt and learns of the new account through
            // this signal.
            emit accountRefreshed(account);
        }
    } catch (const DesktopSessionRevokedException&) {
        if (self && !signOutBegun()) {
            checking_ = false;
            // Started detached because C++ does not allow co_await inside a catch handler.
            startDetached(_remoteSignOut(), QStringLiteral("Desktop sign-out failed"));
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        debugPrint(QStringLiteral("Desktop session check failed: ") + _cleanError(error));
        // Once a sign-out has begun, no result of a check that was already
        // running is applied.
        if (self && !signOutBegun()) {
            // Pages pushed above the gate would hide the error or suspended page. The timer goes
            // on, so a later good check clears the error and builds the content anew.
            closeInnerPages();
            if (isAccountSuspended(error))
                suspended_ = true;
            else
                errorMessage_ = kCheckFailed;
            render();
        }
    }
    if (self) checking_ = false;
}

QCoro::Task<void> DesktopSessionGuard::_remoteSignOut() {
    // Several triggers can ask for the same sign-out: the hook, a button and a revoked check. The
    // first one wins, and before the first show there is nothing to sign out from.
    if (signOutBegun() || !started_) co_return;
    // Set before anything else, so checks and suspension changes that arrive during the steps
    // below are ignored.
    signingOut_ = true;
    timer_.stop();
    render();
    closeInnerPages();
    // The cache is shared by the whole application; clearing it keeps pictures from this account
    // from lingering for the next user.
    QPixmapCache::clear();
    // Clears the shared mark only if it names this user; another account's suspension is left in
    // place.
    if (suspendedAccountUid().value() == uid_) suspendedAccountUid().set(std::nullopt);
    const auto backend = backend_;
    co_await backend->signOut(true);
}

void DesktopSessionGuard::closeInnerPages() {
    if (Navigator* navigator = Navigator::of(this)) navigator->popToFirst();
}

void DesktopSessionGuard::onSuspendedChanged(const std::optional<QString>& uid) {
    // Shown means mounted, not visible: a full page pushed above hides the
    // whole gate chain, and the suspension must still cover it.
    if (!started_ || signOutBegun() || !uid || *uid != uid_) return;
    closeInnerPages();
    suspended_ = true;
    render();
}

void DesktopSessionGuard::render() {
    // Suspension comes before every other state, so the suspended page also stays up while the
    // sign-out started from it is running.
    if (suspended_) {
        if (!suspendedPage_) {
            suspendedPage_ = new AccountSuspendedScreen(QStringLiteral("Sign out"), [this] {
                startDetached(_remoteSignOut(), QStringLiteral("Desktop sign-out failed"));
            });
            stack_->addWidget(suspendedPage_);
        }
        stack_->setCurrentWidget(suspendedPage_);
        return;
    }
    if (account_ && !errorMessage_ && !signingOut_) {
        if (!content_) {
            // The builder gets the guard as well as the account. An empty builder gives a blank
            // widget instead of a failing call.
            content_ = builder_ ? builder_(*account_, this) : new QWidget;
            stack_->addWidget(content_);
        }
        stack_->setCurrentWidget(content_);
        return;
    }
    // The content is replaced, not hidden: nothing of it keeps running
    // behind the error or sign-out page.
    if (content_) {
        stack_->removeWidget(content_);
        content_->deleteLater();
        content_ = nullptr;
    }
    // No error here means either signing out or still waiting for the first good check; the
    // caption tells the two apart.
    if (!errorMessage_) {
        progressCaption_->setText(signingOut_ ? QStringLiteral("Signing out this computer\u2026")
                                              : QStringLiteral("Checking your secure connection\u2026"));
        stack_->setCurrentWidget(progressPage_);
        return;
    }
    errorText_->setText(*errorMessage_);
    stack_->setCurrentWidget(errorPage_);
}

}  // namespace kavro::ui
