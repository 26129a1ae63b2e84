/*
 * Runs one QR sign-in at a time. The first show calls _start, which asks the backend for a
 * session, stores it in session_ and starts two timers: one drives _poll, the other ends the
 * session at its expiry time. Both coroutines write their outcome to session_, approving_,
 * errorMessage_ or suspended_ and then call render, which derives the page from those four. A
 * replaced session can still have a poll under way, so a result counts only if _isCurrent accepts
 * its session. After a wait the coroutines must also check that the widget still exists.
 */
#include "kavro_uploader/ui/signin/desktop_connect_screen.h"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "kavro_common/config.h"
#include "kavro_common/coro.h"
#include "kavro_common/debug_print.h"
#include "kavro_common/errors.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/app_lifecycle.h"
#include "kavro_uploader/ui/signin/account_suspended_screen.h"
#include "kavro_uploader/ui/signin/qr_code_view.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {
namespace {

const QString kExpired = QStringLiteral("This QR code expired. Generate a new one.");
const QString kCancelled =
    QStringLiteral("Connection cancelled on your phone. Generate a new QR code to try again.");
const QString kUnavailable = QStringLiteral("This connection code is no longer available. Generate a new QR code.");
const QString kNotKept =
    QStringLiteral("This sign-in could not be kept in the system keyring. Generate a new QR code to try again.");

// The keyring refused to keep the sign-in the phone approved (its unlock
// prompt was cancelled, say): that approval is used up, so polling again can
// only hear that the code is gone.
bool keyringRefused(std::exception_ptr error) {
    // An exception_ptr hides its type, so the error is thrown again just to let the handlers sort
    // it; it must not be null. Another type, or an IdentityAuthError with another code, gives
    // false, and _poll then keeps retrying.
    try {
        std::rethrow_exception(error);
    } catch (const IdentityAuthError& e) {
        return e.code() == "keychain-error";
    } catch (...) {
        return false;
    }
}

QPixmap brandMark() {
    const QString path = appContentsDir() + QStringLiteral("/Resources/assets/brand_mark.png");
    QPixmap pixmap(path);
    // A missing image leaves the label empty; the rest of the screen does not depend on it.
    if (pixmap.isNull()) return pixmap;
    // The image is fitted into 116 device pixels and marked as two per logical unit, so it covers
    // 116 / 2 = 58 units, the fixed size of the brandMark label, and stays sharp on dense
    // displays.
    pixmap = pixmap.scaled(116, 116, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pixmap.setDevicePixelRatio(2.0);
    return pixmap;
}

}  // namespace

DesktopConnectScreen::DesktopConnectScreen(std::shared_ptr<CreatorBackend> backend, SessionTimings timings,
                                           QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)), timings_(timings) {
    setObjectName(QStringLiteral("connectScreen"));
    stack_ = new QStackedLayout(this);

    connectPage_ = makePage(QStringLiteral("connectPage"));
    QVBoxLayout* card = makeCenteredCard(connectPage_, 540, QStringLiteral("connectCard"));
    card->setSpacing(12);
    auto* mark = new QLabel;
    mark->setObjectName(QStringLiteral("brandMark"));
    mark->setFixedSize(58, 58);
    mark->setPixmap(brandMark());
    card->addWidget(mark, 0, Qt::AlignHCenter);
    QLabel* title = makeLabel(QStringLiteral("Kavro Haven"), QStringLiteral("connectTitle"), QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    card->addWidget(title);
    QLabel* instruction = makeLabel(
        QStringLiteral("Open Kavro Haven on your phone. In your profile, open \u201CConnected computers\u201D, choose "
                       "\u201CConnect a computer\u201D and scan this QR code."),
        QStringLiteral("connectInstruction"), QStringLiteral("secondary"));
    instruction->setAlignment(Qt::AlignCenter);
    card->addWidget(instruction);
    card->addSpacing(8);

    progress_ = new Spinner;
    progress_->setObjectName(QStringLiteral("connectProgress"));
    card->addWidget(progress_, 0, Qt::AlignHCenter);
    heading_ = makeLabel({}, QStringLiteral("connectHeading"), QStringLiteral("heading"));
    heading_->setAlignment(Qt::AlignCenter);
    card->addWidget(heading_);

    // Takes the place of the QR view once the phone has approved: render shows one or the other,
    // never both.
    waitingBox_ = new QWidget;
    waitingBox_->setObjectName(QStringLiteral("approvalWaiting"));
    waitingBox_->setFixedSize(180, 180);
    auto* waitingLayout = new QVBoxLayout(waitingBox_);
    waitingLayout->addWidget(new Spinner, 0, Qt::AlignCenter);
    card->addWidget(waitingBox_, 0, Qt::AlignHCenter);
    qr_ = new QrCodeView(nullptr, 180, 10);
    card->addWidget(qr_, 0, Qt::AlignHCenter);

    manualCaption_ = makeLabel(QStringLiteral("Or enter this code manually"), QStringLiteral("manualCodeCaption"),
                               QStringLiteral("secondary"));
    manualCaption_->setAlignment(Qt::AlignCenter);
    card->addWidget(manualCaption_);
    manualCode_ = makeLabel({}, QStringLiteral("manualCode"));
    manualCode_->setAlignment(Qt::AlignCenter);
    manualCode_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont codeFont = manualCode_->font();
    codeFont.setPointSizeF(codeFont.pointSizeF() * 1.8);
    codeFont.setWeight(QFont::ExtraBold);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    manualCode_->setFont(codeFont);
    card->addWidget(manualCode_);

    status_ = makeLabel({}, QStringLiteral("connectStatus"), QStringLiteral("secondary"));
    status_->setAlignment(Qt::AlignCenter);
    card->addWidget(status_);
    error_ = makeLabel({}, QStringLiteral("connectError"), QStringLiteral("error"));
    error_->setAlignment(Qt::AlignCenter);
    card->addWidget(error_);
    regenerate_ = makeFilledButton(QStringLiteral("Generate new QR code"), QStringLiteral("generateNewQrButton"));
    connect(regenerate_, &QPushButton::clicked, this, [this] { startDetached(_start(), QStringLiteral("Desktop sign-in setup failed")); });
    card->addWidget(regenerate_);
    stack_->addWidget(connectPage_);

    // Ticks keep coming while a poll still waits for its answer. _poll turns those away, so a slow
    // reply does not stack up requests.
    pollTimer_.setInterval(timings_.pollInterval);
    connect(&pollTimer_, &QTimer::timeout, this, [this] {
        if (session_) startDetached(_poll(*session_), QStringLiteral("Desktop sign-in failed"));
    });
    expiryTimer_.setSingleShot(true);
    connect(&expiryTimer_, &QTimer::timeout, this, [this] {
        if (session_) _expire(*session_);
    });
    connect(&AppLifecycle::instance(), &AppLifecycle::resumed, this, &DesktopConnectScreen::_onResumed);
    // Sets the first visibility once all widgets exist: with no session and no error, only the
    // progress spinner shows below the instruction.
    render();
}

// Stopping the timers does not cancel a coroutine that is still waiting; that one finds out
// through its QPointer that the screen is gone.
DesktopConnectScreen::~DesktopConnectScreen() { _stopTimers(); }

void DesktopConnectScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt sends a show event again after each hide, and a second _start would throw away the code
    // the user may be scanning.
    if (started_) return;
    started_ = true;
    startDetached(_start(), QStringLiteral("Desktop sign-in setup failed"));
}

void DesktopConnectScreen::_stopTimers() {
    pollTimer_.stop();
    expiryTimer_.stop();
}

bool DesktopConnectScreen::_isCurrent(const DesktopSession& session) const {
    // Compares ids, because callers hold copies of the session. With session_ empty nothing is
    // current, so late results are dropped after an end or a restart.
    return session_ && session_->sessionId == session.sessionId;
}

// Drops the old session before asking for a new one, so late answers for the old code are ignored
// and the page falls back to the spinner. On failure errorMessage_ is set without a session, which
// brings up the button that starts over.
QCoro::Task<void> DesktopConnectScreen::_start() {
    QPointer<DesktopConnectScreen> self(this);
    _stopTimers();
    session_.reset();
    errorMessage_.reset();
    approving_ = false;
    render();
    // The coroutine's own reference keeps the backend alive if the screen is destroyed during the
    // wait.
    const auto backend = backend_;
    try {
        DesktopSession session = co_await backend->startDesktopSignIn();
        if (!self) co_return;
        // Must be set before the expiry check below, because _end ignores a session that is not
        // the current one.
        session_ = session;
        render();
        // The distance is signed: a session with 90 s left gives 90000, one that ran out 5 s ago
        // gives -5000 and ends at once without starting a timer.
        const qint64 remaining = QDateTime::currentDateTimeUtc().msecsTo(session.expiresAt);
        if (remaining <= 0) {
            _expire(session);
            co_return;
        }
        // QTimer counts in int milliseconds, so the 64-bit distance is capped before it is
        // narrowed.
        expiryTimer_.start(std::chrono::milliseconds(std::min<qint64>(remaining, std::numeric_limits<int>::max())));
        pollTimer_.start();
    } catch (...) {
        const QString cleaned = _cleanError(std::current_exception());
        debugPrint(QStringLiteral("Desktop sign-in setup failed: ") + cleaned);
        if (!self) co_return;
        errorMessage_ = cleaned;
        render();
    }
}

QCoro::Task<void> DesktopConnectScreen::_poll(DesktopSession session) {
    QPointer<DesktopConnectScreen> self(this);
    // Skips a tick for a replaced session, a tick while this session's previous poll is still
    // running, and a tick after the backend is already signed in.
    if (!_isCurrent(session) || pollingSessionId_ == session.sessionId || backend_->isSignedIn()) co_return;
    if (session.expiresAt <= QDateTime::currentDateTimeUtc()) {
        _expire(session);
        co_return;
    }
    pollingSessionId_ = session.sessionId;
    const auto backend = backend_;
    try {
        // The backend may call this while the poll is still running, or after the screen has gone
        // or moved to a new code. It therefore holds a guarded pointer and its own session copy
        // and checks both.
        std::function<void()> onApproved = [self, session] {
            if (!self || !self->_isCurrent(session)) return;
            self->approving_ = true;
            self->errorMessage_.reset();
            self->render();
        };
        // Started outside the co_await: GCC 12 may destroy temporaries of a
        // co_await expression twice.
        QCoro::Task<QString> polling = backend->pollDesktopSignIn(session, std::move(onApproved));
        const QString status = co_await std::move(polling);
        if (self && _isCurrent(session)) {
            if (status == QLatin1String("approved")) {
                // session_ and approving_ stay as they are, so the page does not jump back to a QR
                // code after a successful sign-in.
                _stopTimers();
            } else if (status == QLatin1String("expired")) {
                _expire(session);
            } else if (status == QLatin1String("cancelled")) {
                _end(session, kCancelled);
            } else if (status == QLatin1String("consumed") || status == QLatin1String("revoked") ||
                       status == QLatin1String("signed_out")) {
                _end(session, kUnavailable);
            } else if (errorMessage_) {
                // A normal answer after a failed poll: the retry message goes away and the QR code
                // stays usable. Without an earlier error there is nothing to redraw.
                errorMessage_.reset();
                approving_ = false;
                render();
            }
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        debugPrint(QStringLiteral("Desktop sign-in failed: ") + _cleanError(error));
        if (self && _isCurrent(session)) {
            if (isAccountSuspended(error)) {
                // session_ is kept while the suspended page is up; its Back action calls _start,
                // which replaces it.
                _stopTimers();
                suspended_ = true;
                render();
            } else if (keyringRefused(error)) {
                _end(session, kNotKept);
            } else {
                // The timers keep running, so the next tick is the retry. Clearing approving_
                // brings the QR code back beside the message.
                approving_ = false;
                errorMessage_ = _cleanError(error) + QStringLiteral(" Retrying the secure connection automatically\u2026");
                render();
            }
        }
    }
    // The id is compared because a newer session may have begun its own poll meanwhile; clearing
    // that mark would let two polls of the new session overlap.
    if (self && pollingSessionId_ == session.sessionId) pollingSessionId_.reset();
}

void DesktopConnectScreen::_expire(const DesktopSession& session) { _end(session, kExpired); }

// Ends the session for good and leaves a message with the button for a new code. The argument may
// refer to the value inside session_, so it must not be read after the reset.
void DesktopConnectScreen::_end(const DesktopSession& session, const QString& message) {
    if (!_isCurrent(session)) return;
    _stopTimers();
    session_.reset();
    approving_ = false;
    errorMessage_ = message;
    render();
}

void DesktopConnectScreen::_onResumed() {
    // Compares with the clock when the app resumes, so an expired code goes away without waiting
    // for expiryTimer_.
    if (session_ && session_->expiresAt <= QDateTime::currentDateTimeUtc()) _expire(*session_);
}

void DesktopConnectScreen::render() {
    if (suspended_) {
        // Built on first need. Its action clears suspended_ before render, otherwise render would
        // select this page again.
        if (!suspendedPage_) {
            suspendedPage_ = new AccountSuspendedScreen(QStringLiteral("Back"), [this] {
                suspended_ = false;
                render();
                startDetached(_start(), QStringLiteral("Desktop sign-in setup failed"));
            });
            stack_->addWidget(suspendedPage_);
        }
        stack_->setCurrentWidget(suspendedPage_);
        return;
    }
    // The page's own Back action leads here, so deletion waits for the event loop instead of
    // destroying the page while its callback runs.
    if (suspendedPage_) {
        stack_->removeWidget(suspendedPage_);
        suspendedPage_->deleteLater();
        suspendedPage_ = nullptr;
    }
    stack_->setCurrentWidget(connectPage_);
    const bool hasSession = session_.has_value();
    progress_->setVisible(!hasSession && !errorMessage_);
    heading_->setVisible(hasSession);
    heading_->setText(approving_ ? QStringLiteral("CONNECTING SECURELY") : QStringLiteral("SCAN TO CONNECT"));
    waitingBox_->setVisible(hasSession && approving_);
    // With a session exactly one of waitingBox_ and the QR group shows; without one both are
    // hidden, and either the spinner or the error is visible.
    const bool showCode = hasSession && !approving_;
    qr_->setVisible(showCode);
    manualCaption_->setVisible(showCode);
    manualCode_->setVisible(showCode);
    if (hasSession) {
        qr_->setText(session_->connectionUri().toString(QUrl::FullyEncoded));
        manualCode_->setText(session_->code);
    }
    status_->setVisible(hasSession);
    status_->setText(approving_ ? QStringLiteral("Approval received. Signing this computer in\u2026")
                                : QStringLiteral("Waiting for approval\u2026"));
    error_->setVisible(errorMessage_.has_value());
    error_->setText(errorMessage_.value_or(QString()));
    // Follows the error, not the session: during automatic retries the user sees the QR code and
    // this button together and may start over.
    regenerate_->setVisible(errorMessage_.has_value());
}

}  // namespace kavro::ui
