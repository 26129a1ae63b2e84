// The callable-function envelope of CreatorBackend against the stand-in: the
// reply shapes, the special reasons and the user binding.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "kavro_common/coro.h"
#include "kavro_uploader/backend.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"

using namespace kavro;
using kavro::test::runTask;

namespace {

class BackendEnvelopeTest : public ::testing::Test {
protected:
    BackendEnvelopeTest() {
        config = KavroConfig::compiledIn();
        config.standinBuild = true;
        standin.pointAt(config);
        // Built only after pointAt, because the endpoints are read out of config here and a later
        // change to config would not reach them.
        identity = std::make_unique<IdentityClient>(
            IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
            std::make_shared<MemoryTokenStore>());
        // The value outlives a test, so an account suspended in an earlier one would still be set.
        suspendedAccountUid().set(std::nullopt);
    }

    void signIn(const std::string& uid) {
        const auto token = standin.control("identity/custom-token", {{"uid", uid}})["customToken"].get<std::string>();
        runTask(identity->signInWithCustomToken(QString::fromStdString(token)));
    }
    // Queues one answer for the next POST to this function; a test that calls the function twice
    // has to queue it twice.
    void reply(const std::string& function, int status, const std::string& body, int delayMs = 0) {
        standin.control("faults", {{"method", "POST"},
                                   {"path", "/functions/" + function},
                                   {"status", status},
                                   {"body", body},
                                   {"delayMs", delayMs}});
    }
    // Counts by path prefix, so requests to a function whose name merely starts with this text are
    // counted too.
    size_t sent(const std::string& function) {
        return standin.control(QString::fromStdString("requests?prefix=/functions/" + function)).size();
    }
    // Goes through create() each time and so picks up whoever is signed in now. A test that sets a
    // hook or revokes a client has to keep the returned pointer.
    std::shared_ptr<CreatorBackend> backend() { return CreatorBackend::create(identity.get(), config); }

    kavro::test::StandinProcess standin;
    KavroConfig config;
    // Backends receive this as a raw pointer, so it has to outlive the ones a test creates.
    std::unique_ptr<IdentityClient> identity;
};

// Turns the outcome of a call into text, so that a table can compare results and errors alike. The
// clauses are tried in order, with the catch-all for standard exceptions last. Type errors lose
// their message on purpose of comparison, and "(no error)" cannot be mistaken for a failure with
// an empty message.
std::string failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const DesktopSessionRevokedException&) {
        return "revoked";
    } catch (const StateError& e) {
        return "state: " + e.message();
    } catch (const TypeError&) {
        return "type error";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "(no error)";
}

TEST_F(BackendEnvelopeTest, AuthenticatedCallCarriesTheBearerToken) {
    signIn("pro-a");
    const Json result = runTask(backend()->_call("standinEcho", {{"x", 1}}));
    EXPECT_EQ(result["uid"], "pro-a") << "the stand-in verified the ID token";
    EXPECT_EQ(result["data"]["x"], 1);

    // The user is still signed in, so it is the third argument alone that keeps the token out of
    // the request.
    const Json unauthenticated = runTask(backend()->_call("standinEcho", Json::object(), false));
    EXPECT_TRUE(unauthenticated["uid"].is_null());
    const Json recorded = standin.control("requests?prefix=/functions/standinEcho");
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1]["headers"].count("Authorization"), 0u);
    EXPECT_EQ(Json::parse(recorded[1]["body"].get<std::string>()), (Json{{"data", Json::object()}}));
}

TEST_F(BackendEnvelopeTest, AFunctionTheServiceDoesNotHaveGivesTheGenericSentence) {
    signIn("pro-a");
    // The service answers with its web server's HTML page, as the real one does.
    EXPECT_EQ(failure([&] { runTask(backend()->_call("noSuchFunction", Json::object())); }),
              std::string("state: ") + kServiceFailedMessage);
}

TEST_F(BackendEnvelopeTest, DeeplyNestedReplyFailsAsFormatErrorInsteadOfExhaustingTheStack) {
    signIn("pro-a");
    // The brackets balance, so depth is the only thing wrong with this body. It must not be
    // treated like the HTML page in ReplyShapes, which a 200 turns into an empty object.
    const std::string body = R"({"result": {"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}}";
    reply("standinEcho", 200, body);
    EXPECT_THROW(runTask(backend()->_call("standinEcho", Json::object())), FormatError);
}

// An error object fails the call even with status 200, and its message is used unless it is empty.
// Otherwise a 2xx reply yields "result" unless that is absent or null, then "data", then an empty
// object. An empty "result" still wins over "data". A body that is a list counts as empty, but a
// "result" that is a list is a type error.
TEST_F(BackendEnvelopeTest, ReplyShapes) {
    signIn("pro-a");
    struct Case {
        int status;
        std::string body;
        std::string expected;  // the payload's dump, or the failure
    };
    const std::vector<Case> cases{
        {200, R"({"error":{"message":"Collection not found."}})", "state: Collection not found."},
        {200, R"({"result":null,"data":{"a":1}})", R"({"a":1})"},
        {200, R"({"result":{},"data":{"a":1}})", "{}"},
        {200, R"({"data":{"b":2}})", R"({"b":2})"},
        {200, "", "{}"},
        {200, "<html>gateway</html>", "{}"},
        {200, "[1,2]", "{}"},
        {200, R"({"result":[1]})", "type error"},
        {500, "Internal Server Error", "state: The secure service could not complete this request."},
        {500, R"({"error":{"message":""}})", "state: The secure service could not complete this request."},
        {403, R"({"error":{"message":"Not yours.","details":{"reason":"other"}}})", "state: Not yours."},
        {404, R"({"result":{"a":1}})", "state: The secure service could not complete this request."},
    };
    // One client serves the whole table, so none of these failures may revoke it.
    auto client = backend();
    for (const auto& c : cases) {
        reply("shape", c.status, c.body);
        std::string got;
        // got is filled only when the call returns, so the comparison below uses the payload on
        // success and the failure text otherwise.
        const std::string error = failure([&] { got = runTask(client->_call("shape")).dump(); });
        EXPECT_EQ(error == "(no error)" ? got : error, c.expected) << c.status << " " << c.body;
    }
}

TEST_F(BackendEnvelopeTest, AccountSuspendedSetsTheObservableEvenWith2xx) {
    signIn("pro-a");
    // Created after the constructor cleared the value, so the spy counts only what this call
    // changes.
    QSignalSpy changed(&suspendedAccountUid(), &SuspendedAccountUid::changed);
    // The body has neither a failing status nor a message: the reason alone has to be enough.
    reply("getDesktopWorkspace", 200, R"({"error":{"details":{"reason":"account-suspended"}}})");
    // Kept as an exception pointer because that is the form isAccountSuspended is given below,
    // whatever the type thrown.
    std::exception_ptr error;
    try {
        runTask(backend()->_call("getDesktopWorkspace"));
    } catch (...) {
        error = std::current_exception();
    }
    ASSERT_TRUE(error);
    EXPECT_TRUE(isAccountSuspended(error));
    EXPECT_EQ(suspendedAccountUid().value(), QStringLiteral("pro-a"));
    EXPECT_EQ(changed.count(), 1);

    // An unauthenticated call while nobody is signed in reports none.
    runTask(identity->signOut());
    // The message "x" must not show up in the failure: for this reason the client uses its own
    // sentence.
    reply("startDesktopSignIn", 403, R"({"error":{"message":"x","details":{"reason":"account-suspended"}}})");
    EXPECT_EQ(failure([&] { runTask(backend()->_call("startDesktopSignIn", Json::object(), false)); }),
              "state: Your Kavro Haven account has been suspended. Please contact support for help.");
    // The uid set by the first half of the test must be gone by now as well.
    EXPECT_FALSE(suspendedAccountUid().value());
}

TEST_F(BackendEnvelopeTest, SessionRevokedRunsTheHook) {
    signIn("pro-a");
    auto client = backend();
    int hookRuns = 0;
    // The counter shows that one revoked reply runs the hook once, before or along with the
    // exception the caller gets.
    client->onSessionRevoked = [&hookRuns] { ++hookRuns; };
    reply("getDesktopSession", 401, R"({"error":{"message":"gone","details":{"reason":"desktop-session-revoked"}}})");
    EXPECT_EQ(failure([&] { runTask(client->_call("getDesktopSession")); }), "revoked");
    EXPECT_EQ(hookRuns, 1);
}

TEST_F(BackendEnvelopeTest, BindingToOneUser) {
    EXPECT_EQ(failure([&] { runTask(backend()->_call("standinEcho")); }), "state: Connect this computer first.");

    signIn("pro-a");
    auto boundToA = backend();
    EXPECT_EQ(boundToA->boundUid, QStringLiteral("pro-a"));
    runTask(identity->signOut());
    signIn("pro-b");
    // The later checks compare with this count, because a refusal that still sent the request
    // would throw the same exception.
    const size_t before = sent("standinEcho");
    EXPECT_EQ(failure([&] { runTask(boundToA->_call("standinEcho")); }), "revoked");
    EXPECT_EQ(sent("standinEcho"), before) << "nothing is sent for another user";

    // Revoked before the call: nothing is sent either, even unauthenticated.
    auto client = backend();
    // This client is bound to pro-b, who is still signed in, so the invalidation is the only
    // reason left to refuse the call.
    client->invalidateAccountContext();
    EXPECT_EQ(failure([&] { runTask(client->_call("standinEcho", Json::object(), false)); }), "revoked");
    EXPECT_EQ(sent("standinEcho"), before);
}

TEST_F(BackendEnvelopeTest, ReplyAfterInvalidationOrUserChangeIsRevoked) {
    signIn("pro-a");
    // The client and the callback are taken by value, so the coroutine's frame owns them for as
    // long as it is suspended; references could outlive what they point to.
    auto callThen = [](std::shared_ptr<CreatorBackend> client, std::function<void()> meanwhile) -> QCoro::Task<Json> {
        // A QCoro task starts running when it is created, so the request is already on its way
        // during the sleep. The callback runs after 100 ms and the reply comes after 400 ms, which
        // puts the change between the two.
        auto call = client->_call("slow");
        co_await kavro::sleepFor(std::chrono::milliseconds(100));
        meanwhile();
        co_return co_await std::move(call);
    };
    auto client = backend();
    int hookRuns = 0;
    client->onSessionRevoked = [&hookRuns] { ++hookRuns; };
    reply("slow", 200, R"({"result":{"ok":true}})", 400);
    EXPECT_EQ(failure([&] { runTask(callThen(client, [&] { client->invalidateAccountContext(); })); }), "revoked");
    EXPECT_FALSE(client->onSessionRevoked) << "invalidation clears the hook";
    // The client invalidated itself knowingly, so its caller gets "revoked" but the hook is not
    // run.
    EXPECT_EQ(hookRuns, 0);

    // A new client, since the first stays revoked. This one is never invalidated: only the user
    // disappears during the call.
    auto second = backend();
    reply("slow", 200, R"({"result":{"ok":true}})", 400);
    EXPECT_EQ(failure([&] {
                  runTask(callThen(second, [this] {
                      // Sign out synchronously enough for the check after the reply.
                      kavro::startDetached(identity->signOut(), QStringLiteral("test"));
                  }));
              }),
              "revoked");
}

// A 200 whose body breaks off after its status is a connection failure:
// never read as the service's answer, and carrying the status, so that the
// call is known to have been done. (Qt may report a failing status, such as a
// 500, in place of the broken connection: that reply fails either way.)
TEST_F(BackendEnvelopeTest, ABodyCutShortAfterItsStatusIsAConnectionFailure) {
    signIn("pro-a");
    auto client = backend();
    standin.control("faults", {{"method", "POST"},
                               {"path", "/functions/shape"},
                               {"status", 200},
                               {"body", R"({"result":{"id":"p_1"}})"},
                               {"dropAfter", 5}});
    try {
        runTask(client->_call("shape"));
        ADD_FAILURE() << "read as an answer";
    } catch (const TransportError& e) {
        // The status shows that the service had answered before the connection broke, which a
        // caller needs to know before repeating a call that may have taken effect.
        EXPECT_EQ(e.status(), 200);
        EXPECT_STREQ(e.what(), "The connection to the service was interrupted. Try again.");
    }
}

TEST_F(BackendEnvelopeTest, TransportFailuresAndInsecureAddresses) {
    signIn("pro-a");
    KavroConfig offline = config;
    offline.functionsBaseUrl = QStringLiteral("http://127.0.0.1:9/functions");
    auto client = CreatorBackend::create(identity.get(), offline);
    try {
        runTask(client->_call("standinEcho"));
        FAIL();
    } catch (const TransportError& e) {
        // The text may be shown to a user, so neither the address nor the token may appear in it.
        EXPECT_EQ(std::string(e.what()).find("127.0.0.1"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("Bearer"), std::string::npos);
    }

    // The addresses stay the same and only the flag differs, so the StateError comes from the
    // flag; the unchanged count shows the refusal happens before sending.
    KavroConfig release = config;
    release.standinBuild = false;
    const size_t before = sent("standinEcho");
    EXPECT_THROW(runTask(CreatorBackend::create(identity.get(), release)->_call("standinEcho")), StateError);
    EXPECT_EQ(sent("standinEcho"), before);
}

// An identity error is recognised by its code, whatever its message, but a state error only by the
// exact sentence: one trailing space is enough to miss. An empty exception pointer is accepted and
// gives false.
TEST(AccountSuspension, RecognisedErrors) {
    // Taking the error as auto keeps its concrete type, which make_exception_ptr needs to store
    // the object whole.
    auto ptr = [](auto error) { return std::make_exception_ptr(error); };
    EXPECT_TRUE(isAccountSuspended(ptr(IdentityAuthError("user-disabled", "whatever"))));
    EXPECT_TRUE(isAccountSuspended(ptr(StateError(kAccountSuspendedMessage))));
    EXPECT_FALSE(isAccountSuspended(ptr(IdentityAuthError("user-not-found"))));
    EXPECT_FALSE(isAccountSuspended(ptr(StateError(std::string(kAccountSuspendedMessage) + " "))));
    EXPECT_FALSE(isAccountSuspended(ptr(DesktopSessionRevokedException())));
    EXPECT_FALSE(isAccountSuspended(std::exception_ptr()));
}

// The registered app belongs to the process, not to the fixture. Resetting on both sides keeps out
// an app left by an earlier test and leaves none for the next.
class BackendStartTest : public ::testing::Test {
protected:
    void SetUp() override { BackendApp::resetForTesting(); }
    void TearDown() override { BackendApp::resetForTesting(); }
};

TEST_F(BackendStartTest, RegistersOnceAndRefusesADifferentConfiguration) {
    KavroConfig config = KavroConfig::compiledIn();
    config.standinBuild = true;
    auto store = std::make_shared<MemoryTokenStore>();
    BackendApp* app = runTask(initializeBackendService(config, store));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->options().storageBucket, config.storageBucket);
    EXPECT_EQ(app->options().bundleId, config.bundleId);
    EXPECT_EQ(runTask(initializeBackendService(config, store)), app) << "the same default app again";

    // One differing option is enough to be refused; the call neither replaces the app nor quietly
    // returns the first one.
    KavroConfig other = config;
    other.storageBucket = QStringLiteral("another-bucket.appspot.com");
    try {
        runTask(initializeBackendService(other, store));
        FAIL();
    } catch (const IdentityServiceError& e) {
        EXPECT_EQ(e.code(), "duplicate-app");
        // The error must not repeat the configuration's key.
        EXPECT_EQ(std::string(e.what()).find(config.webApiKey.toStdString()), std::string::npos);
    }
}

TEST_F(BackendStartTest, RestoresTheKeptSignIn) {
    KavroConfig config = KavroConfig::compiledIn();
    config.standinBuild = true;
    auto store = std::make_shared<MemoryTokenStore>();
    store->record = QByteArray(R"({"uid":"kept-user","refreshToken":"r"})");
    BackendApp* app = runTask(initializeBackendService(config, store));
    EXPECT_EQ(app->auth()->currentUid(), QStringLiteral("kept-user"));
}

}  // namespace
