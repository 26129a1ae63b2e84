/*
 * Declares the connect screen as a small state machine: the coroutines and timer handlers change
 * the optional and bool members, and render turns them into visible widgets.
 */
#pragma once
// The QR connect screen: starts a QR sign-in session, shows its QR code and
// code, polls it every second until the phone approves, and reacts to
// expiry, cancellation, suspension and errors.
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/signin/session_timings.h"

class QLabel;
class QPushButton;
class QStackedLayout;

namespace kavro::ui {

class QrCodeView;
class Spinner;

class DesktopConnectScreen : public QWidget {
    Q_OBJECT
public:
    DesktopConnectScreen(std::shared_ptr<CreatorBackend> backend, SessionTimings timings = {},
                         QWidget* parent = nullptr);
    ~DesktopConnectScreen() override;

    const std::optional<DesktopSession>& session() const { return session_; }
    bool isApproving() const { return approving_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<void> _start();
    // Takes the session by value because the coroutine outlives the call, and session_ may be
    // reset or replaced while it waits.
    QCoro::Task<void> _poll(DesktopSession session);
    bool _isCurrent(const DesktopSession& session) const;
    void _expire(const DesktopSession& session);
    void _end(const DesktopSession& session, const QString& message);
    void _stopTimers();
    void _onResumed();
    void render();

    std::shared_ptr<CreatorBackend> backend_;
    SessionTimings timings_;
    // Empty while a new session is being requested and after one has ended.
    std::optional<DesktopSession> session_;
    // Stands beside a session when a failed poll will be retried, and alone when the setup failed
    // or the session ended.
    std::optional<QString> errorMessage_;
    bool suspended_ = false;
    bool approving_ = false;
    bool started_ = false;
    // Session whose poll is in flight. An id and not a flag, so a slow poll of an old session does
    // not block the new one.
    std::optional<QString> pollingSessionId_;
    QTimer pollTimer_;
    QTimer expiryTimer_;

    QStackedLayout* stack_ = nullptr;
    QWidget* connectPage_ = nullptr;
    QWidget* suspendedPage_ = nullptr;
    Spinner* progress_ = nullptr;
    QLabel* heading_ = nullptr;
    QWidget* waitingBox_ = nullptr;
    QrCodeView* qr_ = nullptr;
    QLabel* manualCaption_ = nullptr;
    QLabel* manualCode_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* regenerate_ = nullptr;
};

}  // namespace kavro::ui
