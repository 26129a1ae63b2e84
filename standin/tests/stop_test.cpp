// A stopped stand-in leaves nothing in the temporary folder: its object store
// and its seeded downloads (gigabytes for a benchmark) go on each way it ends,
// whether the servers wind down by themselves or a kept-alive client makes it
// end without waiting.
#include <gtest/gtest.h>

#include <QDir>
#include <QTcpSocket>
#include <QThread>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

#include "testsupport/standin_process.h"

namespace {

using kavro::test::StandinProcess;

QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// A client that keeps its connection open after one request, as the app does.
std::unique_ptr<QTcpSocket> keptAliveClient(quint16 port) {
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket->waitForConnected(5000)) return nullptr;
    socket->write("GET /__control/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray reply;
    while (!reply.contains("\"ok\"") && socket->waitForReadyRead(5000)) reply += socket->readAll();
    if (!reply.contains("\"ok\"")) return nullptr;
    // The server's worker goes back to waiting for the next request a moment
    // after the reply; a stop before that would not find it held.
    QThread::msleep(200);
    return socket;
}

TEST(StandinStop, EveryWayOutRemovesItsFolders) {
    const struct {
        const char* name;
        int signal;
        bool keptAlive;
    } cases[] = {
        {"SIGTERM, servers wind down", SIGTERM, false},
        {"SIGINT, servers wind down", SIGINT, false},
        {"SIGTERM, a client kept alive", SIGTERM, true},
        {"SIGINT, a client kept alive", SIGINT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tmp;
        ASSERT_TRUE(tmp.isValid());
        StandinProcess standin({}, StandinProcess::Ca::Shared, {QStringLiteral("TMPDIR=") + tmp.path()});
        // A seeded download and an object in the store, so both folders hold files.
        const nlohmann::json download = {{"id", "f1"}, {"size", 300000}};
        const auto seeded = standin.control(QStringLiteral("downloads/project"),
                                            {{"projectId", "p1"}, {"uids", {"pro-1"}}, {"files", {download}}});
        ASSERT_TRUE(seeded.contains("files")) << seeded.dump();
        const nlohmann::json object = {{"id", "f2"}, {"base64", "AAEC"}};
        const auto stored =
            standin.control(QStringLiteral("browser/files"), {{"projectId", "p1"}, {"files", {object}}});
        ASSERT_TRUE(stored.contains("files")) << stored.dump();
        const QStringList made = entriesOf(tmp.path());
        ASSERT_EQ(made.filter(QStringLiteral("kavro-standin-downloads-")).size(), 1) << made.join(' ').toStdString();
        ASSERT_EQ(made.filter(QStringLiteral("kavro-standin-store-")).size(), 1) << made.join(' ').toStdString();

        const auto client = c.keptAlive ? keptAliveClient(standin.httpPort()) : nullptr;
        ASSERT_EQ(client != nullptr, c.keptAlive);
        EXPECT_TRUE(standin.stop(c.signal));
        EXPECT_EQ(entriesOf(tmp.path()), QStringList());
    }
}

}  // namespace
