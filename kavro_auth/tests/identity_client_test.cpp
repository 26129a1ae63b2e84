// The identity client against the stand-in identity service over real HTTP.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "kavro_auth/identity_client.h"
#include "kavro_common/config.h"
#include "kavro_common/debug_print.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"

using namespace kavro;
using kavro::test::runTask;

namespace {

class IdentityClientTest : public ::testing::Test {
protected:
    IdentityEndpoints endpoints(const QString& base) const {
        return {base + QStringLiteral("/identitytoolkit/v1"), base + QStringLiteral("/securetoken/v1"),
                KavroConfig::compiledIn().webApiKey, true};
    }
    // The client keeps a shared pointer to the fixture's store, so a test can change the store's
    // mode or look at its record while the client is in use.
    std::unique_ptr<IdentityClient> makeClient() {
        return std::make_unique<IdentityClient>(endpoints(standin.httpBase()), store);
    }
    QString customToken(const std::string& uid, const Json& claims = Json::object()) {
        return QString::fromStdString(
            standin.control("identity/custom-token", {{"uid", uid}, {"claims", claims}})["customToken"]
                .get<std::string>());
    }
    // A running total over the whole test. A test that cares about one step must take the count
    // before it and compare the difference.
    size_t refreshRequests() { return standin.control("requests?prefix=/securetoken/").size(); }

    // Turns the outcome of a call into a string to compare. An exception of another type passes
    // through and fails the test, and a call that wrongly succeeds shows up as "(no error)" in the
    // mismatch.
    template <typename F>
    std::string errorCode(F&& run) {
        try {
            run();
        } catch (const IdentityServiceError& e) {
            return e.code();
        }
        return "(no error)";
    }

    kavro::test::StandinProcess standin;
    std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
};

TEST_F(IdentityClientTest, SignInWithCustomTokenReadsClaimsAndKeepsTheSignIn) {
    standin.control("identity/users", {{"uid", "pro-1"}, {"email", "pro@example.com"}, {"displayName", "Ada"}});
    auto client = makeClient();
    // The spy has to be attached before the sign-in, since it records only signals emitted while
    // it exists.
    QSignalSpy changed(client.get(), &IdentityClient::userChanged);

    const IdentityUser user = runTask(client->signInWithCustomToken(customToken("pro-1", {{"desktopUploader", true}})));
    EXPECT_EQ(user.uid, QStringLiteral("pro-1"));
    EXPECT_EQ(user.email, QStringLiteral("pro@example.com"));
    EXPECT_EQ(user.displayName, QStringLiteral("Ada"));
    EXPECT_EQ(client->currentUid(), QStringLiteral("pro-1"));
    ASSERT_EQ(changed.count(), 1);

    const IdTokenResult token = runTask(client->getIdTokenResult());
    EXPECT_EQ(token.claims["desktopUploader"], true);
    EXPECT_EQ(token.claims["user_id"], "pro-1");
    EXPECT_EQ(token.signInProvider, QStringLiteral("custom"));
    EXPECT_GT(token.expirationTime, QDateTime::currentDateTimeUtc());
    EXPECT_EQ(refreshRequests(), 0u) << "a fresh token is used as it is";

    // The kept record names the user and its refresh token.
    ASSERT_TRUE(store->record);
    const Json kept = Json::parse(store->record->toStdString());
    EXPECT_EQ(kept["uid"], "pro-1");
    EXPECT_FALSE(kept["refreshToken"].get<std::string>().empty());

    // A later start restores the same user and can get tokens for it.
    auto restarted = makeClient();
    // The new client has nothing but the shared store to learn the user from. The forced token
    // request after it shows that the restored refresh token is also usable, not just the uid.
    runTask(restarted->restore());
    EXPECT_EQ(restarted->currentUid(), QStringLiteral("pro-1"));
    EXPECT_FALSE(runTask(restarted->getIdToken(true)).isEmpty());
}

TEST_F(IdentityClientTest, ExpiredTokenIsRefreshedOnceForConcurrentCallers) {
    // Must come before the sign-in, because the lifetime is to apply to the token which that
    // sign-in receives.
    standin.control("identity/token-lifetime", {{"seconds", 0}});  // every token is born expired
    auto client = makeClient();
    runTask(client->signInWithCustomToken(customToken("pro-2", {{"desktopUploader", true}})));
    // Taken after the sign-in, so that only the two calls below count towards the difference.
    const size_t before = refreshRequests();

    // The client comes in as a parameter, which is copied into the coroutine's frame. A capture
    // would live in the lambda object instead and would have to outlive the coroutine.
    auto both = [](IdentityClient* c) -> QCoro::Task<std::pair<IdTokenResult, IdTokenResult>> {
        // A QCoro task starts running when it is called, so both requests are under way before the
        // first co_await. Awaiting each one directly would run them in turn, and the second would
        // find its token expired and refresh again, giving 2 requests instead of 1.
        auto a = c->getIdTokenResult();
        auto b = c->getIdTokenResult();
        IdTokenResult ra = co_await std::move(a);
        IdTokenResult rb = co_await std::move(b);
        co_return std::pair{ra, rb};
    };
    const auto [a, b] = runTask(both(client.get()));
    EXPECT_EQ(refreshRequests() - before, 1u);
    EXPECT_EQ(a.token, b.token);
    EXPECT_EQ(a.claims["desktopUploader"], true) << "custom claims survive a refresh";
}

TEST_F(IdentityClientTest, DisabledUserSurfacesAsUserDisabled) {
    auto client = makeClient();
    runTask(client->signInWithCustomToken(customToken("pro-3")));
    // Disabled only after the sign-in succeeded, so the client still holds a user and learns of
    // the change when it next asks the service.
    standin.control("identity/users/disable", {{"uid", "pro-3"}, {"disabled", true}});

    EXPECT_EQ(errorCode([&] { runTask(client->getIdToken(true)); }), "user-disabled");
    EXPECT_EQ(client->currentUid(), QStringLiteral("pro-3")) << "kept so that the account can be told it is suspended";

    // This client never held the user, so the same error must leave it without one, unlike the
    // client above that keeps its uid.
    auto other = makeClient();
    EXPECT_EQ(errorCode([&] { runTask(other->signInWithCustomToken(customToken("pro-3"))); }), "user-disabled");
    EXPECT_FALSE(other->currentUid());
}

TEST_F(IdentityClientTest, RevokedSignInIsSignedOut) {
    auto client = makeClient();
    runTask(client->signInWithCustomToken(customToken("pro-4")));
    standin.control("identity/users/revoke", {{"uid", "pro-4"}});
    EXPECT_EQ(errorCode([&] { runTask(client->getIdToken(true)); }), "user-token-expired");
    // The error may reach the caller before the sign-out has finished, so this waits until both
    // the user and the record are gone. The two checks after it repeat the condition to show which
    // half failed.
    EXPECT_TRUE(kavro::test::waitUntil([&] { return !client->currentUid() && !store->record; }));
    EXPECT_FALSE(client->currentUid());
    EXPECT_FALSE(store->record);
}

TEST_F(IdentityClientTest, SignInFailuresMapToCodes) {
    auto client = makeClient();
    EXPECT_EQ(errorCode([&] { runTask(client->signInWithCustomToken(QStringLiteral("not-a-token"))); }),
              "invalid-custom-token");
    QString tampered = customToken("pro-5");
    // The replacement always differs from what was there: an 'A' becomes 'B', anything else
    // becomes 'A'. The character before the last is changed because in unpadded base64url text the
    // last one may hold bits that decoding ignores.
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    EXPECT_EQ(errorCode([&] { runTask(client->signInWithCustomToken(tampered)); }), "invalid-custom-token");

    IdentityEndpoints wrongKey = endpoints(standin.httpBase());
    wrongKey.apiKey = QStringLiteral("wrong-key");
    IdentityClient keyed(wrongKey, store);
    EXPECT_EQ(errorCode([&] { runTask(keyed.signInWithCustomToken(customToken("pro-5"))); }), "invalid-api-key");

    // Nothing listens on port 9 of loopback.
    IdentityClient offline(endpoints(QStringLiteral("http://127.0.0.1:9")), store);
    try {
        runTask(offline.signInWithCustomToken(customToken("pro-5")));
        FAIL();
    } catch (const IdentityAuthError& e) {
        EXPECT_EQ(e.code(), "network-request-failed");
        EXPECT_EQ(std::string(e.what()).find("127.0.0.1"), std::string::npos);
    }

    IdentityEndpoints plain = endpoints(standin.httpBase());
    // The base is plain http, so with this flag off the client must refuse before any sign-in
    // takes place, and with a StateError rather than a service code.
    plain.allowInsecure = false;
    IdentityClient insecure(plain, store);
    EXPECT_THROW(runTask(insecure.signInWithCustomToken(customToken("pro-5"))), StateError);
    // None of the failures above may leave a user behind, so a token request afterwards has nobody
    // to ask for.
    EXPECT_FALSE(client->currentUid());
    EXPECT_EQ(errorCode([&] { runTask(client->getIdToken()); }), "no-current-user");
}

TEST_F(IdentityClientTest, SignOutClearsTheKeptSignInAndNotifies) {
    auto client = makeClient();
    // One entry per notification, empty for signed out. The callback writes here by reference, and
    // locals are destroyed in reverse order, so the context goes before this list does.
    std::vector<std::optional<QString>> seen;
    QObject context;
    client->subscribeUserChanges(&context, [&seen](const std::optional<IdentityUser>& user) {
        seen.push_back(user ? std::optional(user->uid) : std::nullopt);
    });
    // Waiting here, before the sign-in, makes the first entry the signed-out state. The full
    // sequence is then none, "pro-6", none, so a repeated notification would break the count of 3.
    ASSERT_TRUE(kavro::test::waitUntil([&] { return !seen.empty(); })) << "the current state arrives on subscription";
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0]);

    runTask(client->signInWithCustomToken(customToken("pro-6")));
    ASSERT_TRUE(store->record);
    runTask(client->signOut());
    EXPECT_FALSE(store->record);
    EXPECT_FALSE(client->currentUid());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], QStringLiteral("pro-6"));
    EXPECT_FALSE(seen[2]);

    auto restarted = makeClient();
    runTask(restarted->restore());
    EXPECT_FALSE(restarted->currentUid());
}

TEST_F(IdentityClientTest, KeyringThatDoesNotAnswerKeepsTheSignInForThisRunOnly) {
    // Saving now reports Unavailable, which must not fail the sign-in: the user lives in the
    // client's memory and the store stays empty.
    store->mode = MemoryTokenStore::Mode::Unavailable;
    auto client = makeClient();
    runTask(client->signInWithCustomToken(customToken("pro-7")));
    EXPECT_EQ(client->currentUid(), QStringLiteral("pro-7"));
    EXPECT_FALSE(store->record);

    // Here the store throws on save, and the whole sign-in has to fail with it. A new client is
    // used because the first one still has "pro-7" signed in.
    store->mode = MemoryTokenStore::Mode::Refusing;
    auto refused = makeClient();
    EXPECT_EQ(errorCode([&] { runTask(refused->signInWithCustomToken(customToken("pro-8"))); }), "keychain-error");
    EXPECT_FALSE(refused->currentUid());
}

// Static storage lets the sink append without capturing anything and keeps the list valid however
// late a line arrives.
std::vector<QString>& printed() {
    static std::vector<QString> lines;
    return lines;
}

TEST_F(IdentityClientTest, SecretsStayOutOfDiagnosticsAndErrors) {
    setDebugPrintSink([](const QString& line) { printed().push_back(line); });
    store->mode = MemoryTokenStore::Mode::Unavailable;  // the sign-in prints a note
    auto client = makeClient();
    const QString custom = customToken("pro-9");
    runTask(client->signInWithCustomToken(custom));
    const QString idToken = runTask(client->getIdToken());
    // Makes the next forced token request fail, which gives the first of the two error texts to
    // search. The altered custom token below gives the second.
    standin.control("identity/users/revoke", {{"uid", "pro-9"}});
    std::vector<std::string> errors;
    try {
        runTask(client->getIdToken(true));
    } catch (const std::exception& e) {
        errors.push_back(e.what());
    }
    try {
        runTask(client->signInWithCustomToken(custom + QStringLiteral("x")));
    } catch (const std::exception& e) {
        errors.push_back(e.what());
    }
    kavro::test::waitUntil([] { return !printed().empty(); });
    // Removed before the first ASSERT, since a failing ASSERT leaves the test at once and would
    // leave the sink installed for later tests.
    setDebugPrintSink(nullptr);

    ASSERT_EQ(errors.size(), 2u);
    // Without a printed line the loop below would pass having checked nothing.
    EXPECT_FALSE(printed().empty());
    const QString key = KavroConfig::compiledIn().webApiKey;
    for (const QString& line : printed()) {
        EXPECT_FALSE(line.contains(key) || line.contains(custom) || line.contains(idToken)) << line.toStdString();
    }
    for (const std::string& text : errors) {
        const QString t = QString::fromStdString(text);
        EXPECT_FALSE(t.contains(key) || t.contains(custom) || t.contains(idToken)) << text;
    }
}

// The accepted token has three parts with a JSON object in the middle, and its outer parts are
// plain letters, so decoding does not verify them. The one-part and four-part cases carry the same
// good payload, so only the number of parts can be what refuses them.
TEST(TokenClaims, DecodesOnlyWellFormedTokens) {
    EXPECT_EQ((*decodeTokenClaims(QStringLiteral("x.eyJhIjoxfQ.y")))["a"], 1);  // {"a":1}
    EXPECT_FALSE(decodeTokenClaims(QStringLiteral("eyJhIjoxfQ")));
    EXPECT_FALSE(decodeTokenClaims(QStringLiteral("x.eyJhIjoxfQ.y.z")));
    EXPECT_FALSE(decodeTokenClaims(QStringLiteral("x.!!!.y")));
    EXPECT_FALSE(decodeTokenClaims(QStringLiteral("x.WzFd.y")));  // [1]: not an object
}

}  // namespace
