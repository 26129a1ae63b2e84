// The stand-in identity service on the wire: what the real service's REST
// interface answers, and the bearer check of the callable functions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kavro_common/config.h"
#include "standin/tests/standin_http.h"
#include "testsupport/standin_process.h"

namespace {

using Json = nlohmann::json;

using Reply = kavro::test::StandinReply;

class StandinIdentityTest : public ::testing::Test {
protected:
    Reply post(const QString& path, const QByteArray& body, const QByteArray& type = "application/json",
               const QByteArray& bearer = {}) {
        return kavro::test::postToStandin(standin.httpBase(), path, body, type, bearer);
    }
    QString key() const { return kavro::KavroConfig::compiledIn().webApiKey; }
    // Signs in as an app would, in two steps: the control interface mints a custom token for `uid`
    // carrying `claims`, then the public endpoint exchanges it for an ID token and a refresh
    // token.
    Reply signIn(const std::string& uid, const Json& claims = Json::object()) {
        const auto token = standin.control("identity/custom-token", {{"uid", uid}, {"claims", claims}})["customToken"];
        return post("/identitytoolkit/v1/accounts:signInWithCustomToken?key=" + key(),
                    QByteArray::fromStdString(Json{{"token", token}, {"returnSecureToken", true}}.dump()));
    }
    Reply refresh(const std::string& refreshToken) {
        // The refresh token goes into the form unescaped, which works only while it holds no
        // characters that form encoding treats specially, such as "+" or "&".
        return post("/securetoken/v1/token?key=" + key(),
                    QByteArray::fromStdString("grant_type=refresh_token&refresh_token=" + refreshToken),
                    "application/x-www-form-urlencoded");
    }
    Reply echo(const std::string& idToken) {
        return post("/functions/standinEcho", R"({"data":{}})", "application/json", QByteArray::fromStdString(idToken));
    }
    // Decodes the middle part of a JWT without checking its signature; echo() is what puts a token
    // through the bearer check.
    static Json payload(const std::string& jwt) {
        // For "aa.bbb.cc" the dots are at 2 and 6, so this takes 6 - 2 - 1 = 3 characters from
        // index 3: "bbb".
        const auto part = jwt.substr(jwt.find('.') + 1, jwt.rfind('.') - jwt.find('.') - 1);
        return Json::parse(QByteArray::fromBase64(QByteArray::fromStdString(part), QByteArray::Base64UrlEncoding)
                               .toStdString());
    }
    static std::string errorMessage(const Reply& r) { return r.body["error"]["message"].get<std::string>(); }

    // GoogleTest builds a new fixture for each test, so each test constructs its own
    // StandinProcess.
    kavro::test::StandinProcess standin;
};

TEST_F(StandinIdentityTest, IdTokensCarryClaimsButNotOverReservedOnes) {
    standin.control("identity/users", {{"uid", "u1"}, {"email", "u1@example.com"}, {"customClaims", {{"role", "pro"}}}});
    // "sub" and "exp" are reserved: the sign-in must succeed but ignore both, while the harmless
    // claim passes through.
    const Reply r = signIn("u1", {{"desktopUploader", true}, {"sub", "someone-else"}, {"exp", 1}});
    ASSERT_EQ(r.status, 200);
    const Json claims = payload(r.body["idToken"]);
    EXPECT_EQ(claims["desktopUploader"], true);
    // This one comes from the user's stored customClaims, not from the sign-in, so the token has
    // to merge both sources.
    EXPECT_EQ(claims["role"], "pro");
    EXPECT_EQ(claims["email"], "u1@example.com");
    EXPECT_EQ(claims["sub"], "u1");
    // Had the requested "exp" of 1 got through, it would lie far before "iat".
    EXPECT_GT(claims["exp"].get<long long>(), claims["iat"].get<long long>());
    EXPECT_EQ(echo(r.body["idToken"]).body["result"]["uid"], "u1");

    // Refresh keeps the sign-in's claims and accepts the form body.
    const Reply refreshed = refresh(r.body["refreshToken"]);
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_EQ(refreshed.body["user_id"], "u1");
    EXPECT_EQ(payload(refreshed.body["id_token"])["desktopUploader"], true);
}

TEST_F(StandinIdentityTest, BearerCheckRefusesForgedAndExpiredTokens) {
    const Reply r = signIn("u2");
    std::string forged = r.body["idToken"];
    // Flips the lowest bit of the payload's third character; the signed text no longer matches the
    // signature, whatever the character decodes to.
    forged[forged.find('.') + 3] ^= 1;  // tamper with the payload
    EXPECT_EQ(echo(forged).status, 401);
    EXPECT_EQ(echo("not.a.token").status, 401);

    // The lifetime is set before the second sign-in, so that token has already run out when echo
    // presents it.
    standin.control("identity/token-lifetime", {{"seconds", 0}});
    const Reply expired = signIn("u2");
    EXPECT_EQ(echo(expired.body["idToken"]).status, 401);
}

TEST_F(StandinIdentityTest, ErrorsAsTheServiceNamesThem) {
    const Reply r = signIn("u3");
    standin.control("identity/users/disable", {{"uid", "u3"}, {"disabled", true}});
    EXPECT_EQ(errorMessage(refresh(r.body["refreshToken"])), "USER_DISABLED");
    EXPECT_EQ(errorMessage(signIn("u3")), "USER_DISABLED");
    standin.control("identity/users/disable", {{"uid", "u3"}, {"disabled", false}});
    // The same refresh token works again once the user is enabled, so disabling blocks it without
    // using it up.
    EXPECT_EQ(refresh(r.body["refreshToken"]).status, 200);

    standin.control("identity/users/revoke", {{"uid", "u3"}});
    // A revoked token is still recognised, and is reported differently from one that was never
    // issued.
    EXPECT_EQ(errorMessage(refresh(r.body["refreshToken"])), "TOKEN_EXPIRED");
    EXPECT_EQ(errorMessage(refresh("unknown")), "INVALID_REFRESH_TOKEN");

    const Reply badToken = post("/identitytoolkit/v1/accounts:signInWithCustomToken?key=" + key(), R"({"token":"x.y.z"})");
    EXPECT_EQ(badToken.status, 400);
    // rfind with position 0 tests for a prefix, so the message may carry details after the code.
    EXPECT_EQ(errorMessage(badToken).rfind("INVALID_CUSTOM_TOKEN", 0), 0u);

    const Reply badKey = post("/identitytoolkit/v1/accounts:signInWithCustomToken?key=nope", R"({"token":"x.y.z"})");
    // The token here is as malformed as the one above, so this answer shows that the API key is
    // checked before the token.
    EXPECT_EQ(errorMessage(badKey), "API key not valid. Please pass a valid API key.");
}

}  // namespace
