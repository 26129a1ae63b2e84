/*
 * Signs a user in with a custom token, holds the session in memory, mirrors it in the token store
 * and hands out ID tokens, refreshing them near expiry. Sign-in, restore and sign-out replace the
 * session through setSession, which raises generation_; a refresh swaps session_ directly and
 * keeps the generation. Refreshes compare the generation they started with against the current
 * one, so a reply that arrives after a session change is dropped. HTTP calls pass through
 * postIdentity, which turns transport failures and service errors into IdentityAuthError codes.
 * restore belongs before other calls at start-up, and gives way to a sign-in that finished first.
 */
#include "kavro_auth/identity_client.h"

#include <QTimeZone>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <map>

#include "kavro_common/coro.h"
#include "kavro_common/bounded_json.h"
#include "kavro_common/debug_print.h"

namespace kavro {

// The state of one signed-in user. After restore, idToken may be empty and expiresAt invalid;
// getIdTokenResult takes either as a reason to refresh. Coroutines hold it by shared_ptr, so it
// outlives a session change while they are suspended.
struct IdentityClient::Session {
    IdentityUser user;
    QString refreshToken;
    QString idToken;
    Json claims = Json::object();
    QDateTime expiresAt;
};

// One refresh shared by the callers that wait on it. Once done is settled, either result or error
// is set, and waiters read them from here rather than from the client. The generation ties it to
// the session it was started for.
struct IdentityClient::PendingRefresh {
    std::uint64_t generation = 0;
    RaceSignal done;
    std::optional<IdTokenResult> result;
    std::exception_ptr error;
};

namespace {

const char* kNetworkFailed =
    "A network error (such as timeout, interrupted connection or unreachable host) has occurred.";

// Pairs a code with its user-facing sentence. A code missing from the table still makes a valid
// error, with an empty text.
IdentityAuthError authError(const std::string& code) {
    static const std::map<std::string, std::string> messages{
        {"invalid-custom-token", "The sign-in token is not valid."},
        {"custom-token-mismatch", "The sign-in token belongs to a different project."},
        {"user-disabled", "The user account has been disabled by an administrator."},
        {"user-token-expired", "The user's sign-in has expired. Please sign in again."},
        {"user-not-found", "The user account no longer exists."},
        {"invalid-user-token", "The user's sign-in is no longer valid. Please sign in again."},
        {"too-many-requests", "Too many sign-in attempts. Try again later."},
        {"invalid-api-key", "The app's service key is not valid."},
        {"operation-not-allowed", "This kind of sign-in is not enabled for the project."},
        {"network-request-failed", kNetworkFailed},
        {"no-current-user", "No user is signed in."},
        {"internal-error", "An internal error has occurred."},
    };
    auto it = messages.find(code);
    return IdentityAuthError(code, it == messages.end() ? std::string() : it->second);
}

// The service's error names → the client library's codes.
std::string codeForServiceError(const Json& reply) {
    std::string message;
    if (reply.is_object() && reply.contains("error") && reply["error"].is_object()) {
        const Json& error = reply["error"];
        if (error.contains("message") && error["message"].is_string()) message = error["message"].get<std::string>();
    }
    // Tested before the name is cut out, because this reply is a sentence: cutting at the first
    // space would leave "API", which matches no entry.
    if (message.rfind("API key not valid", 0) == 0) return "invalid-api-key";
    // The name ends at the first space or colon, so "USER_DISABLED : some detail" gives
    // "USER_DISABLED". With neither present find_first_of returns npos and the whole message is
    // kept; an empty message falls through to "internal-error".
    const std::string name = message.substr(0, message.find_first_of(" :"));
    static const std::map<std::string, std::string> codes{
        {"INVALID_CUSTOM_TOKEN", "invalid-custom-token"},
        {"CREDENTIAL_MISMATCH", "custom-token-mismatch"},
        {"USER_DISABLED", "user-disabled"},
        {"USER_NOT_FOUND", "user-not-found"},
        {"TOKEN_EXPIRED", "user-token-expired"},
        {"INVALID_REFRESH_TOKEN", "invalid-user-token"},
        {"INVALID_ID_TOKEN", "invalid-user-token"},
        {"TOO_MANY_ATTEMPTS_TRY_LATER", "too-many-requests"},
        {"OPERATION_NOT_ALLOWED", "operation-not-allowed"},
        {"INVALID_API_KEY", "invalid-api-key"},
    };
    auto it = codes.find(name);
    return it == codes.end() ? "internal-error" : it->second;
}

// Seconds that fit no integer (1e30) or no date count as missing.
QDateTime secondsClaim(const Json& claims, const char* key) {
    if (!claims.contains(key)) return {};
    const std::optional<std::int64_t> seconds = truncatedIntegerOrNone(claims[key]);
    // The limit equals 100,000,000 days of 86,400 seconds. Values beyond it give an invalid
    // QDateTime, the same result as an absent claim.
    constexpr std::int64_t kDateRange = 8'640'000'000'000;  // seconds either side of the epoch
    if (!seconds || *seconds > kDateRange || *seconds < -kDateRange) return {};
    return QDateTime::fromSecsSinceEpoch(*seconds, Qt::UTC);
}

QString textClaim(const Json& claims, const char* key) {
    if (!claims.contains(key) || !claims[key].is_string()) return {};
    return QString::fromStdString(claims[key].get<std::string>());
}

QString secureBase(const QString& base) {
    QString b = base;
    while (b.endsWith(QLatin1Char('/'))) b.chop(1);
    return b;
}

}  // namespace

// Reads the middle part alone; the header and signature are not examined. An empty text splits
// into one part and so gives none, which is how restore handles a record without an ID token.
std::optional<Json> decodeTokenClaims(const QString& token) {
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() != 3) return std::nullopt;
    // Without the abort flag Qt skips characters outside the alphabet and would decode a damaged
    // token into different bytes. With it, such a part counts as no token.
    const auto decoded = QByteArray::fromBase64Encoding(
        parts[1].toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    Json payload;
    try {
        payload = parseBoundedJson(decoded.decoded.toStdString());
    } catch (const FormatError&) {
        return std::nullopt;
    }
    if (!payload.is_object()) return std::nullopt;
    return payload;
}

IdentityClient::IdentityClient(IdentityEndpoints endpoints, std::shared_ptr<TokenStore> store, QObject* parent)
    : QObject(parent), endpoints_(std::move(endpoints)), store_(std::move(store)), http_(new HttpClient(this)) {
    // Queued connections copy the signal's argument through the meta-type system, which needs this
    // type registered.
    qRegisterMetaType<std::optional<kavro::IdentityUser>>();
}

IdentityClient::~IdentityClient() = default;

std::optional<IdentityUser> IdentityClient::currentUser() const {
    if (!session_) return std::nullopt;
    return session_->user;
}

std::optional<QString> IdentityClient::currentUid() const {
    if (!session_) return std::nullopt;
    return session_->user.uid;
}

// The first call is deferred, so the listener does not run inside the subscribing call. The
// connection is live at once: a change before that turn reaches the listener first, and the
// deferred call then reports the state current at that time. The QPointer covers a client
// destroyed in between.
QMetaObject::Connection IdentityClient::subscribeUserChanges(
    QObject* context, std::function<void(const std::optional<IdentityUser>&)> listener) {
    QPointer<IdentityClient> self(this);
    QTimer::singleShot(0, context, [self, listener] {
        if (self) listener(self->currentUser());
    });
    return connect(this, &IdentityClient::userChanged, context, listener);
}

// Every change of sign-in goes through here, including a null session for sign-out. Raising the
// generation and dropping pending_ cut off a refresh that still runs for the old session. Signing
// in again as the same user does both as well, but emits nothing because the id is unchanged.
void IdentityClient::setSession(std::shared_ptr<Session> session) {
    // Read before session_ is replaced; afterwards the old id is gone and no change could be
    // detected.
    const std::optional<QString> before = currentUid();
    ++generation_;
    session_ = std::move(session);
    pending_.reset();
    if (currentUid() != before) emit userChanged(currentUser());
}

QCoro::Task<Json> IdentityClient::postIdentity(QString url, QByteArray body, QByteArray contentType) {
    // Checked before the request is built, so neither the key in the URL nor the tokens in the
    // body leave over plain http unless the endpoints allow it.
    if (!endpoints_.allowInsecure && !url.startsWith(QStringLiteral("https://")))
        throw StateError("The identity service address must use https.");
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setTransferTimeout(60000);
    HttpResponse response;
    try {
        // The reply is limited to 1 MiB. A larger one fails as a TransportError and so reaches the
        // caller as "network-request-failed", like a lost connection.
        response = co_await http_->send(request, "POST", body, 1024 * 1024);
    } catch (const TransportError&) {
        throw authError("network-request-failed");
    }
    Json reply = parseBoundedJson(response.body.toStdString());
    if (response.status >= 200 && response.status < 300 && reply.is_object()) co_return reply;
    // Also reached by a 2xx reply whose JSON is not an object; it has no error name and ends as
    // "internal-error".
    throw authError(codeForServiceError(reply));
}

QCoro::Task<void> IdentityClient::restore() {
    std::optional<QByteArray> record;
    try {
        record = co_await store_->load();
    } catch (const std::exception&) {
        record.reset();
    }
    if (!record) co_return;
    Json kept;
    try {
        kept = parseBoundedJson(record->toStdString());
    } catch (const FormatError&) {
        kept = Json();
    }
    // The user id and the refresh token are both required, as together they suffice to fetch a new
    // ID token. The ID token is optional.
    if (!kept.is_object() || !kept.contains("uid") || !kept["uid"].is_string() || !kept.contains("refreshToken") ||
        !kept["refreshToken"].is_string()) {
        debugPrint(QStringLiteral("The kept sign-in could not be read; starting signed out."));
        co_return;
    }
    const QString uid = QString::fromStdString(kept["uid"].get<std::string>());
    const QString refreshToken = QString::fromStdString(kept["refreshToken"].get<std::string>());
    const QString idToken = kept.contains("idToken") && kept["idToken"].is_string()
                                ? QString::fromStdString(kept["idToken"].get<std::string>())
                                : QString();
    // Expiry is not judged here: an outdated ID token still names the user, and getIdTokenResult
    // replaces it at first use.
    auto session = sessionFrom(idToken, refreshToken, uid);
    if (!session || session->user.uid != uid) {
        // No usable ID token kept: the user is known, the token comes with
        // the first refresh.
        session = std::make_shared<Session>();
        session->user.uid = uid;
        session->refreshToken = refreshToken;
    }
    // Loading suspends, so a sign-in may have completed meanwhile. Setting the older record now
    // would replace that newer user.
    if (session_) co_return;  // a sign-in won the race
    setSession(std::move(session));
}

void IdentityClient::noteNoKeyring() {
    if (noKeyringNoted_) return;  // once per run, not at every refresh
    noKeyringNoted_ = true;
    debugPrint(QStringLiteral("No system keyring answered; this sign-in lasts until Kavro Haven quits."));
}

// Writes the current session, or nothing when signed out. An unavailable store is merely noted,
// while an exception from the save passes to the caller.
QCoro::Task<void> IdentityClient::persist() {
    if (!session_) co_return;
    Json record = {{"uid", session_->user.uid.toStdString()},
                   {"refreshToken", session_->refreshToken.toStdString()},
                   {"idToken", session_->idToken.toStdString()}};
    const auto result = co_await store_->save(QByteArray::fromStdString(record.dump()));
    if (result == TokenStore::SaveResult::Unavailable) noteNoKeyring();
}

QCoro::Task<IdentityUser> IdentityClient::signInWithCustomToken(QString customToken) {
    const QString url = secureBase(endpoints_.identityBaseUrl) + QStringLiteral("/accounts:signInWithCustomToken?key=") +
                        QString::fromLatin1(QUrl::toPercentEncoding(endpoints_.apiKey));
    const Json body = {{"token", customToken.toStdString()}, {"returnSecureToken", true}};
    const Json reply = co_await postIdentity(url, QByteArray::fromStdString(body.dump()), "application/json");
    const LenientRecord record(reply);
    const QString idToken = QString::fromStdString(record.text("idToken"));
    const QString refreshToken = QString::fromStdString(record.text("refreshToken"));
    auto session = sessionFrom(idToken, refreshToken);
    // Both tokens are needed: without a refresh token the sign-in would end when its first ID
    // token expires.
    if (!session || refreshToken.isEmpty()) throw authError("internal-error");

    // Keep it before it becomes current, so that a refused keyring leaves
    // nobody signed in rather than a sign-in that silently vanishes.
    Json kept = {{"uid", session->user.uid.toStdString()},
                 {"refreshToken", refreshToken.toStdString()},
                 {"idToken", idToken.toStdString()}};
    // If this throws, setSession below is not reached and the previous session, if there was one,
    // stays current.
    const auto saved = co_await store_->save(QByteArray::fromStdString(kept.dump()));
    if (saved == TokenStore::SaveResult::Unavailable) noteNoKeyring();
    // Copied first, because the move on the next line leaves the local pointer empty.
    const IdentityUser user = session->user;
    setSession(std::move(session));
    co_return user;
}

QCoro::Task<QString> IdentityClient::getIdToken(bool forceRefresh) {
    const IdTokenResult result = co_await getIdTokenResult(forceRefresh);
    co_return result.token;
}

// Claims that are absent or of the wrong type leave their dates invalid and the provider empty
// rather than failing the call.
IdTokenResult IdentityClient::resultOf(const QString& token, const Json& claims) {
    IdTokenResult r;
    r.token = token;
    r.claims = claims;
    r.issuedAt = secondsClaim(claims, "iat");
    r.expirationTime = secondsClaim(claims, "exp");
    r.authTime = secondsClaim(claims, "auth_time");
    if (claims.contains("firebase") && claims["firebase"].is_object())
        r.signInProvider = textClaim(claims["firebase"], "sign_in_provider");
    return r;
}

QCoro::Task<IdTokenResult> IdentityClient::getIdTokenResult(bool forceRefresh) {
    if (!session_) throw authError("no-current-user");
    const auto now = QDateTime::currentDateTimeUtc();
    // With the default margin of 300 seconds and an expiry at 12:00:00, the kept token is returned
    // at 11:54:59 but refreshed from 11:55:00 on, as the comparison is strict. An invalid expiry
    // always leads to a refresh.
    if (!forceRefresh && !session_->idToken.isEmpty() && session_->expiresAt.isValid() &&
        now.addSecs(refreshMargin_.count()) < session_->expiresAt)
        co_return resultOf(session_->idToken, session_->claims);

    // This local pointer keeps the shared state alive after the refresh clears pending_.
    std::shared_ptr<PendingRefresh> pending = pending_;
    // Callers join a running refresh even when they force one; a refresh from another generation
    // belongs to a replaced session and is not joined.
    if (!pending || pending->generation != generation_) {
        pending = std::make_shared<PendingRefresh>();
        pending->generation = generation_;
        pending_ = pending;
        // The client and the shared state go in as parameters, which are copied into the coroutine
        // frame. Captures would live in the temporary lambda and be gone after the first
        // suspension.
        startDetached(
            [](QPointer<IdentityClient> self, std::shared_ptr<PendingRefresh> p) -> QCoro::Task<void> {
                try {
                    if (!self) throw authError("no-current-user");
                    p->result = co_await self->refresh(p->generation);
                } catch (...) {
                    p->error = std::current_exception();
                }
                // A session change may have reset pending_ and a newer refresh may have taken its
                // place; that one must stay.
                if (self && self->pending_ == p) self->pending_.reset();
                // Settled last, once result or error is stored, since waiters read them as soon as
                // they resume.
                p->done.settle();
            }(QPointer<IdentityClient>(this), pending),
            QStringLiteral("ID token refresh"));
    }
    // QCoro tasks start at once, so a refresh that fails before suspending has already settled.
    // Waiting for its signal then would never end.
    if (!pending->done.isSettled()) co_await qCoro(&pending->done, &RaceSignal::settled);
    if (pending->error) std::rethrow_exception(pending->error);
    // A copy: QCoro moves from a non-const lvalue given to co_return, and
    // every waiter reads this same result.
    const IdTokenResult result = *pending->result;
    co_return result;
}

QCoro::Task<IdTokenResult> IdentityClient::refresh(std::uint64_t generation) {
    if (!session_ || generation != generation_) throw authError("no-current-user");
    // Keeps the old session readable across the await, even if session_ is replaced meanwhile.
    const auto session = session_;
    const QString url = secureBase(endpoints_.secureTokenBaseUrl) + QStringLiteral("/token?key=") +
                        QString::fromLatin1(QUrl::toPercentEncoding(endpoints_.apiKey));
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    // QUrlQuery leaves "+" as it is, and a form decoder reads that as a space. Encoding the value
    // first sends "a+b" as "a%2Bb".
    form.addQueryItem(QStringLiteral("refresh_token"),
                      QString::fromLatin1(QUrl::toPercentEncoding(session->refreshToken)));
    Json reply;
    try {
        reply = co_await postIdentity(url, form.query(QUrl::FullyEncoded).toLatin1(),
                                      "application/x-www-form-urlencoded");
    } catch (const IdentityAuthError& e) {
        // A refresh token the service no longer honours is a dead sign-in;
        // a disabled account stays signed in so that it can be told so.
        const bool dead = e.code() == "user-token-expired" || e.code() == "user-not-found" ||
                          e.code() == "invalid-user-token";
        // The generation test keeps a late refusal of an old session from signing out a user who
        // signed in since.
        if (dead && generation == generation_) {
            // A handler cannot contain co_await, so the sign-out runs detached. Its setSession
            // runs before the throw below, so callers that receive the error already find nobody
            // signed in.
            startDetached(
                [](QPointer<IdentityClient> self) -> QCoro::Task<void> {
                    if (self) co_await self->signOut();
                }(QPointer<IdentityClient>(this)),
                QStringLiteral("Sign-out after an expired sign-in"));
        }
        throw;
    }
    // The user signed out or signed in again during the request; storing this reply would bring
    // the old session back.
    if (generation != generation_) throw authError("no-current-user");
    const LenientRecord record(reply);
    const QString idToken = QString::fromStdString(record.text("id_token"));
    QString refreshToken = QString::fromStdString(record.text("refresh_token"));
    // A reply without a new refresh token means the old one stays in use.
    if (refreshToken.isEmpty()) refreshToken = session->refreshToken;
    // Passing the known id rejects a token that names another user; the current session is then
    // left untouched.
    auto fresh = sessionFrom(idToken, refreshToken, session->user.uid);
    if (!fresh) throw authError("invalid-user-token");
    const bool rotated = refreshToken != session->refreshToken;
    session_ = fresh;  // same user: no userChanged
    IdTokenResult result = resultOf(fresh->idToken, fresh->claims);
    try {
        // The kept ID token only saves a refresh at the next start; a new
        // refresh token must be kept or the next start would be signed out.
        co_await persist();
    } catch (const std::exception&) {
        if (rotated) debugPrint(QStringLiteral("The refreshed sign-in could not be kept in the system keyring."));
    }
    co_return result;
}

// The session is dropped before the store is touched, so a failing clear still leaves the user
// signed out in memory.
QCoro::Task<void> IdentityClient::signOut() {
    setSession(nullptr);
    co_await store_->clear();
}

// A session from an ID token and its refresh token; the token's own claims
// name the user.
std::shared_ptr<IdentityClient::Session> IdentityClient::sessionFrom(const QString& idToken,
                                                                     const QString& refreshToken,
                                                                     const QString& expectedUid) {
    const auto claims = decodeTokenClaims(idToken);
    if (!claims) return nullptr;
    // "user_id" is preferred and "sub" is the fallback. A token with neither gives no session.
    QString uid = textClaim(*claims, "user_id");
    if (uid.isEmpty()) uid = textClaim(*claims, "sub");
    // An empty expectedUid accepts whichever user the token names, as a new sign-in needs.
    if (uid.isEmpty() || (!expectedUid.isEmpty() && uid != expectedUid)) return nullptr;
    auto session = std::make_shared<IdentityClient::Session>();
    session->user.uid = uid;
    session->user.email = textClaim(*claims, "email");
    session->user.displayName = textClaim(*claims, "name");
    session->user.photoUrl = textClaim(*claims, "picture");
    session->idToken = idToken;
    session->refreshToken = refreshToken;
    session->claims = *claims;
    session->expiresAt = secondsClaim(*claims, "exp");
    return session;
}

}  // namespace kavro
