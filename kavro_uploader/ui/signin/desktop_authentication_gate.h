#pragma once
// Follows the identity service's sign-in state and owns the one current
// CreatorBackend: a new one for every change of the signed-in user id. Shows
// the QR connect screen without a user, else the session guard → profile
// gate → workspace chain for that user.
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "kavro_auth/identity_client.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/signin/session_timings.h"

class QStackedLayout;

namespace kavro::ui {

class DesktopAuthenticationGate : public QWidget {
    Q_OBJECT
public:
    DesktopAuthenticationGate(IdentityClient* identity, SessionTimings timings = {}, QWidget* parent = nullptr);

    std::shared_ptr<CreatorBackend> currentBackend() const { return backend_; }
    const std::optional<QString>& currentUid() const { return currentUid_; }

signals:
    // After the gate switched to a new backend (tests, diagnostics).
    void backendReplaced();

private:
    void onUserChanged(const std::optional<IdentityUser>& user);
    void show(QWidget* child);

    QPointer<IdentityClient> identity_;
    SessionTimings timings_;
    std::shared_ptr<CreatorBackend> backend_;
    std::optional<QString> currentUid_;
    QStackedLayout* stack_;
    QPointer<QWidget> child_;
};

}  // namespace kavro::ui
