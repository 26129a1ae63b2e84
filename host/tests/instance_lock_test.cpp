// The single-instance lock: where it lives, who may hold it, and that no
// child of the holder keeps it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "host/activation.h"
#include "host/app_delegate.h"
#include "host/instance_lock.h"
#include "host/socket_address.h"
#include "kavro_common/debug_print.h"

using namespace kavro::host;

namespace {

const std::string kBundleId = "com.sorlan.kavrohaven.uploader";

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // The old value and whether it existed are both read before the body overwrites them. qgetenv
    // gives an empty array for an unset variable as well as for an empty one, so had_ keeps the
    // two apart.
    ScopedEnv(const char* name, const QByteArray& value) : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
        qputenv(name, value);
    }
    // Guards on the same variable may nest: locals go in reverse order, so the inner one puts back
    // the outer one's value first.
    ~ScopedEnv() {
        if (had_) qputenv(name_, old_);
        else qunsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
    // literals.
    const char* name_;
    QByteArray old_;
    bool had_;
};

// lstat looks at a link itself, not at its target. A path that cannot be read gives 0, which fails
// a comparison with 0700 or 0600.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Removes an environment variable for one scope.
class ScopedUnset {
public:
    explicit ScopedUnset(const char* name) : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
        qunsetenv(name);
    }
    // When the variable was absent at the start nothing is done, so a value set by other code
    // within the scope would stay.
    ~ScopedUnset() {
        if (had_) qputenv(name_, old_);
    }

private:
    const char* name_;
    QByteArray old_;
    bool had_;
};

// A home folder whose path is exactly `length` characters long.
class HomeOfLength {
public:
    // mkdtemp fills in the X's in place, so the base keeps its 13 characters. A length of 20 then
    // takes a slash and 20 - 13 - 1 = 6 times 'h', a length of 60 takes 46.
    explicit HomeOfLength(int length) {
        QByteArray base = "/tmp/khXXXXXX";
        if (::mkdtemp(base.data())) base_ = QString::fromLatin1(base);
        path_ = base_ + QLatin1Char('/') + QString(length - base_.size() - 1, QLatin1Char('h'));
        QDir().mkpath(path_ + QStringLiteral("/tmp"));
    }
    ~HomeOfLength() { QDir(base_).removeRecursively(); }
    const QString& path() const { return path_; }

private:
    QString base_;
    QString path_;
};

}  // namespace

TEST(InstanceFolder, TheRuntimeFolderOnlyWhenItIsPrivate) {
    QTemporaryDir runtime, temp, data;
    const std::string runtimePath = runtime.path().toStdString();
    ScopedEnv tmp("TMPDIR", temp.path().toLocal8Bit());
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    ScopedEnv xdgData("XDG_DATA_HOME", data.path().toLocal8Bit());
    // The name carries the effective user id, so users who share a temporary folder look for
    // different names.
    const std::string fallback = temp.path().toStdString() + "/kavro-temp-" + std::to_string(::geteuid());
    const std::string own = data.path().toStdString() + "/Kavro Haven/instance";

    ::chmod(runtimePath.c_str(), 0700);
    EXPECT_EQ(instanceFolder(), runtimePath);
    ::chmod(runtimePath.c_str(), 0755);  // others may look in: not for the lock
    EXPECT_EQ(instanceFolder(), fallback);
    // The test has not made this folder, so the call above both created it and gave it its private
    // mode.
    EXPECT_EQ(modeOf(fallback), 0700u);
    {
        // A relative path is not used for the lock; the fallback, which exists by now, is accepted
        // again.
        ScopedEnv relative("XDG_RUNTIME_DIR", "run/user");
        EXPECT_EQ(instanceFolder(), fallback);
    }

    // Someone made the fallback name first, open to others or as a link: the
    // user's own data folder then, which nobody else can create.
    ::rmdir(fallback.c_str());
    ::mkdir(fallback.c_str(), 0777);
    ::chmod(fallback.c_str(), 0777);
    // The chmod follows mkdir because the umask cuts mkdir's mode. The folder still belongs to
    // this user, so its open mode alone is enough to have it refused.
    EXPECT_EQ(instanceFolder(), own);
    EXPECT_EQ(modeOf(own), 0700u);
    ::rmdir(fallback.c_str());
    // Stops the test if the link cannot be made: the name would then be free, and instanceFolder
    // could simply create it.
    ASSERT_EQ(::symlink(runtimePath.c_str(), fallback.c_str()), 0);
    EXPECT_EQ(instanceFolder(), own);
    {
        ScopedEnv noData("XDG_DATA_HOME", "");
        ScopedEnv home("HOME", data.path().toLocal8Bit());
        // Without a usable XDG_DATA_HOME the data folder is derived from HOME.
        EXPECT_EQ(instanceFolder(), data.path().toStdString() + "/.local/share/Kavro Haven/instance");
    }
    {
        ScopedEnv noData("XDG_DATA_HOME", "");
        ScopedEnv home("HOME", "relative");
        EXPECT_EQ(instanceFolder(), std::string());
        // With no location left the empty result is passed on, rather than turned into a lock file
        // at the root of the file system.
        EXPECT_EQ(lockFilePath(instanceFolder(), kBundleId), std::string());
    }
}

TEST(InstanceLock, OneHolderAtATimeAndTheFileOutlivesIt) {
    QTemporaryDir folder;
    const std::string path = lockFilePath(folder.path().toStdString(), kBundleId);
    EXPECT_EQ(path, folder.path().toStdString() + "/com.sorlan.kavrohaven.uploader.lock");

    const int first = takeInstanceLock(path);
    ASSERT_GE(first, 0);
    EXPECT_EQ(modeOf(path), 0600u);
    // Close-on-exec keeps the descriptor out of programs the holder starts; an inherited copy
    // could keep the lock after the holder ends.
    EXPECT_TRUE(::fcntl(first, F_GETFD) & FD_CLOEXEC);
    // The second attempt comes from the same process and still fails. POSIX record locks belong to
    // the process and would let it through, so the lock has to hang on the open file.
    EXPECT_EQ(takeInstanceLock(path), -1);  // held: a second instance

    // The delegate tries for the lock while it is constructed, on the path made from the same
    // folder and id, so it meets the descriptor held above.
    AppDelegate duplicate(kBundleId, folder.path().toStdString());
    EXPECT_TRUE(duplicate.duplicateInstance);
    EXPECT_EQ(duplicate.instanceLockFile, -1);

    ::close(first);  // as when the first instance ends
    // The lock, not the file's existence, marks a running instance, so a file left behind does not
    // block the next start.
    EXPECT_TRUE(QFile::exists(QString::fromStdString(path)));
    AppDelegate next(kBundleId, folder.path().toStdString());
    EXPECT_FALSE(next.duplicateInstance);
    EXPECT_GE(next.instanceLockFile, 0);
    ::close(next.instanceLockFile);
}

TEST(InstanceLock, AFileThatCannotBeOpenedMakesADuplicate) {
    QTemporaryDir folder;
    const std::string path = lockFilePath(folder.path().toStdString(), kBundleId);
    ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0);  // never followed
    AppDelegate delegate(kBundleId, folder.path().toStdString());
    // A failure at the lock file counts as a lock held elsewhere, so the app does not start.
    // Having no folder at all is the opposite case: the next test expects a start without the
    // lock.
    EXPECT_TRUE(delegate.duplicateInstance);
    EXPECT_EQ(delegate.instanceLockFile, -1);
}

TEST(InstanceLock, WithoutAPrivateFolderTheAppStartsUnlockedAndSaysWhy) {
    // Static, so the lambda can reach it without a capture. It would keep its lines if the test
    // ran twice in one process, hence the clear.
    static QStringList lines;
    lines.clear();
    kavro::setDebugPrintSink([](const QString& line) { lines << line; });
    const AppDelegate delegate(kBundleId, std::string());
    kavro::setDebugPrintSink(nullptr);
    EXPECT_FALSE(delegate.duplicateInstance);
    EXPECT_EQ(delegate.instanceLockFile, -1);
    EXPECT_EQ(lines, QStringList{QStringLiteral("Kavro Haven: no private folder for the single-instance lock; starting without it")});
}

TEST(InstanceLock, AChildOfTheHolderDoesNotKeepTheLockAfterTheHolderIsKilled) {
    QTemporaryDir folder;
    const std::string path = lockFilePath(folder.path().toStdString(), kBundleId);
    QProcess holder;
    holder.start(QStringLiteral(KAVRO_BUILD_DIR "/host/kavro_host_lock_holder"), {QString::fromStdString(path)});
    // The helper prints only after it has the lock and its child has started, so the first output
    // proves both. If either step fails it exits without printing.
    ASSERT_TRUE(holder.waitForReadyRead(10000)) << holder.readAllStandardError().toStdString();
    const pid_t child = holder.readLine().trimmed().toInt();
    // toInt gives 0 for text that is no number, and kill with 0 would signal this test's whole
    // process group.
    ASSERT_GT(child, 0);
    EXPECT_EQ(takeInstanceLock(path), -1);

    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);  // the app is killed; its child runs on
    // SIGKILL leaves the holder no chance to clean up, so the lock can only go as the kernel
    // closes its descriptors.
    ASSERT_TRUE(holder.waitForFinished(15000));
    // Signal 0 delivers nothing and only checks that the process exists.
    ASSERT_EQ(::kill(child, 0), 0) << "the child should still run";
    // Each entry of this folder is a link to what one open descriptor refers to, so an inherited
    // lock file would show up by its path.
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(child));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        EXPECT_NE(QFile::symLinkTarget(fds.filePath(fd)).toStdString(), path) << "the child inherited the lock";
    // The child is still alive here, so success shows that the lock ended with the holder alone.
    const int taken = takeInstanceLock(path);
    EXPECT_GE(taken, 0);
    ::close(taken);
    ::kill(child, SIGKILL);
}

TEST(Activation, AFailedListenIsSaid) {
    static QStringList lines;
    lines.clear();
    kavro::setDebugPrintSink([](const QString& line) { lines << line; });
    QTemporaryDir folder;
    // Longer than a local socket's address can hold.
    const QString path = folder.path() + QLatin1Char('/') + QString(120, QLatin1Char('s'));
    // The file name alone, with 120 characters, exceeds the 108 bytes Linux gives a socket
    // address, so shortening the folder part cannot make it fit.
    const ActivationServer server(path);
    kavro::setDebugPrintSink(nullptr);
    EXPECT_FALSE(server.isListening());
    // Must stop the test on failure, because front() on an empty list is undefined.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.front().startsWith(QStringLiteral("Kavro Haven: a second launch will not reach this instance: ")));
}

TEST(Activation, PeersOfThisUserOnly) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Both ends were made by this process, so the peer's credentials are its own.
    EXPECT_TRUE(peerIsSameUser(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
    // A descriptor whose peer cannot be asked counts as another user's.
    EXPECT_FALSE(peerIsSameUser(-1));
}

// Wherever the lock goes, and however deep the home folder lies, a second
// launch reaches the running instance: the socket's address stays within a
// local socket's limit. Under the short homes every socket path fits an
// address; under the long ones none does (the runtime folder lies deeper
// there, as a session's own can), so both sides go through the short form.
TEST(Activation, ASecondLaunchReachesTheFirstInEveryLocationOfTheLock) {
    enum class Location { Runtime, Temp, Data };
    const std::string uid = std::to_string(::geteuid());
    for (const int length : {20, 60}) {
        for (const Location location : {Location::Runtime, Location::Temp, Location::Data}) {
            static const char* const kNames[] = {"runtime folder", "temporary folder", "data folder"};
            SCOPED_TRACE(testing::Message() << "home of " << length << " characters, lock in the "
                                            << kNames[static_cast<int>(location)]);
            // Declared before the guards that point into it, so the folder is removed only after
            // the environment is restored.
            const HomeOfLength home(length);
            ASSERT_EQ(home.path().size(), length);
            const std::string temp = home.path().toStdString() + "/tmp";
            std::string expected;
            if (location == Location::Runtime) {
                expected = home.path().toStdString() + "/run";
                // In the long case the folder has 60 + 4 + 21 = 85 characters before the socket's
                // own name is added; in the short case it has 24.
                if (length > 20) expected += "/user-session-runtime";
                ASSERT_TRUE(QDir().mkpath(QString::fromStdString(expected)));
                // mkpath follows the umask, and the runtime folder is only taken when it is
                // private.
                ASSERT_EQ(::chmod(expected.c_str(), 0700), 0);
            } else if (location == Location::Temp) {
                // Not created here: the host's code has to make it.
                expected = temp + "/kavro-temp-" + uid;
            } else {
                // Another user made the temporary folder's name first.
                const std::string taken = temp + "/kavro-temp-" + uid;
                ASSERT_EQ(::mkdir(taken.c_str(), 0777), 0);
                ASSERT_EQ(::chmod(taken.c_str(), 0777), 0);
                expected = home.path().toStdString() + "/.local/share/Kavro Haven/instance";
            }
            ScopedEnv homeVar("HOME", home.path().toLocal8Bit());
            ScopedEnv tmpVar("TMPDIR", QByteArray::fromStdString(temp));
            ScopedUnset dataVar("XDG_DATA_HOME");
            // Optionals let one of two guards be chosen and still live to the end of the round; a
            // guard declared inside the if would restore the variable at once.
            std::optional<ScopedEnv> runtimeVar;
            std::optional<ScopedUnset> noRuntime;
            if (location == Location::Runtime) runtimeVar.emplace("XDG_RUNTIME_DIR", QByteArray::fromStdString(expected));
            else noRuntime.emplace("XDG_RUNTIME_DIR");

            // The first instance, as the host's entry makes it.
            static QStringList lines;
            lines.clear();
            kavro::setDebugPrintSink([](const QString& line) { lines << line; });
            AppDelegate first(kBundleId);
            ASSERT_FALSE(first.duplicateInstance);
            EXPECT_EQ(lockFilePath(instanceFolder(), kBundleId), expected + "/" + kBundleId + ".lock");
            const QString socketPath = QString::fromStdString(first.handoffSocketPath());
            // The limit counts encoded bytes, not characters, so the path is encoded before it is
            // measured.
            const bool fits = QFile::encodeName(socketPath).size() <= LocalSocketAddress::kMaxPathBytes;
            EXPECT_EQ(fits, length == 20) << socketPath.toStdString();
            // A path that is too long is reached through an open descriptor, whose /proc name
            // stays short however deep the folder lies.
            EXPECT_EQ(LocalSocketAddress(socketPath).name().startsWith(QStringLiteral("/proc/self/fd/")), !fits);
            // On the heap so that it can be ended before the lock is released at the end of the
            // round.
            auto server = std::make_unique<ActivationServer>(QString::fromStdString(first.handoffSocketPath()));
            kavro::setDebugPrintSink(nullptr);
            EXPECT_TRUE(server->isListening());
            EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
            // The socket has to appear at its real path even when it was bound through the short
            // form, whose descriptor number means nothing in another process.
            EXPECT_TRUE(QFileInfo(QString::fromStdString(first.handoffSocketPath())).exists());
            // Set up before the second launch, or an early request would go uncounted.
            QSignalSpy requests(server.get(), &ActivationServer::activationRequested);

            // The second launch: the real host with the same environment.
            QProcess second;
            // Read at this point, so it includes the values the guards have set.
            second.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
            second.start(QStringLiteral(KAVRO_BUILD_DIR "/Kavro Haven/Contents/Linux/kavro-haven"), {});
            ASSERT_TRUE(second.waitForFinished(15000));
            EXPECT_EQ(second.exitCode(), 0);
            const QString errors = QString::fromLocal8Bit(second.readAllStandardError());
            EXPECT_FALSE(errors.contains(QStringLiteral("did not answer"))) << errors.toStdString();
            // waitForFinished runs no event loop for the server, so the request may still be
            // queued. The count is looked at first because wait() only notices signals that arrive
            // after it is called.
            EXPECT_TRUE(requests.size() == 1 || requests.wait(10000)) << "the first instance was not asked to come forward";
            // The socket goes while the lock is still held; both are given up before the next
            // round.
            server.reset();
            ::close(first.instanceLockFile);
        }
    }
}
