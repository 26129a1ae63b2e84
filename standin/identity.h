#pragma once
// The stand-in identity service: users, custom tokens, ID tokens signed by the
// stand-in (HS256, with the user's and the sign-in's custom claims) and
// refresh tokens, behind the service's public v1 REST paths:
//   POST /identitytoolkit/v1/accounts:signInWithCustomToken?key=…
//   POST /securetoken/v1/token?key=…   (grant_type=refresh_token)
// Other modules mint custom tokens (QR approval) and read users through the
// functions below; every function locks `standin.mutex` itself.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace standin::identity {

using Json = nlohmann::json;

struct User {
    std::string uid;
    std::string email;
    std::string displayName;
    std::string photoUrl;
    bool disabled = false;
    Json customClaims = Json::object();  // set on the user, in every ID token
    long long validSince = 0;            // tokens issued before this are refused
};

// A custom token for `uid` carrying `claims` (valid for one hour), as the
// backend's admin side would mint it.
std::string issueCustomToken(const std::string& uid, const Json& claims = Json::object());

// The verified claims of an ID token (signature, audience, expiry, user not
// revoked); none otherwise.
std::optional<Json> verifyIdToken(const std::string& token);

// Copies of the user record; none when unknown.
std::optional<User> findUser(const std::string& uid);
// Creates or replaces the user record.
void putUser(const User& user);
// Disabling makes sign-in and refresh fail with USER_DISABLED.
void setDisabled(const std::string& uid, bool disabled);
// Refresh tokens and ID tokens issued so far stop working.
void revokeTokens(const std::string& uid);

Json userJson(const User& user);

}  // namespace standin::identity
