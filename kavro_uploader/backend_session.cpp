// Desktop sign-in, session check, sign-out and the account profile of
// CreatorBackend.
#include <QDir>
#include <QHostInfo>
#include <QFileInfo>

#include "kavro_auth/auth_session_operations.h"
#include "kavro_common/coro.h"
#include "kavro_common/memory_release.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/linked_workspace.h"

namespace kavro {
namespace {

// " · Kavro Desktop" after the host name.
QString deviceName() {
    return QHostInfo::localHostName() + QStringLiteral(" \u00B7 Kavro Desktop");
}

// Requests are built outside the coroutines: GCC 12 mis-compiles braced
// JSON initialisers with string literals inside a coroutine body.
Json signInRequest() { return {{"deviceName", deviceName().toStdString()}}; }
Json pollRequest(const DesktopSession& s) {
    return {{"sessionId", s.sessionId.toStdString()}, {"verifier", s.verifier.toStdString()}};
}
Json profileRequest(const QString& type) { return {{"profileType", type.toStdString()}}; }

QCoro::Task<IdentityUser> signInWith(QPointer<IdentityClient> auth, QString customToken) {
    if (!auth) throw DesktopSessionRevokedException();
    co_return co_await auth->signInWithCustomToken(std::move(customToken));
}

// Runs one clean-up step and keeps only the first failure.
template <typename Step>
void cleanUp(std::exception_ptr& firstFailure, Step&& step) {
    try {
        step();
    } catch (...) {
        if (!firstFailure) firstFailure = std::current_exception();
    }
}

}  // namespace

QCoro::Task<DesktopSession> CreatorBackend::startDesktopSignIn() {
    const auto keepAlive = weak_from_this().lock();
    const Json reply = co_await _call(std::string("startDesktopSignIn"), signInRequest(), false);
    co_return DesktopSession::fromReply(reply);
}

QCoro::Task<QString> CreatorBackend::pollDesktopSignIn(DesktopSession session, std::function<void()> onApproved) {
    const auto keepAlive = weak_from_this().lock();
    const Json reply = co_await _call(std::string("pollDesktopSignIn"), pollRequest(session), false);
    if (reply.value("cancelled", Json()) == true) co_return QStringLiteral("cancelled");
    QString status = QStringLiteral("pending");
    if (auto it = reply.find("status"); it != reply.end() && !it->is_null()) {
        if (!it->is_string()) throw TypeError("The sign-in status is not a text.");
        status = QString::fromStdString(it->get<std::string>());
    }
    if (status != QLatin1String("approved")) co_return status;

    if (revoked || !auth || auth->currentUid()) throw DesktopSessionRevokedException();
    if (onApproved) onApproved();
    auto token = reply.find("customToken");
    if (token == reply.end() || !token->is_string()) throw TypeError("The approval carries no sign-in token.");
    const QString customToken = QString::fromStdString(token->get<std::string>());
    QPointer<IdentityClient> identity = auth;
    // Built outside the co_await: GCC 12 may destroy temporaries of a
    // co_await expression twice.
    std::function<QCoro::Task<IdentityUser>()> operation = [identity, customToken] {
        return signInWith(identity, customToken);
    };
    QCoro::Task<IdentityUser> signingIn = AuthSessionOperations::signedOut<IdentityUser>(identity, std::move(operation));
    co_await std::move(signingIn);
    co_return status;
}

bool CreatorBackend::isSignedIn() const { return auth && auth->currentUid().has_value(); }

std::optional<Json> CreatorBackend::_desktopTokenClaims(const std::optional<QString>& token) {
    if (!token) return std::nullopt;
    return decodeTokenClaims(*token);
}

QCoro::Task<DesktopAccount> CreatorBackend::checkDesktopSession() {
    const auto keepAlive = weak_from_this().lock();
    const std::optional<QString> uid = auth ? auth->currentUid() : std::nullopt;
    std::optional<Json> claims;
    if (uid) {
        const IdTokenResult result = co_await auth->getIdTokenResult(false);
        if (result.claims.is_object() && !result.claims.empty()) claims = result.claims;
        else claims = _desktopTokenClaims(result.token);
    }
    const bool desktopSignIn = claims && claims->value("desktopUploader", Json()) == true &&
                               claims->value("passwordLogin", Json()) != true;
    if (!uid || revoked || !auth || auth->currentUid() != uid || !desktopSignIn)
        throw DesktopSessionRevokedException();
    const Json reply = co_await _call(std::string("getDesktopSession"));
    co_return DesktopAccount::fromJson(reply);
}

QCoro::Task<void> CreatorBackend::signOut(bool remotely) {
    const auto keepAlive = weak_from_this().lock();
    QPointer<IdentityClient> identity = auth;
    std::exception_ptr firstFailure;
    signOutStarted = true;
    try {
        AuthSessionOperations::cancelForSignOut(identity);
        // Uploads and downloads, linked ones included, end the moment the
        // sign-out begins, not once the service has answered (or the wait
        // for it has run out): the service is still told below, on the
        // client that stays open for it.
        cleanUp(firstFailure, [this] { httpClient_->stopTransfers(); });
        if (!remotely && !revoked) {
            try {
                co_await withTimeout(_call(std::string("endDesktopSession")), endSessionTimeout,
                                     "The end of the session was not confirmed in time.");
            } catch (...) {
                // Offline or slow: the local sign-out goes on.
            }
        }
        revoked = true;
        onSessionRevoked = nullptr;
        cleanUp(firstFailure, [this] { httpClient_->close(); });
        cleanUp(firstFailure, [this] {
            if (linkedFiles) linkedFiles->retryInterruptedImageRequests();
        });
        // Linked downloads are cancelled, not awaited; nothing may keep them.
        cleanUp(firstFailure, [this] {
            const QSet<QString> running = activeLinkedDownloads;
            for (const QString& id : running)
                if (linkedFiles) linkedFiles->cancelDownload(id);
            activeLinkedDownloads.clear();
        });
        cleanUp(firstFailure, [this] {
            if (!previewDirectory) return;
            QDir dir(*previewDirectory);
            if (dir.exists() && !dir.removeRecursively())
                throw FileSystemError("Could not delete the temporary preview folder.", previewDirectory->toStdString());
        });
    } catch (...) {
        if (!firstFailure) firstFailure = std::current_exception();
    }
    releaseOnWorker(std::exchange(linkedPhotos, {}), std::exchange(linkedCategories, {}));
    // Signed out, nothing of the account's loads is needed again soon: the
    // memory they keep goes back now rather than once the app is idle.
    giveBackSoon();
    if (identity) co_await identity->signOut();
    if (firstFailure) std::rethrow_exception(firstFailure);
}

QCoro::Task<Json> CreatorBackend::resolveAccountProfile() {
    const auto keepAlive = weak_from_this().lock();
    const std::optional<QString> uid = auth ? auth->currentUid() : std::nullopt;
    const Json reply = co_await _call(std::string("resolveMyAccountProfile"));
    const Json profile = reply.value("profile", Json());
    const bool sameUser = uid && auth && auth->currentUid() == uid;
    if (!sameUser || !profile.is_object() || profile.value("uid", Json()) != uid->toStdString())
        throw StateError("Your profile could not be confirmed.");
    co_return profile;
}

QCoro::Task<void> CreatorBackend::registerAccountProfile(QString profileType) {
    const auto keepAlive = weak_from_this().lock();
    co_await _call(std::string("registerAccountProfile"), profileRequest(profileType));
}

}  // namespace kavro
