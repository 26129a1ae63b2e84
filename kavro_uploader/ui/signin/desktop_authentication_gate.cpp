/*
 * Chooses the page for the current identity: a progress page until the first user change arrives,
 * the connect screen when signed out, and the guarded workspace when signed in. Each real change
 * of user invalidates the old backend, creates a new one and then replaces the page. The signed-in
 * pages are nested factories, session guard, profile gate, workspace, so each later stage is built
 * only when the one before it asks for it.
 */
#include "kavro_uploader/ui/signin/desktop_authentication_gate.h"

#include <QStackedLayout>
#include <QTimer>

#include "kavro_auth/auth_session_operations.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/signin/desktop_connect_screen.h"
#include "kavro_uploader/ui/signin/desktop_profile_gate.h"
#include "kavro_uploader/ui/signin/desktop_session_guard.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

DesktopAuthenticationGate::DesktopAuthenticationGate(IdentityClient* identity, SessionTimings timings,
                                                     QWidget* parent)
    : QWidget(parent), identity_(identity), timings_(timings), stack_(new QStackedLayout(this)) {
    setObjectName(QStringLiteral("authGate"));
    show(makeProgressPage(QStringLiteral("authGateLoading")));
    // Without an identity client no change ever arrives, and the progress page stays.
    if (identity_)
        identity_->subscribeUserChanges(
            this, [this](const std::optional<IdentityUser>& user) { onUserChanged(user); });
}

void DesktopAuthenticationGate::onUserChanged(const std::optional<IdentityUser>& user) {
    const std::optional<QString> uid = user ? std::optional<QString>(user->uid) : std::nullopt;
    // A repeated notice for the same uid keeps the running pages. Testing backend_ lets the first
    // notice through even when it says signed out, as currentUid_ is empty then too.
    if (backend_ && currentUid_ == uid && child_) return;

    const std::optional<QString> previous = currentUid_;
    const bool hadBackend = backend_ != nullptr;
    if (backend_) backend_->invalidateAccountContext();
    currentUid_ = uid;
    // Only for a sign-out, a known user followed by none; a direct switch from one user to another
    // skips it.
    if (hadBackend && previous && !uid) AuthSessionOperations::cancelForSignOut(identity_);
    backend_ = CreatorBackend::create(identity_);
    if (hadBackend && previous) {
        // After this event: close every page above the gate chain.
        QTimer::singleShot(0, this, [this] {
            if (Navigator* navigator = Navigator::of(this)) navigator->popToFirst();
        });
    }
    // Listeners run with the new backend in place but the old page still showing.
    emit backendReplaced();

    if (!uid) {
        show(new DesktopConnectScreen(backend_, timings_));
        return;
    }
    // The factories below capture these copies rather than the members, which the next user change
    // overwrites.
    const QString id = *uid;
    const auto backend = backend_;
    const SessionTimings timings = timings_;
    show(new DesktopSessionGuard(
        backend, id,
        [backend, id, timings](const DesktopAccount& account, DesktopSessionGuard* guard) -> QWidget* {
            return new DesktopProfileGate(backend, id, [backend, account, guard, timings]() -> QWidget* {
                // Built with the first checked account; later checks hand
                // over theirs (the latest one, should the profile gate have
                // waited meanwhile).
                auto* workspace =
                    new UploaderWorkspaceScreen(guard->account().value_or(account), backend, timings.workspace);
                // Later refreshes reach the workspace directly, without rebuilding it. Qt drops
                // the connection when either object is destroyed.
                QObject::connect(guard, &DesktopSessionGuard::accountRefreshed, workspace,
                                 &UploaderWorkspaceScreen::setAccount);
                return workspace;
            });
        },
        timings));
}

// The new page becomes current before the old one leaves the stack. The old one is deleted later
// because a signal from it may still be running when the user changes.
void DesktopAuthenticationGate::show(QWidget* child) {
    QWidget* old = child_;
    child_ = child;
    stack_->addWidget(child);
    stack_->setCurrentWidget(child);
    if (old) {
        stack_->removeWidget(old);
        old->deleteLater();
    }
}

}  // namespace kavro::ui
