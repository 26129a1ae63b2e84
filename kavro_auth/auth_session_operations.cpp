/*
 * Keeps one state object per identity client as its direct child, and advances its generation when
 * a sign-out starts so that a sign-in still running can tell it was overtaken.
 */
#include "kavro_auth/auth_session_operations.h"

namespace kavro {

AuthOperationState* AuthSessionOperations::stateOf(IdentityClient* auth) {
    if (auto* state = auth->findChild<AuthOperationState*>(QString(), Qt::FindDirectChildrenOnly)) return state;
    return new AuthOperationState(auth);
}

void AuthSessionOperations::cancelForSignOut(IdentityClient* auth) {
    if (!auth) return;
    // _run compares this with the value it saved at its start.
    ++stateOf(auth)->generation;
}

QCoro::Task<void> AuthSessionOperations::undoSignIn(QPointer<IdentityClient> auth) {
    if (!auth) co_return;
    try {
        co_await auth->signOut();
    } catch (...) {
        // The local sign-out has happened; the caller learns "cancelled".
    }
}

}  // namespace kavro
