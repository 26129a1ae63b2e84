// A client kept alive past the application (a task still waiting when the
// event loop ended holds it) must not keep a network thread running into the
// process's static destruction: a late signal of that thread crashes the exit.
#include <gtest/gtest.h>

#include <QNetworkReply>
#include <QTcpServer>
#include <cstdlib>
#include <unistd.h>

#include "kavro_auth/http_client.h"
#include "testsupport/exit_check.h"
#include "testsupport/run_task.h"

using namespace kavro;
using kavro::test::networkThreads;

namespace {

constexpr char kChild[] = "KAVRO_LEAKED_CLIENT_CHILD";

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
    const kavro::test::ChildExit child = kavro::test::rerunInChild(kChild);
    EXPECT_TRUE(child.normal);
    EXPECT_EQ(child.code, 0) << child.output;
}
