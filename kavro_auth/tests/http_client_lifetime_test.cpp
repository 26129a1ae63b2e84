// A client kept alive past the application (a task still waiting when the
// event loop ended holds it) must not keep a network thread running into the
// process's static destruction: a late signal of that thread crashes the exit.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <cstdlib>
#include <unistd.h>

#include "kavro_auth/http_client.h"
#include "testsupport/run_task.h"

using namespace kavro;

namespace {

constexpr char kChild[] = "KAVRO_LEAKED_CLIENT_CHILD";

// Threads of this process that Qt's network manager started and that still run.
int networkThreads() {
    int count = 0;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("QNetworkAccess")) ++count;
    }
    return count;
}

}  // namespace

TEST(HttpClientLifetime, NoNetworkThreadOutlivesTheApplication) {
    if (qEnvironmentVariableIsSet(kChild)) {
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        auto* leaked = new HttpClient;  // never deleted, as a waiting task would leave it
        QNetworkReply* reply = leaked->network()->get(
            QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()))));
        leaked->track(reply);
        ASSERT_TRUE(kavro::test::waitUntil([&] { return server.hasPendingConnections(); }));
        ASSERT_GT(networkThreads(), 0);
        // Runs after the application object is gone, before older statics.
        // A thread told to end leaves /proc a moment after its last wait
        // returns, so it gets a bounded while; one left running never leaves.
        std::atexit([] {
            if (!kavro::test::waitBlocking([] { return networkThreads() == 0; })) ::_exit(3);
        });
        return;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChild), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=HttpClientLifetime.NoNetworkThreadOutlivesTheApplication")});
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString()
                                   << child.readAllStandardError().toStdString();
}
