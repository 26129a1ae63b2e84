// The kept sign-in through the system keyring: signed in once, the session
// objects of the app ended, a new start is signed in from the keyring alone.
// Needs a Secret Service; scripts/test runs it under a throwaway one and sets
// KAVRO_REQUIRE_KEYRING, so that there it cannot pass by skipping.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "kavro_auth/backend_app.h"
#include "kavro_auth/token_store.h"
#include "kavro_uploader/backend.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"

using namespace kavro;
using kavro::test::runTask;

namespace {

class KeyringSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        BackendApp::resetForTesting();
        config = KavroConfig::compiledIn();
        config.standinBuild = true;
        standin.pointAt(config);
        // An entry of its own, so that runs side by side never meet.
        config.bundleId = QStringLiteral("com.sorlan.kavrohaven.uploader.test-%1").arg(QCoreApplication::applicationPid());
    }
    void TearDown() override { BackendApp::resetForTesting(); }

    // Whether a Secret Service answers on this machine.
    bool keyringAnswers() {
        KeychainTokenStore probe(config.bundleId, QStringLiteral("probe"));
        const bool saved = runTask(probe.save(QByteArrayLiteral("probe"))) == TokenStore::SaveResult::Saved;
        runTask(probe.clear());
        return saved;
    }
    // An authenticated call as the app makes it: who the service sees.
    std::string callerSeenByTheService(BackendApp* app) {
        return runTask(CreatorBackend::create(app->auth(), config)->_call("standinEcho", Json::object()))["uid"]
            .get<std::string>();
    }

    kavro::test::StandinProcess standin;
    KavroConfig config;
};

TEST_F(KeyringSignIn, AStartAfterTheSessionObjectsEndedIsSignedInFromTheKeyringAlone) {
    if (!keyringAnswers()) {
        if (qEnvironmentVariableIsSet("KAVRO_REQUIRE_KEYRING")) FAIL() << "no Secret Service answered";
        GTEST_SKIP() << "no system keyring on this machine";
    }
    // No store given: the app's own, the system keyring.
    BackendApp* first = runTask(initializeBackendService(config, nullptr));
    ASSERT_FALSE(first->auth()->currentUid());
    const auto token = standin.control("identity/custom-token", {{"uid", "kept-pro"}})["customToken"].get<std::string>();
    runTask(first->auth()->signInWithCustomToken(QString::fromStdString(token)));
    EXPECT_EQ(callerSeenByTheService(first), "kept-pro");

    BackendApp::resetForTesting();  // as when the app quits
    BackendApp* second = runTask(initializeBackendService(config, nullptr));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->auth()->currentUid(), QStringLiteral("kept-pro"));
    EXPECT_EQ(callerSeenByTheService(second), "kept-pro") << "the kept refresh token still signs in";

    // Signing out removes the entry: the next start is signed out.
    runTask(second->auth()->signOut());
    BackendApp::resetForTesting();
    BackendApp* third = runTask(initializeBackendService(config, nullptr));
    EXPECT_FALSE(third->auth()->currentUid());
}

}  // namespace
