// The single-instance lock: where it lives, who may hold it, and that no
// child of the holder keeps it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/activation.h"
#include "host/app_delegate.h"
#include "host/instance_lock.h"

using namespace kavro::host;

namespace {

const std::string kBundle = "com.sorlan.kavrohaven.uploader";

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value) : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
        qputenv(name, value);
    }
    ~ScopedEnv() {
        if (had_) qputenv(name_, old_);
        else qunsetenv(name_);
    }

private:
    const char* name_;
    QByteArray old_;
    bool had_;
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST(InstanceFolder, TheRuntimeFolderOnlyWhenItIsPrivate) {
    QTemporaryDir runtime, temp;
    const std::string runtimePath = runtime.path().toStdString();
    ScopedEnv tmp("TMPDIR", temp.path().toLocal8Bit());
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    const std::string fallback = temp.path().toStdString() + "/kavro-temp-" + std::to_string(::geteuid());

    ::chmod(runtimePath.c_str(), 0700);
    EXPECT_EQ(instanceFolder(), runtimePath);
    ::chmod(runtimePath.c_str(), 0755);  // others may look in: not for the lock
    EXPECT_EQ(instanceFolder(), fallback);
    EXPECT_EQ(modeOf(fallback), 0700u);
    {
        ScopedEnv relative("XDG_RUNTIME_DIR", "run/user");
        EXPECT_EQ(instanceFolder(), fallback);
    }

    // Someone made the fallback name first, open to others or as a link.
    ::rmdir(fallback.c_str());
    ::mkdir(fallback.c_str(), 0777);
    ::chmod(fallback.c_str(), 0777);
    EXPECT_EQ(instanceFolder(), std::string());
    ::rmdir(fallback.c_str());
    ASSERT_EQ(::symlink(runtimePath.c_str(), fallback.c_str()), 0);
    EXPECT_EQ(instanceFolder(), std::string());
    EXPECT_EQ(lockFilePath(instanceFolder(), kBundle), std::string());
}

TEST(InstanceLock, OneHolderAtATimeAndTheFileOutlivesIt) {
    QTemporaryDir folder;
    const std::string path = lockFilePath(folder.path().toStdString(), kBundle);
    EXPECT_EQ(path, folder.path().toStdString() + "/com.sorlan.kavrohaven.uploader.lock");

    const int first = takeInstanceLock(path);
    ASSERT_GE(first, 0);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_TRUE(::fcntl(first, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(takeInstanceLock(path), -1);  // held: a second instance

    AppDelegate duplicate(kBundle, folder.path().toStdString());
    EXPECT_TRUE(duplicate.duplicateInstance);
    EXPECT_EQ(duplicate.instanceLockFile, -1);

    ::close(first);  // as when the first instance ends
    EXPECT_TRUE(QFile::exists(QString::fromStdString(path)));
    AppDelegate next(kBundle, folder.path().toStdString());
    EXPECT_FALSE(next.duplicateInstance);
    EXPECT_GE(next.instanceLockFile, 0);
    ::close(next.instanceLockFile);
}

TEST(InstanceLock, AFileThatCannotBeOpenedMakesADuplicate) {
    QTemporaryDir folder;
    const std::string path = lockFilePath(folder.path().toStdString(), kBundle);
    ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0);  // never followed
    AppDelegate delegate(kBundle, folder.path().toStdString());
    EXPECT_TRUE(delegate.duplicateInstance);
    EXPECT_EQ(delegate.instanceLockFile, -1);
    EXPECT_TRUE(AppDelegate(kBundle, std::string()).duplicateInstance);  // no private folder at all
}

TEST(InstanceLock, AChildOfTheHolderDoesNotKeepTheLockAfterTheHolderIsKilled) {
    QTemporaryDir folder;
    const std::string path = lockFilePath(folder.path().toStdString(), kBundle);
    QProcess holder;
    holder.start(QStringLiteral(KAVRO_BUILD_DIR "/host/kavro_host_lock_holder"), {QString::fromStdString(path)});
    ASSERT_TRUE(holder.waitForReadyRead(10000)) << holder.readAllStandardError().toStdString();
    const pid_t child = holder.readLine().trimmed().toInt();
    ASSERT_GT(child, 0);
    EXPECT_EQ(takeInstanceLock(path), -1);

    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);  // the app is killed; its child runs on
    ASSERT_TRUE(holder.waitForFinished(5000));
    ASSERT_EQ(::kill(child, 0), 0) << "the child should still run";
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(child));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        EXPECT_NE(QFile::symLinkTarget(fds.filePath(fd)).toStdString(), path) << "the child inherited the lock";
    const int taken = takeInstanceLock(path);
    EXPECT_GE(taken, 0);
    ::close(taken);
    ::kill(child, SIGKILL);
}

TEST(Activation, PeersOfThisUserOnly) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(peerIsSameUser(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_FALSE(peerIsSameUser(-1));
}
