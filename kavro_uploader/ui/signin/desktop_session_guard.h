#pragma once
// Stands between the authentication gate and everything a signed-in user
// sees: checks this computer's desktop session at start, periodically and on
// return to the foreground; signs out when the backend revoked the session;
// shows the suspended-account screen for a suspended account.
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/signin/session_timings.h"

class QLabel;
class QStackedLayout;

namespace kavro::ui {

class DesktopSessionGuard : public QWidget {
    Q_OBJECT
public:
    // Builds the content for the first checked account; the content may
    // follow later checks through `accountRefreshed`.
    using Builder = std::function<QWidget*(const DesktopAccount& account, DesktopSessionGuard* guard)>;

    DesktopSessionGuard(std::shared_ptr<CreatorBackend> backend, QString uid, Builder builder,
                        SessionTimings timings = {}, QWidget* parent = nullptr);
    ~DesktopSessionGuard() override;

    const QString& uid() const { return uid_; }
    const std::optional<DesktopAccount>& account() const { return account_; }
    bool isSigningOut() const { return signingOut_; }
    bool isSuspended() const { return suspended_; }

    // One session check (ignored while one runs or a sign-out has begun).
    QCoro::Task<void> _check();
    // The time limit of the checks that start from now on (tests: one check
    // that must run out of time between ones that must not).
    void setCheckTimeout(std::chrono::milliseconds limit) { timings_.checkTimeout = limit; }
    // Signs this computer out without asking the backend to end the session.
    QCoro::Task<void> _remoteSignOut();

signals:
    // After every successful check, with the fresh account.
    void accountRefreshed(const kavro::DesktopAccount& account);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // A sign-out by this guard or by anyone else through the backend.
    bool signOutBegun() const;
    void closeInnerPages();
    void onSuspendedChanged(const std::optional<QString>& uid);
    void render();

    std::shared_ptr<CreatorBackend> backend_;
    QString uid_;
    Builder builder_;
    SessionTimings timings_;
    std::optional<DesktopAccount> account_;
    std::optional<QString> errorMessage_;
    bool checking_ = false;
    bool signingOut_ = false;
    bool suspended_ = false;
    bool started_ = false;
    QTimer timer_;

    QStackedLayout* stack_ = nullptr;
    QWidget* progressPage_ = nullptr;
    QLabel* progressCaption_ = nullptr;
    QWidget* errorPage_ = nullptr;
    QLabel* errorText_ = nullptr;
    QWidget* suspendedPage_ = nullptr;
    QPointer<QWidget> content_;
};

}  // namespace kavro::ui
