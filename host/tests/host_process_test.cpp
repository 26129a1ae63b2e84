// The real host under Xvfb: the window rule on two screens, closing the
// window, the hand-off of a second launch, and the lock file's edge cases.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "host/activation.h"
#include "host/instance_lock.h"
#include "host/tests/held_keyring.h"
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

// Whether other users can reach `path`: every folder on the way lets them pass.
bool othersCanReach(const QString& path) {
    for (QString p = QFileInfo(path).absoluteFilePath();; p = QFileInfo(p).path()) {
        struct stat st {};
        if (::stat(QFile::encodeName(p).constData(), &st) != 0) return false;
        if (S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0) return false;
        if (p == QStringLiteral("/")) return true;
    }
}

// The app folder where another user can start the host: the build's own, or,
// in a checkout inside a private folder (a root user's home), a copy in a
// temporary folder open to everyone.
class HostForOthers {
public:
    HostForOthers() {
        if (othersCanReach(hostExecutable())) {
            executable_ = hostExecutable();
            return;
        }
        ::chmod(QFile::encodeName(copy_.path()).constData(), 0755);
        const std::filesystem::path from = KAVRO_BUILD_DIR "/Kavro Haven";
        const QString to = copy_.path() + QStringLiteral("/Kavro Haven");
        std::error_code failed;
        std::filesystem::create_directory(QFile::encodeName(to).toStdString(), from, failed);
        if (!failed) std::filesystem::copy(from, QFile::encodeName(to).toStdString(), std::filesystem::copy_options::recursive, failed);
        if (!failed) executable_ = to + QStringLiteral("/Contents/Linux/kavro-haven");
    }
    const QString& executable() const { return executable_; }

private:
    QTemporaryDir copy_;
    QString executable_;
};

class HostProcessTest : public ::testing::Test {
protected:
    void startDisplay(int width, int height) {
        xvfb = std::make_unique<XvfbServer>(width, height);
        view = std::make_unique<XView>(xvfb->display());
    }
    // A host launch with its own per-user folder, home and display; no
    // session bus, so the keyring answers at once that it is not there.
    // `errors` keeps the launch's standard error for the test to read.
    std::unique_ptr<QProcess> launch(const QStringList& prefix = {}, bool errors = false) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        if (!sessionBus.isEmpty()) env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), xvfb ? xvfb->display() : QStringLiteral(":9999"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        if (!tmpdir.isEmpty()) env.insert(QStringLiteral("TMPDIR"), tmpdir);
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(errors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
        if (prefix.isEmpty()) {
            process->start(executable, {});
        } else {
            process->start(prefix.front(), prefix.mid(1) + QStringList{executable});
        }
        EXPECT_TRUE(process->waitForStarted(5000));
        return process;
    }
    static void quit(QProcess& process) {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished(15000);
    }
    std::string lockPath() const { return lockFilePath(runtime.path().toStdString(), kBundle); }
    QString socketPath() const {
        return QString::fromStdString(handoffSocketPath(runtime.path().toStdString(), kBundle));
    }
    // Whether process `pid` holds a whole-file lock (it took the instance lock).
    static bool holdsAFileLock(qint64 pid) {
        QFile locks(QStringLiteral("/proc/locks"));
        if (!locks.open(QIODevice::ReadOnly)) return false;
        for (const QByteArray& line : locks.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 4 && fields[1] == "FLOCK" && fields[4].toLongLong() == pid) return true;
        }
        return false;
    }
    // What a killed instance leaves behind: a socket file nobody listens on.
    void leaveStaleSocket() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath());
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        ASSERT_TRUE(QFile::exists(socketPath()));
    }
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

    QString executable = hostExecutable();
    QString tmpdir;      // the launch's temporary folder, when not the test's own
    QString sessionBus;  // the launch's D-Bus session, when it has one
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
        // Smaller than the smallest window every screen lays out in.
        {QSize(640, 480), QRect(0, 0, 800, 600)},
    };
    for (const auto& [screen, expected] : screens) {
        startDisplay(screen.width(), screen.height());
        auto host = launch();
        const auto window = view->waitForWindow(kTitle);
        ASSERT_TRUE(window) << "no window on " << screen.width() << "x" << screen.height();
        EXPECT_EQ(view->geometry(*window), expected);
        EXPECT_EQ(view->minimumSize(*window), std::optional<QSize>(QSize(800, 600)));

        view->requestClose(*window);
        ASSERT_TRUE(host->waitForFinished(15000)) << "closing the window should quit";
        EXPECT_EQ(host->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(host->exitCode(), 0);
        view.reset();
        xvfb.reset();
    }
}

namespace {

// Pixels within a small distance of `colour`.
int pixelsNear(const QImage& image, QRgb colour, int tolerance = 24) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (std::abs(qRed(line[x]) - qRed(colour)) <= tolerance &&
                std::abs(qGreen(line[x]) - qGreen(colour)) <= tolerance &&
                std::abs(qBlue(line[x]) - qBlue(colour)) <= tolerance)
                ++count;
    }
    return count;
}

}  // namespace

// A locked keyring keeps the kept sign-in's read waiting for as long as its
// unlock prompt is up. Meanwhile the window shows the application's loading
// state (its page and its progress indicator), not an empty window; once
// the keyring answers, the application goes on to its first screen.
TEST_F(HostProcessTest, WhileTheKeyringHoldsTheKeptSignInTheWindowShowsTheLoadingState) {
    startDisplay(1280, 900);
    kavro::test::HeldKeyring keyring;
    sessionBus = keyring.address();
    auto host = launch();
    const auto window = view->waitForWindow(kTitle);
    ASSERT_TRUE(window);
    ASSERT_TRUE(kavro::test::waitUntil([&] { return keyring.heldCalls() > 0; }, std::chrono::seconds(15)))
        << "the keyring was never asked";

    constexpr QRgb kPage = 0xFF071815;
    constexpr QRgb kAccent = 0xFFC8F56A;
    QImage shown;
    const auto loading = [&] {
        shown = view->image(*window);
        const int area = shown.width() * shown.height();
        return area > 0 && pixelsNear(shown, kPage) > area * 9 / 10 && pixelsNear(shown, kAccent, 40) >= 40;
    };
    EXPECT_TRUE(kavro::test::waitUntil(loading, std::chrono::seconds(10)))
        << "page " << pixelsNear(shown, kPage) << " of " << shown.width() * shown.height() << ", progress "
        << pixelsNear(shown, kAccent, 40);
    EXPECT_GT(keyring.heldCalls(), 0);

    // The keyring answers (here: it is gone); the first screen's texts show.
    keyring.release();
    EXPECT_TRUE(kavro::test::waitUntil([&] { return pixelsNear(view->image(*window), 0xFFFFFFFF, 40) > 300; },
                                       std::chrono::seconds(30)));
    EXPECT_EQ(host->state(), QProcess::Running);
    quit(*host);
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
    while (raised.elapsed() < 10000 && view->mappedTopLevels().back() != *window) QThread::msleep(20);
    EXPECT_EQ(view->mappedTopLevels().back(), *window) << "the first window is on top";

    // Once the first instance has quit, the next launch takes the lock again.
    view->requestClose(*window);
    ASSERT_TRUE(first->waitForFinished(15000));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(lockPath())));
    auto next = launch();
    EXPECT_TRUE(view->waitForWindow(kTitle));
    EXPECT_EQ(next->state(), QProcess::Running);
    quit(*next);
}

TEST_F(HostProcessTest, ALaunchReachesAnInstanceThatIsStillStartingPastAStaleSocket) {
    // This test process plays an instance that holds the lock but does not
    // listen yet, where a killed instance left its socket file.
    const int lock = takeInstanceLock(lockPath());
    ASSERT_GE(lock, 0);
    leaveStaleSocket();
    auto second = launch({}, true);
    kavro::test::spinFor(std::chrono::milliseconds(500));  // the launch meets the stale socket meanwhile
    ActivationServer server(socketPath());
    ASSERT_TRUE(server.isListening());
    QSignalSpy requests(&server, &ActivationServer::activationRequested);
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(requests.size() == 1 || requests.wait(10000)) << second->readAllStandardError().toStdString();
    ::close(lock);
}

TEST_F(HostProcessTest, AfterAKilledInstanceTheNextStartsAndAnswersALaunchDuringItsStartUp) {
    startDisplay(1440, 875);
    auto killed = launch();
    ASSERT_TRUE(view->waitForWindow(kTitle));
    killed->kill();
    ASSERT_TRUE(killed->waitForFinished(15000));
    ASSERT_TRUE(QFile::exists(socketPath())) << "a killed instance leaves its socket file";

    auto next = launch();
    ASSERT_TRUE(kavro::test::waitUntil([&] { return holdsAFileLock(next->processId()); }, std::chrono::seconds(15)));
    auto during = launch({}, true);  // while the next one is still starting
    ASSERT_TRUE(during->waitForFinished(15000));
    EXPECT_EQ(during->exitCode(), 0);
    const QString errors = QString::fromLocal8Bit(during->readAllStandardError());
    EXPECT_FALSE(errors.contains(QStringLiteral("did not answer"))) << errors.toStdString();
    ASSERT_TRUE(view->waitForWindow(kTitle));
    EXPECT_EQ(view->windowsNamed(kTitle).size(), 1u);
    EXPECT_EQ(next->state(), QProcess::Running);
    quit(*next);
}

// A run that was killed while it had to take a temporary folder of its own
// left that folder behind; the next start removes it, whichever folder that
// start goes on to use.
TEST_F(HostProcessTest, AStartRemovesTheTemporaryFolderAKilledRunLeft) {
    QTemporaryDir temp;
    tmpdir = temp.path();
    const QString left = temp.filePath(QStringLiteral("kavro-temp-%1-Zq81Lx").arg(::geteuid()));
    ASSERT_TRUE(QDir().mkpath(left + QStringLiteral("/raw_delivery")));
    QFile(left + QStringLiteral("/raw_delivery/photo.jpg")).open(QIODevice::WriteOnly);
    startDisplay(1440, 875);
    auto host = launch();
    ASSERT_TRUE(view->waitForWindow(kTitle));
    EXPECT_TRUE(kavro::test::waitUntil([&] { return !QFileInfo::exists(left); }, std::chrono::seconds(5)));
    quit(*host);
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
    const HostForOthers others;
    ASSERT_FALSE(others.executable().isEmpty());
    executable = others.executable();
    const int fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, ::geteuid() == 0 ? 0644 : 0400);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto host = launch(prefix);
    ASSERT_TRUE(host->waitForFinished(15000));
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
    ASSERT_TRUE(own->waitForFinished(15000));
    EXPECT_EQ(own->exitCode(), 0);
    EXPECT_TRUE(requests.size() == 1 || requests.wait(10000)) << "a launch of the same user is heard";

    // Another user reaches the socket only because this test opens the folder
    // and the socket to it; the peer check must still refuse it.
    ASSERT_EQ(::chown(QFile::encodeName(runtime.path()).constData(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(socket).constData(), 0777), 0);
    const HostForOthers others;
    ASSERT_FALSE(others.executable().isEmpty());
    executable = others.executable();
    auto foreign = launch({QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                           QStringLiteral("--clear-groups")});
    ASSERT_TRUE(foreign->waitForFinished(15000));
    EXPECT_EQ(foreign->exitCode(), 0);
    kavro::test::spinFor(std::chrono::milliseconds(300));
    EXPECT_EQ(requests.size(), 1);
    ::close(lock);
}
