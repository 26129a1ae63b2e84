// How the stand-in takes its ports: exclusively, failing loudly on a port in
// use, and on free ports it reports when asked for port 0; and where its
// object store keeps its files.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include "testsupport/standin_process.h"

namespace {

using kavro::test::StandinProcess;

struct Exit {
    int exitCode = -1;
    QString errors;
};

Exit runStandin(const QStringList& args) {
    QProcess process;
    process.start(StandinProcess::executable(), args);
    Exit run;
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished(3000);
        return run;  // still serving: the port was shared
    }
    run.exitCode = process.exitCode();
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

TEST(StandinPorts, APortInUseIsRefusedLoudly) {
    StandinProcess first;
    QTemporaryDir dir;
    const QString ca = dir.path() + QStringLiteral("/ca.pem");
    struct Case {
        const char* name;
        QString http;
        QString https;
        quint16 taken;
    } cases[] = {
        {"http", QString::number(first.httpPort()), QStringLiteral("0"), first.httpPort()},
        {"https", QStringLiteral("0"), QString::number(first.httpsPort()), first.httpsPort()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Exit run = runStandin({QStringLiteral("--port"), c.http, QStringLiteral("--https-port"), c.https,
                                    QStringLiteral("--ca-out"), ca});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.errors.contains(QStringLiteral("cannot listen on port %1").arg(c.taken))) << run.errors.toStdString();
    }
    // The first one still answers alone.
    EXPECT_EQ(first.control(QStringLiteral("health")), (nlohmann::json{{"ok", true}}));
}

TEST(StandinPorts, PortZeroGivesDistinctReportedPorts) {
    StandinProcess a;
    StandinProcess b;
    EXPECT_NE(a.httpPort(), 0);
    EXPECT_NE(a.httpsPort(), 0);
    EXPECT_NE(a.httpPort(), b.httpPort());
    EXPECT_NE(a.httpsPort(), b.httpsPort());
    EXPECT_EQ(b.control(QStringLiteral("health")), (nlohmann::json{{"ok", true}}));
}

TEST(StandinStore, StoreDirHoldsTheObjects) {
    QTemporaryDir store;
    {
        StandinProcess standin({QStringLiteral("--store-dir"), store.path()});
        standin.control(QStringLiteral("health"));
        // The store makes its folder on first use; an object query uses it.
        standin.control(QStringLiteral("objects?key=none"));
        const QStringList made = QDir(store.path()).entryList({QStringLiteral("kavro-standin-store-*")}, QDir::Dirs);
        EXPECT_EQ(made.size(), 1);
    }
    const Exit bad = runStandin({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--https-port"),
                                QStringLiteral("0"), QStringLiteral("--store-dir"), store.path() + QStringLiteral("/none")});
    EXPECT_EQ(bad.exitCode, 2);
}

}  // namespace
