#pragma once
// Our client of the identity service's public v1 REST interface: sign-in with
// a custom token, ID tokens with their claims (refreshed when they expire;
// concurrent callers share one refresh), sign-out, and a user-changed signal.
// Any faithful implementation of that interface can stand behind the two
// configured base addresses.
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "kavro_auth/http_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_common/errors.h"
#include "kavro_common/lenient_json.h"

namespace kavro {

struct IdentityEndpoints {
    QString identityBaseUrl;     // …/v1, hosts accounts:signInWithCustomToken
    QString secureTokenBaseUrl;  // …/v1, hosts token (refresh)
    QString apiKey;              // the web API key; never logged
    bool allowInsecure = false;  // plain http only in a stand-in build
};

// The signed-in user as this client knows it (from the ID token's claims).
struct IdentityUser {
    QString uid;
    QString email;
    QString displayName;
    QString photoUrl;
    bool operator==(const IdentityUser&) const = default;
};

struct IdTokenResult {
    QString token;               // secret: never logged or shown
    Json claims;                 // the decoded payload (always an object)
    QDateTime issuedAt;
    QDateTime expirationTime;
    QDateTime authTime;
    QString signInProvider;      // e.g. "custom"
};

// The payload of a JWT (three dot-separated base64url parts) as a JSON
// object; none when the text is not such a token.
std::optional<Json> decodeTokenClaims(const QString& token);

class IdentityClient : public QObject {
    Q_OBJECT
public:
    IdentityClient(IdentityEndpoints endpoints, std::shared_ptr<TokenStore> store, QObject* parent = nullptr);
    ~IdentityClient() override;

    // Loads a sign-in kept by an earlier run (once, at start-up). A store
    // that cannot be read counts as nobody signed in.
    QCoro::Task<void> restore();

    std::optional<IdentityUser> currentUser() const;
    // The current user's id; none when nobody is signed in.
    std::optional<QString> currentUid() const;

    // Signs in and makes the token's user the current user (userChanged
    // fires when the user id changes). Errors: IdentityAuthError with codes
    // "invalid-custom-token", "custom-token-mismatch", "user-disabled",
    // "network-request-failed", "keychain-error", "invalid-api-key",
    // "too-many-requests", "internal-error".
    QCoro::Task<IdentityUser> signInWithCustomToken(QString customToken);

    // The current user's ID token; refreshed when it expires within the
    // refresh margin or when forced. Nobody signed in → "no-current-user".
    // A refresh that the service refuses raises "user-disabled",
    // "user-token-expired", "user-not-found" or "invalid-user-token"; for the
    // last three the dead sign-in is signed out.
    QCoro::Task<QString> getIdToken(bool forceRefresh = false);
    QCoro::Task<IdTokenResult> getIdTokenResult(bool forceRefresh = false);

    // Forgets the user and removes the kept sign-in. The local sign-out always
    // happens; a keyring that refuses the removal raises "keychain-error".
    QCoro::Task<void> signOut();

    // Calls `listener` with the current user on the next event-loop turn and
    // again on every change of the signed-in user (sign-in, sign-out). The
    // subscription ends with `context`.
    QMetaObject::Connection subscribeUserChanges(QObject* context,
                                                 std::function<void(const std::optional<IdentityUser>&)> listener);

    // How long before its expiry a token counts as expired (default 5 min).
    void setRefreshMargin(std::chrono::seconds margin) { refreshMargin_ = margin; }
    const IdentityEndpoints& endpoints() const { return endpoints_; }

signals:
    // The signed-in user changed (none: signed out).
    void userChanged(const std::optional<kavro::IdentityUser>& user);

private:
    struct Session;
    struct PendingRefresh;

    QCoro::Task<IdTokenResult> refresh(std::uint64_t generation);
    QCoro::Task<Json> postIdentity(QString url, QByteArray body, QByteArray contentType);
    void setSession(std::shared_ptr<Session> session);
    static std::shared_ptr<Session> sessionFrom(const QString& idToken, const QString& refreshToken,
                                                const QString& expectedUid = {});
    static IdTokenResult resultOf(const QString& token, const Json& claims);
    QCoro::Task<void> persist();
    void noteNoKeyring();

    IdentityEndpoints endpoints_;
    std::shared_ptr<TokenStore> store_;
    HttpClient* http_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<PendingRefresh> pending_;
    std::uint64_t generation_ = 0;  // bumped on every sign-in and sign-out
    std::chrono::seconds refreshMargin_{300};
    bool noKeyringNoted_ = false;
};

}  // namespace kavro

Q_DECLARE_METATYPE(std::optional<kavro::IdentityUser>)
