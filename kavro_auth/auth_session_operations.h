#pragma once
// At most one sign-in operation per identity client at a time, and a
// generation counter that a sign-out bumps: a sign-in that completes after a
// sign-out began is undone and fails with "cancelled".
#include <QObject>
#include <QPointer>
#include <QCoroTask>
#include <cstdint>
#include <functional>

#include "kavro_auth/identity_client.h"
#include "kavro_common/errors.h"

namespace kavro {

// The operation state of one identity client; a child of that client, so it
// disappears with it.
class AuthOperationState : public QObject {
    Q_OBJECT
public:
    explicit AuthOperationState(QObject* parent) : QObject(parent) {}
    bool inProgress = false;
    std::uint64_t generation = 0;
};

class AuthSessionOperations {
public:
    inline static const char* const kSignOutFirst = "Sign out before signing into another account.";

    // Runs `operation` only when nobody is signed in (state error otherwise).
    template <typename T>
    static QCoro::Task<T> signedOut(IdentityClient* auth, std::function<QCoro::Task<T>()> operation);

    // Marks every running sign-in operation of `auth` as overtaken by a sign-out.
    static void cancelForSignOut(IdentityClient* auth);

    // Runs `operation` as the one sign-in operation of `auth`.
    template <typename T>
    static QCoro::Task<T> _run(IdentityClient* auth, std::function<QCoro::Task<T>()> operation);

    static AuthOperationState* stateOf(IdentityClient* auth);  // created on first use

private:
    static QCoro::Task<void> undoSignIn(QPointer<IdentityClient> auth);
};

namespace detail {
struct ClearInProgress {
    QPointer<AuthOperationState> state;
    ~ClearInProgress() {
        if (state) state->inProgress = false;
    }
};
}  // namespace detail

template <typename T>
QCoro::Task<T> AuthSessionOperations::signedOut(IdentityClient* auth, std::function<QCoro::Task<T>()> operation) {
    if (!auth) throw StateError("The identity service is not available.");
    if (auth->currentUid()) throw StateError(kSignOutFirst);
    QCoro::Task<T> running = _run<T>(auth, std::move(operation));
    co_return co_await std::move(running);
}

template <typename T>
QCoro::Task<T> AuthSessionOperations::_run(IdentityClient* auth, std::function<QCoro::Task<T>()> operation) {
    QPointer<AuthOperationState> state = stateOf(auth);
    if (state->inProgress) throw IdentityAuthError("operation-in-progress");
    const std::uint64_t generation = state->generation;
    state->inProgress = true;
    detail::ClearInProgress clear{state};
    QPointer<IdentityClient> client = auth;
    QCoro::Task<T> running = operation();
    T result = co_await std::move(running);
    if (!state || state->generation != generation) {
        co_await undoSignIn(client);
        throw IdentityAuthError("cancelled");
    }
    co_return result;
}

}  // namespace kavro
