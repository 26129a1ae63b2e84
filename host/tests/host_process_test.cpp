// The real host under Xvfb: the window rule on two screens, closing the
// window, the hand-off of a second launch, and the lock file's edge cases.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "host/activation.h"
#include "host/instance_lock.h"
#include "host/tests/xvfb.h"
#include "testsupport/run_task.h"

using namespace kavro::host;
using kavro::test::XView;
using kavro::test::XvfbServer;

namespace {

const QString kTitle = QStringLiteral("Kavro Haven");
const std::string kBundle = "com.sorlan.kavrohaven.uploader";
constexpr uid_t kNobody = 65534;

QString hostExecutable() { return QStringLiteral(KAVRO_BUILD_DIR "/Kavro Haven/Contents/Linux/kavro-haven"); }

class HostProcessTest : public ::testing::Test {
protected:
    void startDisplay(int width, int height) {
        xvfb = std::make_unique<XvfbServer>(width, height);
        view = std::make_unique<XView>(xvfb->display());
    }
    // A host launch with its own per-user folder, home and display; no
    // session bus, so the keyring answers at once that it is not there.
    std::unique_ptr<QProcess> launch(const QStringList& prefix = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), xvfb ? xvfb->display() : QStringLiteral(":9999"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (prefix.isEmpty()) {
            process->start(hostExecutable(), {});
        } else {
            process->start(prefix.front(), prefix.mid(1) + QStringList{hostExecutable()});
        }
        EXPECT_TRUE(process->waitForStarted(5000));
        return process;
    }
    static void quit(QProcess& process) {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished(5000);
    }
    std::string lockPath() const { return lockFilePath(runtime.path().toStdString(), kBundle); }
    // Whether `pid` holds the lock file open with close-on-exec.
    std::optional<bool> lockIsCloseOnExec(qint64 pid) {
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
            if (QFile::symLinkTarget(fds.filePath(fd)).toStdString() != lockPath()) continue;
            QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(pid).arg(fd));
            if (!info.open(QIODevice::ReadOnly)) return std::nullopt;
            for (const QByteArray& line : info.readAll().split('\n'))
                if (line.startsWith("flags:")) return (line.mid(6).trimmed().toLongLong(nullptr, 8) & O_CLOEXEC) != 0;
        }
        return std::nullopt;
    }

    QTemporaryDir runtime;
    QTemporaryDir home;
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<XView> view;
};

}  // namespace

TEST_F(HostProcessTest, TheWindowFollowsTheRuleCentredAndClosingItQuits) {
    const std::vector<std::pair<QSize, QRect>> screens = {
        {QSize(1440, 875), QRect(0, 0, 1440, 875)},
        {QSize(2560, 1415), QRect(480, 107, 1600, 1200)},
    };
    for (const auto& [screen, expected] : screens) {
        startDisplay(screen.width(), screen.height());
        auto host = launch();
        const auto window = view->waitForWindow(kTitle);
        ASSERT_TRUE(window) << "no window on " << screen.width() << "x" << screen.height();
        EXPECT_EQ(view->geometry(*window), expected);

        view->requestClose(*window);
        ASSERT_TRUE(host->waitForFinished(5000)) << "closing the window should quit";
        EXPECT_EQ(host->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(host->exitCode(), 0);
        view.reset();
        xvfb.reset();
    }
}

TEST_F(HostProcessTest, ASecondLaunchBringsTheFirstForwardAndExitsWithoutAWindow) {
    startDisplay(1440, 875);
    auto first = launch();
    const auto window = view->waitForWindow(kTitle);
    ASSERT_TRUE(window);
    EXPECT_EQ(lockIsCloseOnExec(first->processId()), std::optional<bool>(true));

    const xcb_window_t other = view->openCompetitor();
    ASSERT_EQ(view->mappedTopLevels().back(), other);

    auto second = launch();
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(view->windowsNamed(kTitle).size(), 1u);

    // Raised above the other window. (Taking the focus as well is the window
    // manager's decision on a desktop; none runs here.)
    QElapsedTimer raised;
    raised.start();
    while (raised.elapsed() < 3000 && view->mappedTopLevels().back() != *window) QThread::msleep(20);
    EXPECT_EQ(view->mappedTopLevels().back(), *window) << "the first window is on top";

    // Once the first instance has quit, the next launch takes the lock again.
    view->requestClose(*window);
    ASSERT_TRUE(first->waitForFinished(5000));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(lockPath())));
    auto next = launch();
    EXPECT_TRUE(view->waitForWindow(kTitle));
    EXPECT_EQ(next->state(), QProcess::Running);
    quit(*next);
}

TEST_F(HostProcessTest, ALockFileThatCannotBeOpenedEndsTheLaunchWithStatusZero) {
    // No display at all: an instance that went on to start its GUI would fail.
    QStringList prefix;
    if (::geteuid() == 0) {
        // Root opens any file; the Part's case is another user's file, so run
        // the host as nobody in a folder of nobody's holding root's lock file.
        ASSERT_EQ(::chown(QFile::encodeName(runtime.path()).constData(), kNobody, kNobody), 0);
        prefix = {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                  QStringLiteral("--clear-groups")};
    }
    const int fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, ::geteuid() == 0 ? 0644 : 0400);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto host = launch(prefix);
    ASSERT_TRUE(host->waitForFinished(3000));
    EXPECT_EQ(host->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host->exitCode(), 0);
}

TEST_F(HostProcessTest, TheRunningInstanceHearsOnlyItsOwnUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to launch as another user";
    // This test process plays the running instance: it holds the lock and
    // listens where a launch looks for it.
    const int lock = takeInstanceLock(lockPath());
    ASSERT_GE(lock, 0);
    ::fchmod(lock, 0644);
    const QString socket = QString::fromStdString(handoffSocketPath(runtime.path().toStdString(), kBundle));
    ActivationServer server(socket);
    ASSERT_TRUE(server.isListening());
    QSignalSpy requests(&server, &ActivationServer::activationRequested);

    auto own = launch();
    ASSERT_TRUE(own->waitForFinished(3000));
    EXPECT_EQ(own->exitCode(), 0);
    EXPECT_TRUE(requests.size() == 1 || requests.wait(2000)) << "a launch of the same user is heard";

    // Another user reaches the socket only because this test opens the folder
    // and the socket to it; the peer check must still refuse it.
    ASSERT_EQ(::chown(QFile::encodeName(runtime.path()).constData(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(socket).constData(), 0777), 0);
    auto foreign = launch({QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                           QStringLiteral("--clear-groups")});
    ASSERT_TRUE(foreign->waitForFinished(3000));
    EXPECT_EQ(foreign->exitCode(), 0);
    kavro::test::spinFor(std::chrono::milliseconds(300));
    EXPECT_EQ(requests.size(), 1);
    ::close(lock);
}
