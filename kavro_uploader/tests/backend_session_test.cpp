// QR sign-in, the session check and sign-out of CreatorBackend against the
// stand-in.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "kavro_auth/auth_session_operations.h"
#include "kavro_common/coro.h"
#include "kavro_uploader/backend.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"

using namespace kavro;
using kavro::test::runTask;

namespace {

class BackendSessionTest : public ::testing::Test {
protected:
    BackendSessionTest() {
        config = KavroConfig::compiledIn();
        config.standinBuild = true;
        standin.pointAt(config);
        // Held by the fixture as well as by the identity client, so a test can look at the stored
        // record after a sign-out.
        store = std::make_shared<MemoryTokenStore>();
        identity = std::make_unique<IdentityClient>(
            IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true}, store);
    }

    std::shared_ptr<CreatorBackend> backend() { return CreatorBackend::create(identity.get(), config); }

    // The whole QR road: start, approve on the "phone", poll once.
    std::shared_ptr<CreatorBackend> signInThroughQr(const std::string& uid, Json claims = Json::object()) {
        // Created before the sign-in and so bound to no user; it is good for starting and polling
        // but not for calls on behalf of the account.
        auto signedOut = backend();
        const DesktopSession session = runTask(signedOut->startDesktopSignIn());
        standin.control("desktop/approve", {{"sessionId", session.sessionId.toStdString()},
                                            {"uid", uid},
                                            {"email", uid + "@example.test"},
                                            {"claims", claims}});
        // This poll signs the user in as a side effect, so the identity client holds the new user
        // from here on. The empty callback is allowed.
        EXPECT_EQ(runTask(signedOut->pollDesktopSignIn(session, {})), QStringLiteral("approved"));
        // Retires the client used for signing in, so that only the one returned below, bound to
        // the new user, stays in use.
        signedOut->invalidateAccountContext();
        return backend();
    }
    void reply(const std::string& function, int status, const std::string& body, int delayMs = 0) {
        standin.control("faults", {{"method", "POST"},
                                   {"path", "/functions/" + function},
                                   {"status", status},
                                   {"body", body},
                                   {"delayMs", delayMs}});
    }
    // Counts every recorded request since the fixture was built, so checks after several sign-ins
    // compare running totals.
    size_t sent(const std::string& function) {
        return standin.control(QString::fromStdString("requests?prefix=/functions/" + function)).size();
    }

    kavro::test::StandinProcess standin;
    KavroConfig config;
    std::shared_ptr<MemoryTokenStore> store;
    std::unique_ptr<IdentityClient> identity;
};

// True only when E or a type derived from it is thrown. Both a different exception and a normal
// return give false, so a failed expectation does not tell which of them happened.
template <typename E>
bool failsWith(const std::function<void()>& run) {
    try {
        run();
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

}  // namespace

// Before approval a poll answers "pending" and leaves nobody signed in. The first poll after
// approval runs the callback once, signs in and answers "approved"; the next one answers
// "consumed".
TEST_F(BackendSessionTest, QrSignInFromStartToApproval) {
    auto b = backend();
    const DesktopSession session = runTask(b->startDesktopSignIn());
    EXPECT_FALSE(session.code.isEmpty());
    EXPECT_GT(session.expiresAt, QDateTime::currentDateTimeUtc());
    EXPECT_EQ(runTask(b->pollDesktopSignIn(session, {})), QStringLiteral("pending"));

    const Json sessions = standin.control("desktop/sessions")["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(QString::fromStdString(sessions[0]["deviceName"]).endsWith(QStringLiteral(" \u00B7 Kavro Desktop")));
    // Both functions run before there is a user, so they must go out without a token.
    for (const char* function : {"startDesktopSignIn", "pollDesktopSignIn"}) {
        const Json recorded = standin.control(QString("requests?prefix=/functions/") + function);
        ASSERT_FALSE(recorded.empty());
        for (const auto& r : recorded) EXPECT_EQ(r["headers"].count("Authorization"), 0u) << function;
    }

    // Approves by the code shown to the user, where signInThroughQr uses the session id; both have
    // to lead to the same session.
    standin.control("desktop/approve", {{"code", session.code.toStdString()}, {"uid", "pro-qr"}});
    int approvedCalls = 0;
    EXPECT_EQ(runTask(b->pollDesktopSignIn(session, [&] { ++approvedCalls; })), QStringLiteral("approved"));
    EXPECT_EQ(approvedCalls, 1);
    EXPECT_EQ(identity->currentUid(), QStringLiteral("pro-qr"));
    // This claim marks a sign-in made for the desktop.
    EXPECT_EQ(runTask(identity->getIdTokenResult()).claims["desktopUploader"], true);
    EXPECT_EQ(runTask(b->pollDesktopSignIn(session, {})), QStringLiteral("consumed")) << "the token is handed out once";

    // Needs a new client, because b was created while nobody was signed in.
    const DesktopAccount account = runTask(backend()->checkDesktopSession());
    EXPECT_EQ(account.uid, QStringLiteral("pro-qr"));
}

TEST_F(BackendSessionTest, PollRepliesAsTheBackendMaySendThem) {
    auto b = backend();
    const DesktopSession session = runTask(b->startDesktopSignIn());
    // The cancellation wins even though the reply also says "approved" and carries a token, so
    // nobody may be signed in afterwards.
    reply("pollDesktopSignIn", 200, R"({"result":{"cancelled":true,"status":"approved","customToken":"x"}})");
    EXPECT_EQ(runTask(b->pollDesktopSignIn(session, {})), QStringLiteral("cancelled"));
    EXPECT_FALSE(identity->currentUid());
    // A missing status means the user has not decided yet, so polling goes on; a status of the
    // wrong type, as in the next reply, is an error.
    reply("pollDesktopSignIn", 200, R"({"result":{}})");
    EXPECT_EQ(runTask(b->pollDesktopSignIn(session, {})), QStringLiteral("pending"));
    reply("pollDesktopSignIn", 200, R"({"result":{"status":7}})");
    EXPECT_TRUE(failsWith<TypeError>([&] { runTask(b->pollDesktopSignIn(session, {})); }));

    bool approved = false;
    // Approved but without a token: the callback has already run when the type error is thrown, so
    // a caller must expect a failure after its approval callback.
    reply("pollDesktopSignIn", 200, R"({"result":{"status":"approved"}})");
    EXPECT_TRUE(failsWith<TypeError>([&] { runTask(b->pollDesktopSignIn(session, [&] { approved = true; })); }));
    EXPECT_TRUE(approved) << "onApproved runs before the token is read";

    // The reply has an id, a verifier and a code but no expiry time, and a session is not built
    // without one.
    reply("startDesktopSignIn", 200, R"({"result":{"sessionId":"s","verifier":"v","code":"c"}})");
    EXPECT_TRUE(failsWith<TypeError>([&] { runTask(b->startDesktopSignIn()); }));
}

TEST_F(BackendSessionTest, ApprovalWhileSignedInOrOnARevokedClientNeverSignsIn) {
    auto b = backend();
    const DesktopSession session = runTask(b->startDesktopSignIn());
    standin.control("desktop/approve", {{"sessionId", session.sessionId.toStdString()}, {"uid", "pro-b"}});
    b->invalidateAccountContext();
    EXPECT_TRUE(failsWith<DesktopSessionRevokedException>([&] { runTask(b->pollDesktopSignIn(session, {})); }));

    // Called for its effect on the identity client; the returned backend is not needed.
    signInThroughQr("pro-a");
    // Bound to pro-a, who is signed in. An approval arriving now must not put another user in that
    // place, so the poll ends as revoked and pro-a stays.
    auto other = backend();
    reply("pollDesktopSignIn", 200, R"({"result":{"status":"approved","customToken":"x"}})");
    EXPECT_TRUE(failsWith<DesktopSessionRevokedException>([&] { runTask(other->pollDesktopSignIn(session, {})); }));
    EXPECT_EQ(identity->currentUid(), QStringLiteral("pro-a"));
}

TEST_F(BackendSessionTest, SessionCheckNeedsADesktopSignInThatTheBackendStillKnows) {
    // A sign-in that did not come through the QR road.
    const auto plain = standin.control("identity/custom-token", {{"uid", "pro-c"}})["customToken"].get<std::string>();
    runTask(identity->signInWithCustomToken(QString::fromStdString(plain)));
    EXPECT_TRUE(failsWith<DesktopSessionRevokedException>([&] { runTask(backend()->checkDesktopSession()); }));
    // The refusal is made from the token's claims alone; the session function is never asked.
    EXPECT_EQ(sent("getDesktopSession"), 0u);
    runTask(identity->signOut());

    // Having come through the QR road is not enough: the passwordLogin claim rules the sign-in out
    // as a desktop session.
    signInThroughQr("pro-c", {{"passwordLogin", true}});
    EXPECT_TRUE(failsWith<DesktopSessionRevokedException>([&] { runTask(backend()->checkDesktopSession()); }));
    runTask(identity->signOut());

    auto b = signInThroughQr("pro-c");
    int revocations = 0;
    b->onSessionRevoked = [&] { ++revocations; };
    EXPECT_EQ(runTask(b->checkDesktopSession()).uid, QStringLiteral("pro-c"));
    standin.control("desktop/revoke", {{"uid", "pro-c"}});
    EXPECT_TRUE(failsWith<DesktopSessionRevokedException>([&] { runTask(b->checkDesktopSession()); }));
    // The caller gets the exception and the hook runs once, so code that handles both must allow
    // for the two arriving for one event.
    EXPECT_EQ(revocations, 1);
}

TEST_F(BackendSessionTest, SuspendedAccountIsReportedForTheSignedInUser) {
    auto b = signInThroughQr("pro-s");
    // Cleared after the sign-in and before the suspension, so the value found below can only come
    // from the session check.
    suspendedAccountUid().set(std::nullopt);
    standin.control("desktop/suspend", {{"uid", "pro-s"}});
    try {
        runTask(b->checkDesktopSession());
        FAIL() << "no error";
    } catch (const StateError& e) {
        EXPECT_TRUE(isAccountSuspended(e));
    }
    EXPECT_EQ(suspendedAccountUid().value(), QStringLiteral("pro-s"));
    // Other tests of this program share the value, so it is not left set.
    suspendedAccountUid().set(std::nullopt);
}

// A normal sign-out ends the session at the service once, then removes the previews, forgets the
// linked downloads, signs the identity out and empties the token store. A client already revoked,
// or a sign-out with true, skips the service and does the local part only, which is why the count
// stays at 1 to the end.
TEST_F(BackendSessionTest, SignOutEndsTheSessionAndCleansUpOnEveryPath) {
    auto b = signInThroughQr("pro-d");
    ASSERT_TRUE(store->record.has_value());
    QTemporaryDir temp;
    const QString previews = temp.path() + QStringLiteral("/previews");
    // A folder inside the folder makes sure that removal is recursive.
    QDir().mkpath(previews + QStringLiteral("/a"));
    b->previewDirectory = previews;
    b->activeLinkedDownloads.insert(QStringLiteral("linked:1"));
    runTask(b->signOut());
    EXPECT_EQ(sent("endDesktopSession"), 1u);
    EXPECT_TRUE(standin.control("desktop/sessions")["desktopSessions"][0]["ended"].get<bool>());
    EXPECT_TRUE(b->revoked);
    EXPECT_FALSE(QDir(previews).exists());
    EXPECT_TRUE(b->activeLinkedDownloads.isEmpty());
    EXPECT_FALSE(identity->currentUid());
    EXPECT_FALSE(store->record.has_value());

    // Already revoked: the backend is not asked again, the identity still signs out.
    auto again = signInThroughQr("pro-d");
    again->invalidateAccountContext();
    runTask(again->signOut());
    EXPECT_EQ(sent("endDesktopSession"), 1u);
    EXPECT_FALSE(identity->currentUid());

    // Remotely: never asks the backend.
    auto remote = signInThroughQr("pro-d");
    runTask(remote->signOut(true));
    EXPECT_EQ(sent("endDesktopSession"), 1u);
    EXPECT_FALSE(identity->currentUid());
    EXPECT_FALSE(store->record.has_value());
}

TEST_F(BackendSessionTest, SignOutAgainstAHangingBackendFinishesAfterTheTimeOut) {
    auto b = signInThroughQr("pro-e");
    // Pins the default before it is shortened to keep the test quick.
    EXPECT_EQ(b->endSessionTimeout, std::chrono::seconds(5));
    b->endSessionTimeout = std::chrono::milliseconds(400);
    // The reply would come after 20 seconds, so a sign-out that waited for it would break the
    // upper limit below.
    reply("endDesktopSession", 200, "{}", 20000);
    QElapsedTimer clock;
    clock.start();
    runTask(b->signOut());
    EXPECT_LT(clock.elapsed(), 3000);
    // The lower limit shows that the client did wait for the service before giving up; 350 instead
    // of 400 leaves room for timer inaccuracy.
    EXPECT_GE(clock.elapsed(), 350);
    EXPECT_FALSE(identity->currentUid());
    EXPECT_FALSE(store->record.has_value());
}

// Linked work whose clean-up fails at sign-out, one failure per step.
class FailingLinkedFiles : public LinkedFileSource {
public:
    QCoro::Task<std::optional<QByteArray>> loadThumbnail(RawPhoto) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QByteArray>> loadPreview(RawPhoto) override { co_return std::nullopt; }
    QCoro::Task<QString> downloadFile(RawPhoto, std::function<void(double)>) override { co_return QString(); }
    // The path "first" serves as a mark: it lets the test tell this failure from the one thrown by
    // cancelDownload.
    void retryInterruptedImageRequests() override { throw FileSystemError("images", "first"); }
    // Notes the id before throwing, so the test can see that the call was made although it failed.
    void cancelDownload(const QString& id) override {
        cancelled.push_back(id);
        throw FileSystemError("downloads", "second");
    }
    std::vector<QString> cancelled;
};

TEST_F(BackendSessionTest, ACleanUpFailureIsRaisedAfterTheIdentitySignedOut) {
    auto b = signInThroughQr("pro-f");
    auto linked = std::make_shared<FailingLinkedFiles>();
    b->linkedFiles = linked;
    b->activeLinkedDownloads.insert(QStringLiteral("photo-1"));
    QTemporaryDir temp;
    QDir().mkpath(temp.path() + QStringLiteral("/previews/inner"));
    b->previewDirectory = temp.path() + QStringLiteral("/previews");
    try {
        // Signing out remotely leaves out the service, so the failures come from the local
        // clean-up alone.
        runTask(b->signOut(true));
        ADD_FAILURE() << "the clean-up failure must be raised";
    } catch (const FileSystemError& error) {
        // Both steps throw, but only one exception can reach the caller. The first is kept while
        // the remaining steps run, and it is raised at the very end.
        EXPECT_EQ(error.path(), "first") << "the first failure, not a later one";
    }
    // Every later step still ran, and the identity signed out before the raise.
    EXPECT_EQ(linked->cancelled, std::vector<QString>{QStringLiteral("photo-1")});
    EXPECT_FALSE(QDir(temp.path() + QStringLiteral("/previews")).exists());
    EXPECT_FALSE(identity->currentUid());
    EXPECT_TRUE(b->revoked);
}

TEST_F(BackendSessionTest, ProfileMustBelongToTheSignedInUser) {
    auto b = signInThroughQr("pro-g");
    // No profile type exists until one is registered, and resolving still succeeds without it.
    EXPECT_FALSE(runTask(b->resolveAccountProfile()).contains("profileType"));
    runTask(b->registerAccountProfile(QStringLiteral("photographer")));
    EXPECT_EQ(runTask(b->resolveAccountProfile())["profileType"], "photographer");
    // Well formed in every way except the uid, which is not pro-g. The reply is refused, so a
    // profile of another account never reaches the caller.
    reply("resolveMyAccountProfile", 200, R"({"result":{"profile":{"uid":"someone-else","profileType":"client"}}})");
    try {
        runTask(b->resolveAccountProfile());
        FAIL() << "no error";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "Your profile could not be confirmed.");
    }
}

TEST(DesktopRecords, AccountTextsClaimsAndConnectionAddress) {
    // Blank texts count as missing, so the identifier falls back to the uid and the label to a
    // fixed text. Wrong or odd types are tolerated in the optional fields: "yes" is not true, so
    // there is no custom photo, and 3.9 is cut to 3.
    DesktopAccount a = DesktopAccount::fromJson(
        Json{{"uid", "u1"}, {"email", "  "}, {"displayName", " "}, {"hasCustomPhoto", "yes"}, {"photoVersion", 3.9}});
    EXPECT_EQ(a.identifier(), QStringLiteral("Account ID: u1"));
    EXPECT_EQ(a.label(), QStringLiteral("Kavro Haven account"));
    EXPECT_FALSE(a.hasCustomPhoto);
    EXPECT_EQ(a.photoVersion, 3);
    a.email = QStringLiteral(" ana@example.test ");
    EXPECT_EQ(a.label(), QStringLiteral("ana@example.test"));
    // The uid is the one field without a fallback.
    EXPECT_ANY_THROW(DesktopAccount::fromJson(Json{{"email", "x"}}));

    // Builds the middle part of a token the way JWTs carry it, in URL-safe base64 without padding.
    const auto encode = [](const Json& j) {
        return QString::fromLatin1(QByteArray::fromStdString(j.dump()).toBase64(
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    EXPECT_EQ(CreatorBackend::_desktopTokenClaims(QStringLiteral("h.") + encode({{"desktopUploader", true}}) +
                                                  QStringLiteral(".s")),
              (Json{{"desktopUploader", true}}));
    // Three ways to be unreadable: two parts instead of three, a middle part that is not base64,
    // and one that decodes to a list instead of an object. Each gives no claims rather than an
    // exception.
    for (const QString& bad : {QStringLiteral("a.b"), QStringLiteral("h.!!!.s"), QStringLiteral("h.") + encode({1, 2}) +
                                                                                      QStringLiteral(".s")})
        EXPECT_EQ(CreatorBackend::_desktopTokenClaims(bad), std::nullopt) << bad.toStdString();
    EXPECT_EQ(CreatorBackend::_desktopTokenClaims(std::nullopt), std::nullopt);

    DesktopSession s;
    // The space, "&" and "=" would change the query if written as they are: an unescaped "&" would
    // end the code after "AB CD". Escaped, the whole text survives and decodes back to the same
    // code.
    s.code = QStringLiteral("AB CD&x=1");
    const QUrl uri = s.connectionUri();
    EXPECT_EQ(uri.toString(QUrl::FullyEncoded), QStringLiteral("kavrohaven://desktop-connect?code=AB%20CD%26x%3D1"));
    EXPECT_EQ(QUrlQuery(uri).queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded), s.code);
}
