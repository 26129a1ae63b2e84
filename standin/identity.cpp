// The identity service's REST endpoints on loopback. Tokens are real JWTs
// signed with a key made at start, so clients decode claims exactly as they
// would from the real service.
#include "standin/identity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include "kavro_common/build_config.h"
#include "standin/standin.h"

namespace standin::identity {
namespace {

// Sign-in checks a custom token and returns a short-lived ID token with a random refresh token,
// which can later be traded for new ID tokens. Both kinds of signed token go through sign and
// verified under one key, and the audience claim tells them apart. Users and refresh sessions live
// only in memory, in the single State, and the exported functions take the service's mutex before
// touching it. Registration has to run first, because it sets the service pointer that lock()
// needs and the key that signing needs.
struct RefreshSession {
    std::string uid;
    // Copied from the custom token at sign-in and kept here, so that ID tokens from later
    // refreshes carry the same claims.
    Json developerClaims = Json::object();
    // Stays at the second of the sign-in however often the session is refreshed.
    long long authTime = 0;
    long long issuedAt = 0;
};

struct State {
    // Null until registration; lock() refuses to work before then.
    Standin* service = nullptr;
    std::string key;  // HS256 signing key
    std::map<std::string, User> users;
    // Keyed by the refresh token's text. One user can have several sessions, and a revoked one
    // stays in the map but fails the time check on refresh.
    std::map<std::string, RefreshSession> refreshTokens;
    long long idTokenLifetime = 3600;
};

State& state() {
    static State s;
    return s;
}

// The caller must keep the returned lock in a variable for as long as it uses the state. The mutex
// is recursive, so a thread that already holds it can call the exported functions.
std::unique_lock<std::recursive_mutex> lock() {
    if (!state().service) throw std::logic_error("identity module not registered");
    return std::unique_lock(state().service->mutex);
}

// Whole seconds, the unit of iat, exp, auth_time and validSince. The fraction is cut off, so two
// events within one second compare as equal.
long long now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const std::string kProject = KAVRO_CFG_PROJECT_ID;
// Custom and ID tokens share one key, so this separate audience is what keeps an ID token from
// being used to sign in, and a custom token from passing as an ID token.
const std::string kCustomAudience = "kavro-standin/custom-token";
// Must stay below kProject: constants in one file are initialised from top to bottom.
const std::string kIssuer = "https://securetoken.standin/" + kProject;

std::string base64url(const std::string& data) {
    std::string out;
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. 32 bytes need 4 * 11 + 1 = 45.
    out.resize(4 * ((data.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    // The returned length leaves out the NUL, so this cuts it off. For 32 bytes 44 characters
    // remain, and dropping the one "=" below makes 43.
    out.resize(static_cast<size_t>(n));
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// Takes text without padding: a "=" in the input is refused like any other foreign character. The
// standard "+" and "/" are accepted too.
std::optional<std::string> unbase64url(std::string text) {
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return std::nullopt;
    }
    while (text.size() % 4) text.push_back('=');
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they have to be taken off by hand:
    // 43 characters are padded to 44, decode to 33 bytes, and one "=" leaves 32.
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Returns the raw 32 digest bytes, not text. The key is read on each call, so replacing it makes
// earlier tokens fail.
std::string hmac(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), state().key.data(), static_cast<int>(state().key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// The signature covers the encoded "header.payload" text, so a verifier can check the characters
// it received without rebuilding the JSON.
std::string sign(const Json& payload) {
    const std::string head = base64url(Json{{"alg", "HS256"}, {"typ", "JWT"}}.dump()) + "." + base64url(payload.dump());
    return head + "." + base64url(hmac(head));
}

// The payload of a token this stand-in signed; none when tampered with.
std::optional<Json> verified(const std::string& token) {
    // Checks only form and signature; audience, issuer and expiry are left to the caller. A token
    // needs exactly two dots, and the search for the second is skipped when there is no first,
    // since npos + 1 would wrap to 0.
    const size_t first = token.find('.');
    const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return std::nullopt;
    const std::string head = token.substr(0, second);
    const auto signature = unbase64url(token.substr(second + 1));
    const std::string expected = hmac(head);
    // The sizes must match first, because CRYPTO_memcmp reads expected.size() bytes from both
    // sides. Its running time does not depend on where the bytes differ.
    if (!signature || signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
        return std::nullopt;
    const auto payload = unbase64url(token.substr(first + 1, second - first - 1));
    if (!payload) return std::nullopt;
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends as
    // none below.
    Json json = Json::parse(*payload, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    return json;
}

// The argument counts random bytes, not characters: 32 bytes become 43 characters. It throws when
// the generator fails rather than return a predictable token.
std::string randomToken(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("no randomness");
    return base64url(raw);
}

std::string issueIdToken(const User& user, const RefreshSession& session) {
    const long long issued = now();
    Json claims = Json::object();
    // Later writes win: a claim from the sign-in replaces the user's claim of the same name, and
    // the service's own claims below replace both.
    for (auto& [k, v] : user.customClaims.items()) claims[k] = v;
    for (auto& [k, v] : session.developerClaims.items()) claims[k] = v;
    // Reserved claims always come from the service.
    claims["iss"] = kIssuer;
    claims["aud"] = kProject;
    // The time of the sign-in, not of this token, so a refreshed token is still caught when its
    // sign-in has been revoked.
    claims["auth_time"] = session.authTime;
    claims["user_id"] = user.uid;
    claims["sub"] = user.uid;
    claims["iat"] = issued;
    claims["exp"] = issued + state().idTokenLifetime;
    if (!user.email.empty()) {
        claims["email"] = user.email;
        claims["email_verified"] = true;
    }
    if (!user.displayName.empty()) claims["name"] = user.displayName;
    if (!user.photoUrl.empty()) claims["picture"] = user.photoUrl;
    claims["firebase"] = {{"identities", Json::object()}, {"sign_in_provider", "custom"}};
    return sign(claims);
}

// The service's error reply: {"error": {"code", "message", "errors", "status"}}.
void sendError(httplib::Response& res, int status, const std::string& message,
               const std::string& statusName = "INVALID_ARGUMENT") {
    Standin::sendJson(res, status,
                      {{"error",
                        {{"code", status},
                         {"message", message},
                         {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})},
                         {"status", statusName}}}});
}

// On false the error reply is already written, so the caller must return without touching the
// response.
bool apiKeyValid(const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("key") == KAVRO_CFG_WEB_API_KEY) return true;
    sendError(res, 400, "API key not valid. Please pass a valid API key.");
    return false;
}

Json tokenReply(const std::string& idToken, const std::string& refreshToken) {
    return {{"kind", "identitytoolkit#VerifyCustomTokenResponse"},
            {"idToken", idToken},
            {"refreshToken", refreshToken},
            {"expiresIn", std::to_string(state().idTokenLifetime)}};
}

void signInWithCustomToken(const httplib::Request& req, httplib::Response& res) {
    if (!apiKeyValid(req, res)) return;
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string())
        return sendError(res, 400, "MISSING_CUSTOM_TOKEN");
    const auto claims = verified(body["token"].get<std::string>());
    // The audience is tested before uid is read: indexing a const object needs the key to exist,
    // and issueCustomToken puts a uid in every token with this audience.
    if (!claims || claims->value("aud", "") != kCustomAudience || !(*claims)["uid"].is_string() ||
        claims->value("exp", 0LL) <= now())
        return sendError(res, 400, "INVALID_CUSTOM_TOKEN : The custom token format is incorrect.");
    const std::string uid = (*claims)["uid"].get<std::string>();
    // The limit counts bytes: 128 pass, 129 are refused.
    if (uid.empty() || uid.size() > 128) return sendError(res, 400, "INVALID_CUSTOM_TOKEN : The uid is not valid.");
    auto& users = state().users;
    auto it = users.find(uid);
    // The first sign-in of an unknown uid creates an enabled user with an empty profile and
    // validSince 0, so nothing has to be set up beforehand.
    if (it == users.end()) it = users.emplace(uid, User{uid, "", "", "", false, Json::object(), 0}).first;
    if (it->second.disabled) return sendError(res, 400, "USER_DISABLED");
    RefreshSession session;
    session.uid = uid;
    session.authTime = now();
    session.issuedAt = session.authTime;
    if (claims->contains("claims") && (*claims)["claims"].is_object()) session.developerClaims = (*claims)["claims"];
    const std::string refreshToken = randomToken(32);
    // Each sign-in adds a session of its own; the user's earlier refresh tokens keep working.
    state().refreshTokens[refreshToken] = session;
    Standin::sendJson(res, 200, tokenReply(issueIdToken(it->second, session), refreshToken));
}

void refreshToken(const httplib::Request& req, httplib::Response& res) {
    if (!apiKeyValid(req, res)) return;
    std::string grant;
    std::string token;
    // The body may be JSON or a form. A form does not parse as a JSON object, which sends it to
    // the other branch.
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_object()) {
        grant = body.value("grant_type", "");
        token = body.value("refresh_token", "");
    } else {
        httplib::Params params;
        httplib::detail::parse_query_text(req.body, params);
        for (const auto& [k, v] : params) {
            if (k == "grant_type") grant = v;
            if (k == "refresh_token") token = v;
        }
    }
    if (grant != "refresh_token") return sendError(res, 400, "INVALID_GRANT_TYPE");
    if (token.empty()) return sendError(res, 400, "MISSING_REFRESH_TOKEN");
    auto session = state().refreshTokens.find(token);
    if (session == state().refreshTokens.end()) return sendError(res, 400, "INVALID_REFRESH_TOKEN");
    // The user is looked up afresh on each refresh, so a changed profile, new custom claims or a
    // disabled account take effect here.
    auto user = state().users.find(session->second.uid);
    if (user == state().users.end()) return sendError(res, 400, "USER_NOT_FOUND");
    if (user->second.disabled) return sendError(res, 400, "USER_DISABLED");
    // If a user is revoked in second 100, validSince becomes 101: a session from second 100 is
    // refused, one from 101 passes.
    if (session->second.issuedAt < user->second.validSince) return sendError(res, 400, "TOKEN_EXPIRED");
    const std::string idToken = issueIdToken(user->second, session->second);
    // The refresh token is handed back unchanged and stays usable; access_token and id_token are
    // the same string.
    Standin::sendJson(res, 200,
                      {{"access_token", idToken},
                       {"expires_in", std::to_string(state().idTokenLifetime)},
                       {"token_type", "Bearer"},
                       {"refresh_token", token},
                       {"id_token", idToken},
                       {"user_id", user->second.uid},
                       {"project_id", kProject}});
}

// Anything but a JSON object becomes an empty one, so handlers answer 400 for the missing field
// instead of failing on a lookup.
Json bodyOf(const httplib::Request& req) {
    Json body = Json::parse(req.body, nullptr, false);
    return body.is_object() ? body : Json::object();
}

}  // namespace

// Neither the form of the uid nor the user's existence is checked here; sign-in refuses a bad uid
// and creates a missing user.
std::string issueCustomToken(const std::string& uid, const Json& claims) {
    auto guard = lock();
    const long long issued = now();
    return sign({{"iss", "kavro-standin"},
                 {"sub", "kavro-standin"},
                 {"aud", kCustomAudience},
                 {"iat", issued},
                 {"exp", issued + 3600},
                 {"uid", uid},
                 {"claims", claims.is_object() ? claims : Json::object()}});
}

std::optional<Json> verifyIdToken(const std::string& token) {
    auto guard = lock();
    auto claims = verified(token);
    if (!claims || claims->value("aud", "") != kProject || claims->value("iss", "") != kIssuer) return std::nullopt;
    // A missing user_id is inserted as null by this non-const lookup and so fails the string test.
    if (!(*claims)["user_id"].is_string() || claims->value("exp", 0LL) <= now()) return std::nullopt;
    auto user = state().users.find((*claims)["user_id"].get<std::string>());
    // Compares the sign-in time rather than iat, so refreshing cannot carry an old sign-in past a
    // revocation. The disabled flag plays no part here.
    if (user == state().users.end() || claims->value("auth_time", 0LL) < user->second.validSince) return std::nullopt;
    return claims;
}

std::optional<User> findUser(const std::string& uid) {
    auto guard = lock();
    auto it = state().users.find(uid);
    if (it == state().users.end()) return std::nullopt;
    return it->second;
}

// Replaces the whole record, validSince included. To change one field, start from findUser's copy,
// or a revocation is forgotten.
void putUser(const User& user) {
    auto guard = lock();
    state().users[user.uid] = user;
}

void setDisabled(const std::string& uid, bool disabled) {
    auto guard = lock();
    // Creates the record if there is none, so a uid can be disabled before its first sign-in; that
    // is why uid is filled in below.
    auto& user = state().users[uid];
    user.uid = uid;
    user.disabled = disabled;
}

void revokeTokens(const std::string& uid) {
    auto guard = lock();
    // An unknown uid is ignored and no record is made.
    auto it = state().users.find(uid);
    // Whole seconds: a token issued in this very second is revoked too.
    if (it != state().users.end()) it->second.validSince = now() + 1;
}

// validSince is not part of the reply.
Json userJson(const User& user) {
    return {{"uid", user.uid},
            {"email", user.email},
            {"displayName", user.displayName},
            {"photoUrl", user.photoUrl},
            {"disabled", user.disabled},
            {"customClaims", user.customClaims}};
}

}  // namespace standin::identity

KAVRO_STANDIN_MODULE(registerIdentity) {
    using namespace standin::identity;
    using standin::Json;
    using standin::Standin;
    state().service = &standin;
    // A new key on each start, so tokens from an earlier run no longer verify.
    state().key = randomToken(32);

    standin.verifyIdToken = [](const std::string& token) -> std::optional<std::string> {
        auto claims = verifyIdToken(token);
        if (!claims) return std::nullopt;
        // verifyIdToken has already made sure that user_id is a string.
        return (*claims)["user_id"].get<std::string>();
    };

    standin.route("POST", R"(/identitytoolkit/v1/accounts:signInWithCustomToken)", signInWithCustomToken);
    standin.route("POST", R"(/securetoken/v1/token)", refreshToken);

    // A function that answers who called: the envelope's bearer check, seen
    // from the caller's side (tests and the driver).
    standin.function("standinEcho", [](const standin::FunctionCall& call) -> Json {
        return {{"uid", call.uid ? Json(*call.uid) : Json(nullptr)}, {"data", call.data}};
    });

    // Control interface.
    standin.route("POST", "/__control/identity/custom-token", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = bodyOf(req);
        if (!body.contains("uid") || !body["uid"].is_string())
            return Standin::sendJson(res, 400, {{"error", "uid required"}});
        Standin::sendJson(res, 200,
                          {{"customToken", issueCustomToken(body["uid"].get<std::string>(),
                                                            body.value("claims", Json::object()))}});
    });
    standin.route("POST", "/__control/identity/users", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = bodyOf(req);
        if (!body.contains("uid") || !body["uid"].is_string())
            return Standin::sendJson(res, 400, {{"error", "uid required"}});
        // Starting from the stored record keeps fields the body leaves out, and validSince with
        // them.
        User user = findUser(body["uid"].get<std::string>()).value_or(User{});
        user.uid = body["uid"].get<std::string>();
        user.email = body.value("email", user.email);
        user.displayName = body.value("displayName", user.displayName);
        user.photoUrl = body.value("photoUrl", user.photoUrl);
        user.disabled = body.value("disabled", user.disabled);
        // Replaces the whole set of claims without merging; a value that is not an object is
        // ignored.
        if (body.contains("customClaims") && body["customClaims"].is_object()) user.customClaims = body["customClaims"];
        putUser(user);
        Standin::sendJson(res, 200, userJson(user));
    });
    standin.route("GET", "/__control/identity/users", [](const httplib::Request& req, httplib::Response& res) {
        auto user = findUser(req.get_param_value("uid"));
        if (!user) return Standin::sendJson(res, 404, {{"error", "no such user"}});
        Standin::sendJson(res, 200, userJson(*user));
    });
    standin.route("POST", "/__control/identity/users/disable", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = bodyOf(req);
        if (!body.contains("uid") || !body["uid"].is_string())
            return Standin::sendJson(res, 400, {{"error", "uid required"}});
        // Disables when the field is absent; sending false enables the user again.
        setDisabled(body["uid"].get<std::string>(), body.value("disabled", true));
        Standin::sendJson(res, 200, {{"ok", true}});
    });
    standin.route("POST", "/__control/identity/users/revoke", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = bodyOf(req);
        if (!body.contains("uid") || !body["uid"].is_string())
            return Standin::sendJson(res, 400, {{"error", "uid required"}});
        revokeTokens(body["uid"].get<std::string>());
        Standin::sendJson(res, 200, {{"ok", true}});
    });
    // ID tokens issued from now on live this many seconds (0: already expired).
    standin.route("POST", "/__control/identity/token-lifetime", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = bodyOf(req);
        if (!body.contains("seconds") || !body["seconds"].is_number_integer())
            return Standin::sendJson(res, 400, {{"error", "seconds required"}});
        // Locks here because the next line writes the state directly, not through one of the
        // locking functions.
        auto guard = lock();
        state().idTokenLifetime = body["seconds"].get<long long>();
        Standin::sendJson(res, 200, {{"ok", true}});
    });
}
