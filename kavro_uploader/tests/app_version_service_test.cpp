// The version policy: the comparison rules as tables, and the check against
// the stand-in (request shape, reply envelopes, refusals and failures).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>

#include "kavro_auth/http_client.h"
#include "kavro_common/errors.h"
#include "kavro_common/lenient_json.h"
#include "kavro_uploader/app_version_service.h"
#include "kavro_uploader/package_info.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"

using namespace kavro;
using kavro::test::runTask;
using Parts = std::array<std::int64_t, 4>;

TEST(VersionParts, FirstFourRunsOfDigits) {
    // Any character that is not an ASCII digit only separates runs, so the build suffix in
    // "2.0.0+15" becomes the fourth part and the gap in "1..2" yields no zero of its own. A run
    // too large for 64 bits still takes up its place: the 7 after it stays the second part. Runs
    // past the fourth, such as the 50 of "40.50", are dropped.
    const std::vector<std::pair<QString, Parts>> cases = {
        {QStringLiteral("1.4.2"), {1, 4, 2, 0}},
        {QStringLiteral("2.0.0+15"), {2, 0, 0, 15}},
        {QString(), {0, 0, 0, 0}},
        {QStringLiteral("v10.20-rc30 build 40.50"), {10, 20, 30, 40}},
        {QStringLiteral("1..2"), {1, 2, 0, 0}},
        {QStringLiteral("99999999999999999999.7"), {0, 7, 0, 0}},  // does not fit: 0
        {QStringLiteral("9223372036854775807.1"), {9223372036854775807LL, 1, 0, 0}},
        {QStringLiteral("\u0661.2"), {2, 0, 0, 0}},  // only ASCII digits count
        {QStringLiteral("beta"), {0, 0, 0, 0}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(DesktopVersionService::_parts(text), expected) << text.toStdString();
}

TEST(VersionIsOlder, BuildsDecideWhenBothKnownElseVersions) {
    struct Case {
        const char* version;
        std::int64_t build;
        const char* other;
        std::int64_t otherBuild;
        bool older;
    };
    const Case cases[] = {
        {"9.9.9", 57, "1.0.0", 60, true},    // builds decide, whatever the versions say
        {"1.0.0", 61, "9.0.0", 60, false},
        {"1.2.9", 0, "1.3.0", 60, true},     // unknown installed build: versions decide
        {"1.3.0", 60, "1.2.9", 0, false},
        {"1.2.9", -4, "1.3.0", 60, true},
        {"1.2.9", 60, "1.3.0", 60, true},    // equal builds: versions decide
        {"1.3.0", 60, "1.2.9", 60, false},
        {"1.3.0", 60, "1.3.0", 60, false},   // equal: not older
        {"1.3", 0, "1.3.0.0", 0, false},
        {"2.0.0+15", 0, "2.0.0+16", 0, true},
        {"1.4.2", 0, "0.0.0", 0, false},     // no minimum published
        {"0.0.0", 0, "0.0.0", 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DesktopVersionService::isOlder(QString::fromLatin1(c.version), c.build, QString::fromLatin1(c.other),
                                                 c.otherBuild),
                  c.older)
            << c.version << "+" << c.build << " vs " << c.other << "+" << c.otherBuild;
}

namespace {

// GoogleTest builds a new fixture for each test, so the recorded requests start empty and a test
// may count them from zero.
class VersionCheckTest : public ::testing::Test {
protected:
    VersionCheckTest() {
        config = KavroConfig::compiledIn();
        standin.pointAt(config);
        install("1.2.9", "57");
    }
    ~VersionCheckTest() override { setPackageInfo(std::nullopt); }

    // The build is passed as text, which lets a test install one that is not a number.
    static void install(const char* version, const char* build) {
        setPackageInfo(PackageInfo{QStringLiteral("Kavro Haven"), QStringLiteral("com.sorlan.kavrohaven.uploader"),
                                   QString::fromLatin1(version), QString::fromLatin1(build)});
    }
    void publish(const Json& policy, const std::string& platform = "linux") {
        standin.control("version/policy", {{"platform", platform}, {"policy", policy}});
    }
    // Queues a raw answer that takes the place of the published policy. One request uses it up:
    // after two such replies, the failure test reaches a published policy again.
    void reply(int status, const std::string& body, int delayMs = 0) {
        standin.control("faults", {{"method", "POST"},
                                   {"path", "/functions/getAppVersionPolicy"},
                                   {"status", status},
                                   {"body", body},
                                   {"delayMs", delayMs}});
    }
    // The service is a local, so runTask has to finish the coroutine before this returns. A
    // failure inside it is rethrown here, which is what the EXPECT_THROW lines rely on.
    std::optional<DesktopVersionPolicy> check(std::chrono::milliseconds timeout = DesktopVersionService::kTimeout) {
        DesktopVersionService service(config, timeout);
        return runTask(service.check());
    }

    kavro::test::StandinProcess standin;
    KavroConfig config;
};

// A policy that is usable as it stands, so each test changes just the field it is about. The
// blanks and the line break around the message are there to show that it gets trimmed.
const Json kPolicy = {{"enabled", true},
                      {"latestVersion", "1.4.0"},
                      {"latestBuild", 70},
                      {"minimumVersion", "1.3.0"},
                      {"minimumBuild", 60},
                      {"updateUrl", "https://kavrohaven.com/download/linux"},
                      {"message", "  A new uploader is ready.  \n"}};

// Works on its own copy, so kPolicy never changes. A null value removes the key instead of storing
// null, which is how the tests say "absent".
Json with(Json policy, const std::string& key, const Json& value) {
    if (value.is_null()) policy.erase(key);
    else policy[key] = value;
    return policy;
}

}  // namespace

TEST_F(VersionCheckTest, AsksWithoutIdentityForTheLinuxPolicyOfTheInstalledBuild) {
    publish(kPolicy);
    // Minimum build 10 tells the two policies apart: had this one been used, minimumBuild below
    // would read 10 and build 57 would not require an update.
    publish(with(kPolicy, "minimumBuild", 10), "macos");  // another platform's policy is not ours
    const auto policy = check();
    ASSERT_TRUE(policy);

    const Json requests = standin.control("requests?prefix=/functions/getAppVersionPolicy");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["headers"].count("Authorization"), 0u);
    EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
    // The build travels as the text "57", just as the package gives it, although the policy
    // returned holds it as a number.
    EXPECT_EQ(Json::parse(requests[0]["body"].get<std::string>()),
              Json({{"data", {{"platform", "linux"}, {"currentVersion", "1.2.9"}, {"currentBuild", "57"}}}}));

    EXPECT_EQ(policy->currentVersion, QStringLiteral("1.2.9"));
    EXPECT_EQ(policy->currentBuild, 57);
    EXPECT_EQ(policy->latestVersion, QStringLiteral("1.4.0"));
    EXPECT_EQ(policy->latestBuild, 70);
    EXPECT_EQ(policy->minimumVersion, QStringLiteral("1.3.0"));
    EXPECT_EQ(policy->minimumBuild, 60);
    EXPECT_EQ(policy->updateUrl, QUrl(QStringLiteral("https://kavrohaven.com/download/linux")));
    EXPECT_EQ(policy->message, QStringLiteral("A new uploader is ready."));
    EXPECT_TRUE(policy->updateRequired());  // build 57 is below the minimum build 60
    EXPECT_TRUE(policy->updateAvailable());
}

// Each case spoils one thing in a good policy and expects no policy rather than an exception. Only
// the JSON value true enables a policy, so the text "true" does not, and the update address must
// be a valid https one.
TEST_F(VersionCheckTest, PoliciesThatAreNotUsableGiveNone) {
    const std::vector<std::pair<const char*, Json>> cases = {
        {"enabled false", with(kPolicy, "enabled", false)},
        {"enabled as text", with(kPolicy, "enabled", "true")},
        {"enabled absent", with(kPolicy, "enabled", nullptr)},
        {"http update address", with(kPolicy, "updateUrl", "http://kavrohaven.com/download")},
        {"no update address", with(kPolicy, "updateUrl", nullptr)},
        {"not an address", with(kPolicy, "updateUrl", "https://exa mple.com/[")},
        {"policy is a list", Json::array({kPolicy})},
    };
    for (const auto& [name, policy] : cases) {
        publish(policy);
        EXPECT_FALSE(check()) << name;
    }
    // The list from the last case is still published at this point, so it is replaced by null to
    // reach the state without any policy.
    standin.control("version/policy", {{"platform", "linux"}, {"policy", nullptr}});
    EXPECT_FALSE(check()) << "nothing published";
}

TEST_F(VersionCheckTest, AbsentFieldsTakeTheirDefaults) {
    // A build that cannot be read becomes 0, which means unknown, so both halves of this test are
    // decided by versions alone.
    install("1.2.9", "not a number");
    publish({{"enabled", true}, {"updateUrl", "https://kavrohaven.com/d"}, {"latestVersion", 2}, {"latestBuild", 70.9}});
    auto policy = check();
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->currentBuild, 0);
    EXPECT_EQ(policy->latestVersion, QStringLiteral("2"));  // in text form
    EXPECT_EQ(policy->latestBuild, 70);                     // truncated
    EXPECT_EQ(policy->minimumVersion, QStringLiteral("0.0.0"));
    EXPECT_EQ(policy->minimumBuild, 0);
    EXPECT_EQ(policy->message, QString());
    EXPECT_FALSE(policy->updateRequired());  // no minimum: never required
    EXPECT_TRUE(policy->updateAvailable());  // 1.2.9 < 2 (the installed build is unknown)

    // Minimum build 60 has no say here because the installed build is unknown. With latestVersion
    // absent, the latest version is the current one, and 1.2.9 is not older than itself, so an
    // update is required without one being available.
    publish({{"enabled", true}, {"updateUrl", "https://kavrohaven.com/d"}, {"minimumVersion", "1.3.0"}, {"minimumBuild", 60}});
    policy = check();
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->latestVersion, QStringLiteral("1.2.9"));  // the current version
    EXPECT_TRUE(policy->updateRequired());                      // through the versions: 1.2.9 < 1.3.0
    EXPECT_FALSE(policy->updateAvailable());
}

// The policy is taken from "result", and from "data" only when "result" is absent or null; a
// result with enabled false therefore wins over a good policy in "data". Any 2xx status will do,
// as 203 shows, but with 503 even a good body gives none.
TEST_F(VersionCheckTest, ReplyEnvelopes) {
    const std::string policy = kPolicy.dump();
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool policy;
    };
    const Case cases[] = {
        {"data when result is absent", 200, R"({"data":)" + policy + "}", true},
        {"data when result is null", 200, R"({"result":null,"data":)" + policy + "}", true},
        {"result before data", 200, R"({"result":{"enabled":false},"data":)" + policy + "}", false},
        {"neither", 200, R"({"policy":)" + policy + "}", false},
        {"body is a list", 200, "[1,2]", false},
        {"error status", 503, R"({"result":)" + policy + "}", false},
        {"not found", 404, "<html>missing</html>", false},
        {"other success", 203, R"({"result":)" + policy + "}", true},
    };
    for (const Case& c : cases) {
        reply(c.status, c.body);
        EXPECT_EQ(check().has_value(), c.policy) << c.name;
    }
}

TEST_F(VersionCheckTest, FailsOnBodiesThatAreNotJsonTimeOutsAndTransportFailures) {
    reply(200, "<html>maintenance</html>");
    EXPECT_THROW(check(), FormatError);
    // Balanced brackets are well-formed JSON, so the nesting depth of 100 is the only thing to
    // refuse here.
    reply(200, std::string(100, '[') + std::string(100, ']'));
    EXPECT_THROW(check(), FormatError);
    // Versions are lenient and take the number 2 as text, but a build given as text throws instead
    // of falling back to its default.
    publish(with(kPolicy, "latestBuild", "70"));  // present with the wrong type
    EXPECT_THROW(check(), TypeError);

    // The body would give a usable policy, so only the 300 ms limit, which runs out before the
    // 1500 ms delay, can make this call fail.
    reply(200, R"({"result":)" + kPolicy.dump() + "}", 1500);
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(check(std::chrono::milliseconds(300)), TimeoutError);
    EXPECT_LT(clock.elapsed(), 2500);

    // Listening on a port the system picks and then closing it leaves an address where nothing
    // answers, so the connection is refused at once.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    config.functionsBaseUrl = QStringLiteral("http://127.0.0.1:%1/functions").arg(closed.serverPort());
    closed.close();
    EXPECT_THROW(check(), TransportError);
}
