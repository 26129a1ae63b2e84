// A hostile program in a decoder's place, run through the real helper and
// launcher, tries to reach outside its sandbox; every attempt must be refused
// and leave no trace outside. Each case runs as root and as an ordinary user
// (as root only where the tests themselves run as root), and under both the
// built launcher and one without Landlock's signal scoping, where the
// system-call filter alone must hold the line as on kernels before ABI 6.
#include "media_sandbox/tests/sandbox_test_support.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace kavro::sandbox::test {
namespace {

struct Setting {
    Identity as;
    std::string launcherName;
    fs::path launcher;
};

void PrintTo(const Setting& s, std::ostream* os) {
    *os << s.as.name << "_" << s.launcherName;
}

std::vector<Setting> settings() {
    std::vector<Setting> all;
    for (const Identity& as : testIdentities()) {
        all.push_back({as, "scoped", buildLauncher()});
        all.push_back({as, "filter_only", KAVRO_UNSCOPED_LAUNCHER});
    }
    return all;
}

std::string interpreter() {
    return fs::canonical(
#if defined(__aarch64__)
               "/lib/ld-linux-aarch64.so.1"
#else
               "/lib64/ld-linux-x86-64.so.2"
#endif
               )
        .string();
}

// A process of the same user outside the sandbox, leading its own group.
class Victim {
public:
    explicit Victim(const Identity& as) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            becomeIdentity(as);
            ::close(ready[1]);
            for (;;) {
                ::pause();
            }
        }
        ::setpgid(_pid, _pid);
        ::close(ready[1]);
        char byte;
        (void)!::read(ready[0], &byte, 1);  // closed once the victim has its identity
        ::close(ready[0]);
    }
    Victim(const Victim&) = delete;
    Victim& operator=(const Victim&) = delete;
    ~Victim() {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    pid_t pid() const { return _pid; }
    std::string id() const { return std::to_string(_pid); }
    bool alive() const {
        int status = 0;
        return ::waitpid(_pid, &status, WNOHANG) == 0;
    }

private:
    pid_t _pid;
};

class Confinement : public ::testing::TestWithParam<Setting> {
protected:
    const Identity& as() const { return GetParam().as; }

    // One helper run with the hostile program as the decoder.
    ProcessResult attack(const std::vector<std::string>& arguments, const std::vector<std::string>& inputs = {}) {
        ws = dir.workspace(std::to_string(++_runs));
        std::vector<std::string> options = {"--workspace", ws.string(), "--tool", app.decoder().string(),
                                            "--timeout-ms", "20000"};
        for (const std::string& input : inputs) {
            options.insert(options.end(), {"--input", input});
        }
        handTo(dir.path(), as());
        const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        return app.run(options, arguments, &env, &as());
    }

    // Every attempt refused, and the decoder's own status came through: the
    // supervisor survived to report it.
    static void expectAllRefused(const ProcessResult& result) {
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.out.find("ALLOWED"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("refused"), std::string::npos) << result.out;
    }

    TempDir dir;
    TestApp app{dir, KAVRO_HOSTILE_DECODER, GetParam().launcher};
    fs::path ws;

private:
    int _runs = 0;
};

TEST_P(Confinement, FileMetadataCannotChange) {
    // A key in a private folder, as ~/.ssh holds them, and the decoder's own input.
    const fs::path home = dir / "home";
    fs::create_directory(home);
    const fs::path key = home / "id_key";
    writeText(key, "key");
    writeText(dir / "photo.jpg", "jpeg");
    handTo(dir.path(), as());
    ::chmod(home.c_str(), 0700);
    ::chmod(key.c_str(), 0600);
    ASSERT_EQ(::setxattr(key.c_str(), "user.kavro", "kept", 4, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(key.c_str(), &before), 0);

    const fs::path photo = dir / "photo.jpg";
    expectAllRefused(attack({"metadata", key.string(), photo.string()}, {photo.string()}));

    struct stat after {};
    ASSERT_EQ(::stat(key.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    char value[16] = {};
    EXPECT_EQ(::getxattr(key.c_str(), "user.kavro", value, sizeof value), 4);
    EXPECT_EQ(::getxattr(key.c_str(), "user.evil", value, sizeof value), -1);
    EXPECT_EQ(fs::status(ws / "input" / "media-0.jpg").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_P(Confinement, ResourceLimitsOfOthersAndTheSupervisorStay) {
    Victim victim(as());
    expectAllRefused(attack({"limits", victim.id()}));
    // Read from /proc: this machine's root may lack the capability prlimit needs for another user.
    const std::string limits = readText("/proc/" + victim.id() + "/limits");
    const auto cpu = limits.find("Max cpu time");
    ASSERT_NE(cpu, std::string::npos) << limits;
    std::istringstream row(limits.substr(cpu + std::strlen("Max cpu time")));
    std::string soft;
    std::string hard;
    row >> soft >> hard;
    EXPECT_EQ(soft, "unlimited");
    EXPECT_EQ(hard, "unlimited");
}

TEST_P(Confinement, SystemVIpcAndMemfdAreRefused) {
    const int segment = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(segment, 0);
    shmid_ds info{};
    ASSERT_EQ(::shmctl(segment, IPC_STAT, &info), 0);
    info.shm_perm.uid = as().uid;
    info.shm_perm.gid = as().gid;
    ASSERT_EQ(::shmctl(segment, IPC_SET, &info), 0);
    expectAllRefused(attack({"ipc", std::to_string(segment)}));
    ASSERT_EQ(::shmctl(segment, IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_nattch, 0u);
    ::shmctl(segment, IPC_RMID, nullptr);
}

TEST_P(Confinement, SignalsStayInsideTheDecodersGroup) {
    Victim victim(as());
    // kChildPid becomes the helper's own id, which is also its group's.
    expectAllRefused(attack({"signals", victim.id(), kChildPid}));
    EXPECT_TRUE(victim.alive());
}

TEST_P(Confinement, NoTracingNamespacesOrOtherProcesses) {
    Victim victim(as());
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(victim.pid(), sizeof before, &before), 0);
    expectAllRefused(attack({"tracing", victim.id()}));
    EXPECT_TRUE(victim.alive());
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(victim.pid())), 0);
    EXPECT_EQ(errno, 0);
    cpu_set_t after;
    ASSERT_EQ(::sched_getaffinity(victim.pid(), sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST_P(Confinement, DiskSpaceStaysInNamedOutputFiles) {
    expectAllRefused(attack({"disk"}));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(ws / "output")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"held.jpg"});
}

TEST_P(Confinement, NothingElseCanBeStarted) {
    // A start that got through would run the hostile program's "breach" mode (status 3).
    expectAllRefused(attack({"exec", interpreter()}));
}

TEST_P(Confinement, TooManyThreadsStopTheDecoder) {
    const ProcessResult few = attack({"threads", "64"});
    EXPECT_EQ(few.status, 0) << few.out << few.err;
    const ProcessResult many = attack({"threads", "300", "stay"});
    EXPECT_EQ(many.status, 128) << many.out << many.err;
}

TEST_P(Confinement, DecoderDiesWithItsSupervisor) {
    ws = dir.workspace("wait");
    handTo(dir.path(), as());
    // Orphans come back to this process, so the decoder's end can be read.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {app.helper().string(), "--workspace", ws.string(), "--tool",
                                     app.decoder().string(), "--", "wait"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::dup2(out[1], 1);
        becomeIdentity(as());
        ::execv(argv[0], argv.data());
        ::_exit(121);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    while (!text.ends_with("\n")) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int decoder = 0;
    int supervisor = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "decoder=%d supervisor=%d", &decoder, &supervisor), 2) << text;

    // The helper leads its own session and group: nothing the decoder reaches names this process's.
    EXPECT_EQ(::getsid(helper), helper);
    EXPECT_EQ(::getpgid(helper), helper);
    EXPECT_EQ(::getpgid(decoder), decoder);

    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGKILL);
    // By now the supervisor is reaped and its decoder handed to this process.
    pid_t reaped = 0;
    for (int i = 0; i < 500 && reaped == 0; ++i) {
        reaped = ::waitpid(decoder, &status, WNOHANG);
        if (reaped == 0) {
            ::usleep(10000);
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (reaped == 0) {
        ::kill(decoder, SIGKILL);
        ::waitpid(decoder, nullptr, 0);
    }
    ASSERT_EQ(reaped, decoder) << "the decoder outlived its supervisor";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Users, Confinement, ::testing::ValuesIn(settings()),
                         [](const ::testing::TestParamInfo<Setting>& info) {
                             return info.param.as.name + "_" + info.param.launcherName;
                         });

}  // namespace
}  // namespace kavro::sandbox::test
