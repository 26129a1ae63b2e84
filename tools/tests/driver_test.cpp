// The driver as test tooling: it must reach any backend that speaks the same
// protocols, and a server's file name must never steer where it writes.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "kavro_common/bounded_json.h"
#include "standin/tests/mega_folder_writer.h"
#include "testsupport/standin_process.h"
#include "testsupport/files.h"

using kavro::Json;
using kavro::test::MegaFolderWriter;
using kavro::test::StandinProcess;

using kavro::test::fileBytes;

namespace {

// status keeps -1 when the driver did not finish or crashed, which differs from its own exit
// codes.
struct DriverRun {
    int status = -1;
    QString out;
    QString err;
};

// Runs the built driver as a separate process, so the tests see what a shell user sees: exit code,
// stdout and stderr.
DriverRun driver(const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KAVRO_BUILD_DIR "/tools/kavro_driver"), args);
    DriverRun run;
    // False after 60 seconds or when the program could not start. The texts then stay empty, and
    // destroying the QProcess kills a driver that is still running.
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
    // Starts from the system environment and adds one variable, so the driver keeps the paths it
    // needs to run.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KAVRO_DRIVER_CUSTOM_TOKEN"), QString::fromStdString(token["customToken"].get<std::string>()));
    const QString base = standin.httpBase();
    const DriverRun run = driver({QStringLiteral("--functions-url"), base + QStringLiteral("/functions"),
                            QStringLiteral("--identity-url"), base + QStringLiteral("/identitytoolkit/v1"),
                            QStringLiteral("--securetoken-url"), base + QStringLiteral("/securetoken/v1"),
                            QStringLiteral("whoami")},
                           env);
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    // The uid of the token made above must come back, which shows that the whole sign-in went
    // through these addresses.
    EXPECT_EQ(kavro::parseBoundedJson(run.out.toStdString())["uid"], "pro-url");

    // Without a stand-in base the control address is not guessed from a
    // functions address that does not end in "/functions".
    const DriverRun guessed = driver({QStringLiteral("--functions-url"), base + QStringLiteral("/v2/callable"),
                                QStringLiteral("whoami"), QStringLiteral("--uid"), QStringLiteral("pro-url")});
    EXPECT_NE(guessed.status, 0);
    // The message has to name the option that is absent, so a failure for some other reason does
    // not pass.
    EXPECT_TRUE(guessed.err.contains(QStringLiteral("--service"))) << guessed.err.toStdString();
}

// Offers one file with a climbing relative name and one with an absolute name, then checks that
// both downloads fail and that nothing was written.
TEST(Driver, DownloadFileRefusesServerNamesThatLeaveTheFolder) {
    StandinProcess standin;
    QTemporaryDir root;
    // Deep enough that "../../escaped.jpg" from here would land in root/a. An escaped file would
    // thus still be under root, where the scan below finds it.
    const QString inside = root.path() + QStringLiteral("/a/b/into");
    ASSERT_TRUE(QDir().mkpath(inside));
    // Also under root, for the same reason.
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
        // The exit status alone would not show a file written before the failure; the scan after
        // the loop covers that.
        EXPECT_NE(run.status, 0) << id;
    }
    QStringList written;
    // Searches the whole tree, hidden files included, so a partial download under a dot name
    // counts too. The folders made above are not files and do not show up.
    QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) written << it.next();
    EXPECT_TRUE(written.isEmpty()) << written.join(QLatin1Char(' ')).toStdString();
}

// A collection linked from a MEGA folder, downloaded by the id the workspace
// command prints: the files land in the collection's category folders under
// a folder named after the collection.
TEST(Driver, DownloadsALinkedCollectionTheWorkspaceLists) {
    QTemporaryDir folder;
    MegaFolderWriter writer(folder.path(), QStringLiteral("Garden Party"));
    const QString special = writer.addFolder(writer.rootHandle(), QStringLiteral("kavro"));
    const QString insta = writer.addFolder(special, QStringLiteral("insta"));
    // Every file has its own size and fill letter, so mixed-up or cut-off contents fail the
    // comparisons below.
    writer.addFile(writer.rootHandle(), QStringLiteral("raw.dng"), QByteArray(70000, 'r'));
    writer.addFile(writer.rootHandle(), QStringLiteral("clip.mov"), QByteArray(50000, 'v'));
    writer.addFile(insta, QStringLiteral("edit.jpg"), QByteArray(30000, 'e'));
    writer.finish();
    StandinProcess standin({QStringLiteral("--demo"), QStringLiteral("--linked-folder"), folder.path()});
    // These options follow the command's name, while the service address precedes it. The three
    // runs below share both lists.
    const QStringList account{QStringLiteral("--uid"), QStringLiteral("demo-professional"),
                              QStringLiteral("--https-port"), QString::number(standin.httpsPort()),
                              QStringLiteral("--ca"), standin.caFile()};
    const QStringList service{QStringLiteral("--service"), standin.httpBase()};

    const DriverRun workspace = driver(service + QStringList{QStringLiteral("workspace")} + account);
    ASSERT_EQ(workspace.status, 0) << workspace.err.toStdString();
    QString id;
    // A line such as "  c1  "Garden Party"  source=mega ..." is trimmed and cut at the first
    // space, which leaves "c1".
    for (const QString& line : workspace.out.split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral("source=mega"))) id = line.trimmed().section(QLatin1Char(' '), 0, 0);
    // Stops the test here, since both downloads need the id; the printed workspace shows what was
    // listed instead.
    ASSERT_FALSE(id.isEmpty()) << workspace.out.toStdString();

    QTemporaryDir out;
    const DriverRun all = driver(service + QStringList{QStringLiteral("download")} + account + QStringList{id, out.path()});
    ASSERT_EQ(all.status, 0) << all.err.toStdString();
    const QString collection = out.path() + QStringLiteral("/Garden Party");
    // The two files at the top of the folder are sorted into photos and videos, while the one in
    // kavro/insta becomes an Instagram edit.
    EXPECT_EQ(fileBytes(collection + QStringLiteral("/Originals/Photos/raw.dng")), QByteArray(70000, 'r'));
    EXPECT_EQ(fileBytes(collection + QStringLiteral("/Originals/Videos/clip.mov")), QByteArray(50000, 'v'));
    EXPECT_EQ(fileBytes(collection + QStringLiteral("/Signature Edits/Instagram/edit.jpg")), QByteArray(30000, 'e'));

    // The file is picked by its name this time and lands directly in the given folder, without the
    // collection and category folders.
    const DriverRun one = driver(service + QStringList{QStringLiteral("download-file")} + account +
                                 QStringList{id, QStringLiteral("edit.jpg"), out.path()});
    ASSERT_EQ(one.status, 0) << one.err.toStdString();
    EXPECT_EQ(fileBytes(out.path() + QStringLiteral("/edit.jpg")), QByteArray(30000, 'e'));
}

}  // namespace
