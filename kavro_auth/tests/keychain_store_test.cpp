// The keyring store on this machine: it either keeps and removes the record,
// or reports that no keyring answers. Never anything in between, and never a
// file in the clear.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>

#include "kavro_auth/token_store.h"
#include "testsupport/run_task.h"

using namespace kavro;
using kavro::test::runTask;

TEST(KeychainTokenStore, KeepsAndRemovesOrReportsNoKeyring) {
    KeychainTokenStore store(QStringLiteral("com.sorlan.kavrohaven.uploader.test"),
                             QStringLiteral("test-%1").arg(QCoreApplication::applicationPid()));
    const QByteArray record = QByteArrayLiteral(R"({"uid":"u","refreshToken":"r"})");
    const auto saved = runTask(store.save(record));
    if (saved == TokenStore::SaveResult::Unavailable) {
        EXPECT_FALSE(runTask(store.load()));
        runTask(store.clear());
        // scripts/test runs this under a throwaway Secret Service: it must answer there.
        if (qEnvironmentVariableIsSet("KAVRO_REQUIRE_KEYRING")) FAIL() << "no Secret Service answered";
        GTEST_SKIP() << "no system keyring on this machine";
    }
    EXPECT_EQ(runTask(store.load()), record);
    runTask(store.clear());
    EXPECT_FALSE(runTask(store.load()));
}
