// The driver as test tooling: it must reach any backend that speaks the same
// protocols, and a server's file name must never steer where it writes.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "kavro_common/bounded_json.h"
#include "testsupport/standin_process.h"

using kavro::Json;
using kavro::test::StandinProcess;

namespace {

struct DriverRun {
    int status = -1;
    QString out;
    QString err;
};

DriverRun driver(const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KAVRO_BUILD_DIR "/tools/kavro_driver"), args);
    DriverRun run;
    if (!p.waitForFinished(60000)) return run;
    run.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = QString::fromUtf8(p.readAllStandardOutput());
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

TEST(Driver, SingleAddressOptionsReachTheServiceWithoutAStandinBase) {
    StandinProcess standin;
    const Json token = standin.control(QStringLiteral("identity/custom-token"),
                                       {{"uid", "pro-url"}, {"claims", {{"desktopUploader", true}}}});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KAVRO_DRIVER_CUSTOM_TOKEN"), QString::fromStdString(token["customToken"].get<std::string>()));
    const QString base = standin.httpBase();
    const DriverRun run = driver({QStringLiteral("--functions-url"), base + QStringLiteral("/functions"),
                            QStringLiteral("--identity-url"), base + QStringLiteral("/identitytoolkit/v1"),
                            QStringLiteral("--securetoken-url"), base + QStringLiteral("/securetoken/v1"),
                            QStringLiteral("whoami")},
                           env);
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(kavro::parseBoundedJson(run.out.toStdString())["uid"], "pro-url");

    // Without a stand-in base the control address is not guessed from a
    // functions address that does not end in "/functions".
    const DriverRun guessed = driver({QStringLiteral("--functions-url"), base + QStringLiteral("/v2/callable"),
                                QStringLiteral("whoami"), QStringLiteral("--uid"), QStringLiteral("pro-url")});
    EXPECT_NE(guessed.status, 0);
    EXPECT_TRUE(guessed.err.contains(QStringLiteral("--service"))) << guessed.err.toStdString();
}

TEST(Driver, DownloadFileRefusesServerNamesThatLeaveTheFolder) {
    StandinProcess standin;
    QTemporaryDir root;
    const QString inside = root.path() + QStringLiteral("/a/b/into");
    ASSERT_TRUE(QDir().mkpath(inside));
    const QString absolute = root.path() + QStringLiteral("/absolute.jpg");
    standin.control(QStringLiteral("downloads/project"),
                    {{"projectId", "p-names"},
                     {"uids", {"reader"}},
                     {"files", {{{"id", "up"}, {"name", "../../escaped.jpg"}, {"size", 100}},
                                {{"id", "abs"}, {"name", absolute.toStdString()}, {"size", 100}}}}});
    for (const char* id : {"up", "abs"}) {
        const DriverRun run = driver({QStringLiteral("--service"), standin.httpBase(), QStringLiteral("download-file"),
                                QStringLiteral("--uid"), QStringLiteral("reader"), QStringLiteral("--https-port"),
                                QString::number(standin.httpsPort()), QStringLiteral("--ca"), standin.caFile(),
                                QStringLiteral("p-names"), QString::fromLatin1(id), inside});
        EXPECT_NE(run.status, 0) << id;
    }
    QStringList written;
    QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) written << it.next();
    EXPECT_TRUE(written.isEmpty()) << written.join(QLatin1Char(' ')).toStdString();
}

}  // namespace
