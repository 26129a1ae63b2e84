// The stand-in's authority is made once and kept: stand-ins starting at once
// or later agree on it, so an app that trusts its file keeps reaching any of
// them; an unusable one is replaced; its key stays private, and a key that is
// not the user's own or that others could read is not used.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "testsupport/standin_process.h"

namespace {

using kavro::test::StandinProcess;

// A stand-in started with `--ca-out caFile`, read up to its ports line.
struct StartedStandin {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    quint16 httpsPort = 0;
    int exitCode = -1;
    QString errors;

    ~StartedStandin() {
        process->kill();
        process->waitForFinished(5000);
    }
};

std::unique_ptr<StartedStandin> launchStandin(const QString& caFile) {
    auto s = std::make_unique<StartedStandin>();
    s->process->start(StandinProcess::executable(), {QStringLiteral("--port"), QStringLiteral("0"),
                                                     QStringLiteral("--https-port"), QStringLiteral("0"),
                                                     QStringLiteral("--ca-out"), caFile});
    return s;
}

// Waits for the ports line (or the exit of one that refused to start).
void awaitPorts(StartedStandin& s) {
    QByteArray line;
    while (!line.contains('\n') && s.process->waitForReadyRead(15000)) line += s.process->readAllStandardOutput();
    for (const QByteArray& part : line.trimmed().split(' '))
        if (part.startsWith("https=")) s.httpsPort = part.mid(6).toUShort();
    if (s.httpsPort == 0 && (s.process->state() == QProcess::NotRunning || s.process->waitForFinished(5000))) {
        s.exitCode = s.process->exitCode();
        s.errors = QString::fromLocal8Bit(s.process->readAllStandardError());
    }
}

// Whether the stand-in's HTTPS port verifies against the authority in `caFile`.
bool verifiesAgainst(quint16 port, const QString& caFile) {
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile, QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, QStringLiteral("localhost"));
    return socket.waitForEncrypted(10000);
}

QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(KeptAuthority, StandinsStartingAtOnceOrLaterAgreeOnOne) {
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/kavro-standin");
    const QString ca = folder + QStringLiteral("/ca.pem");
    std::vector<std::unique_ptr<StartedStandin>> running;
    for (int i = 0; i < 4; ++i) running.push_back(launchStandin(ca));
    for (auto& s : running) {
        awaitPorts(*s);
        ASSERT_NE(s->httpsPort, 0) << s->errors.toStdString();
    }
    const QByteArray kept = contentOf(ca);
    ASSERT_TRUE(kept.startsWith("-----BEGIN CERTIFICATE-----"));
    for (auto& s : running) EXPECT_TRUE(verifiesAgainst(s->httpsPort, ca));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder + QStringLiteral("/ca-key.pem")), 0600u);

    // One more starts while they run (as the tests or the tour would beside
    // an open app): the file stays as it was and every one still verifies.
    running.push_back(launchStandin(ca));
    awaitPorts(*running.back());
    ASSERT_NE(running.back()->httpsPort, 0);
    EXPECT_EQ(contentOf(ca), kept);
    for (auto& s : running) EXPECT_TRUE(verifiesAgainst(s->httpsPort, ca));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("ca-key.pem"), QStringLiteral("ca-key.pem.lock"), QStringLiteral("ca.pem")}));

    // A test that asks for an authority of its own gets one nobody else trusts.
    StandinProcess own({}, StandinProcess::Ca::Own);
    EXPECT_NE(own.caFile(), StandinProcess().caFile());
    EXPECT_FALSE(verifiesAgainst(own.httpsPort(), ca));
    EXPECT_TRUE(verifiesAgainst(own.httpsPort(), own.caFile()));
}

TEST(KeptAuthority, AnUnusableOneIsReplacedAndAnOpenFolderClosed) {
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/kavro-standin");
    const QString ca = folder + QStringLiteral("/ca.pem");
    const QString key = folder + QStringLiteral("/ca-key.pem");
    // What an earlier stand-in left: a certificate without a key, in a folder
    // others may enter.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    QFile old(ca);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("-----BEGIN CERTIFICATE-----\nold\n-----END CERTIFICATE-----\n");
    old.close();

    auto first = launchStandin(ca);
    awaitPorts(*first);
    ASSERT_NE(first->httpsPort, 0) << first->errors.toStdString();
    EXPECT_TRUE(verifiesAgainst(first->httpsPort, ca));
    EXPECT_EQ(modeOf(folder), 0700u);
    const QByteArray made = contentOf(ca);

    // A key that does not read is made again, certificate and all.
    QFile garbage(key);
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly | QIODevice::Truncate));
    garbage.write("not a key");
    garbage.close();
    auto second = launchStandin(ca);
    awaitPorts(*second);
    ASSERT_NE(second->httpsPort, 0) << second->errors.toStdString();
    EXPECT_NE(contentOf(ca), made);
    EXPECT_TRUE(verifiesAgainst(second->httpsPort, ca));
    EXPECT_EQ(modeOf(key), 0600u);

    // A folder others may write to is nobody's private place: refused.
    const QString shared = dir.path() + QStringLiteral("/shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0777), 0);
    auto refused = launchStandin(shared + QStringLiteral("/ca.pem"));
    awaitPorts(*refused);
    EXPECT_EQ(refused->exitCode, 1);
    EXPECT_TRUE(refused->errors.contains(QStringLiteral("nobody else can write to"))) << refused->errors.toStdString();
    EXPECT_FALSE(QFile::exists(shared + QStringLiteral("/ca-key.pem")));
}

TEST(KeptAuthority, AKeyNotPrivatelyTheUsersIsMadeAgain) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        bool kept;
        bool needsRoot;
        // Changes the key a first stand-in kept (in `folder`, beside `outside`).
        std::function<bool(const QString& key, const QString& outside)> change;
    } cases[] = {
        {"the user's own, 0600: kept", true, false, [](const QString&, const QString&) { return true; }},
        {"readable by others (0644)", false, false,
         [](const QString& key, const QString&) { return ::chmod(QFile::encodeName(key).constData(), 0644) == 0; }},
        {"readable by the group (0640)", false, false,
         [](const QString& key, const QString&) { return ::chmod(QFile::encodeName(key).constData(), 0640) == 0; }},
        {"another user's", false, true,
         [](const QString& key, const QString&) {
             return ::chown(QFile::encodeName(key).constData(), 65534, 65534) == 0;
         }},
        {"a link to a key kept elsewhere", false, false,
         [](const QString& key, const QString& outside) {
             return QFile::rename(key, outside) && QFile::link(outside, key);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::printf("row \"%s\" skipped: only root can give a file to another user\n", c.name);
            continue;
        }
        QTemporaryDir dir;
        const QString folder = dir.path() + QStringLiteral("/kavro-standin");
        const QString ca = folder + QStringLiteral("/ca.pem");
        const QString key = folder + QStringLiteral("/ca-key.pem");
        {
            auto first = launchStandin(ca);
            awaitPorts(*first);
            ASSERT_NE(first->httpsPort, 0) << first->errors.toStdString();
        }
        const QByteArray made = contentOf(ca);
        ASSERT_TRUE(c.change(key, dir.path() + QStringLiteral("/elsewhere-key.pem")));

        auto second = launchStandin(ca);
        awaitPorts(*second);
        ASSERT_NE(second->httpsPort, 0) << second->errors.toStdString();
        EXPECT_EQ(contentOf(ca) == made, c.kept);
        EXPECT_TRUE(verifiesAgainst(second->httpsPort, ca));
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(key).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(modeOf(folder), 0700u);
    }
}

}  // namespace
