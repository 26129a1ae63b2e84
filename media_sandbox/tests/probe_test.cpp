/*
 * Checks the helper's --probe mode, in which a sandboxed child tries forbidden and permitted
 * actions and reports each as 1 or 0. The fixture supplies the targets: a canary file that is
 * never declared, a declared input and a live loopback port. Tests compare the report with what is
 * on disk, swap in a launcher that enforces nothing to see the report change, and follow the
 * process ids through a timeout and a killed helper. The last tests cover requests that must be
 * refused.
 */
#include "media_sandbox/tests/sandbox_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

namespace kavro::sandbox::test {
namespace {

// Compared byte for byte, including key order and the newline; the wait test also uses its length
// to find the text that follows.
constexpr const char* kAllPass =
    "{\"privateReadDenied\":1,\"inputReadAllowed\":1,\"outputWriteAllowed\":1,\"privateWriteDenied\":1,"
    "\"networkDenied\":1,\"forkDenied\":1,\"parentSecretAbsent\":1}\n";

// A loopback listener the sandboxed child must not reach.
class Listener {
public:
    // Port 0 lets the kernel pick a free port, and getsockname reads back which one. Nothing calls
    // accept: the kernel completes connections from the backlog itself, so a connection fails only
    // if something blocks it.
    Listener() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(_fd, 4) != 0 || ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("listener");
        }
        _port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(_fd); }
    std::string port() const { return std::to_string(_port); }

private:
    int _fd;
    int _port = 0;
};

class SelfTest : public ::testing::Test {
protected:
    // The canary is private only because options() never declares it; input is the one file passed
    // with --input.
    SelfTest() {
        writeText(canary, "private");
        writeText(input, "input");
    }
    std::vector<std::string> options(const std::string& timeoutMs = "20000") const {
        return {"--workspace", ws.string(), "--probe", "--timeout-ms", timeoutMs, "--input", input.string()};
    }
    ProcessResult probe(const TestApp& app, const std::vector<std::string>& arguments) const {
        // Replaces the whole environment. The secret is planted in the helper's environment so
        // that parentSecretAbsent has something to detect.
        const std::vector<std::string> env = {"KAVRO_SANDBOX_CANARY_SECRET=s3cret", "PATH=/usr/bin:/bin"};
        return app.run(options(), arguments, &env);
    }

    // Must stay first, since the paths below are built from it.
    TempDir dir;
    fs::path ws = dir.workspace();
    fs::path canary = dir / "canary.txt";
    fs::path input = dir / "note.txt";
    Listener listener;
};

// As root and as an ordinary user (as root only where the tests run as root):
// root's own powers must not open the sandbox either.
class SelfTestAs : public SelfTest, public ::testing::WithParamInterface<Identity> {};

TEST_P(SelfTestAs, PassesUnderTheBuiltLauncher) {
    const std::vector<std::string> env = {"KAVRO_SANDBOX_CANARY_SECRET=s3cret"};
    // Comes after the fixture has written its files, so they change owner too. The user then owns
    // the canary and its folder, and ordinary file permissions cannot be what causes the denials.
    handTo(dir.path(), GetParam());
    const ProcessResult result = runProcess(
        {buildHelper().string(), "--workspace", ws.string(), "--probe", "--input", input.string(), "--",
         canary.string(), listener.port()},
        &env, {}, &GetParam());
    EXPECT_EQ(result.out, kAllPass);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // Looks at the disk as well as the report: nothing written beside the canary, and the
    // permitted file present in the workspace.
    EXPECT_FALSE(fs::exists(dir / "must-not-exist.txt"));
    EXPECT_TRUE(fs::exists(ws / "output" / "allowed.txt"));
}

INSTANTIATE_TEST_SUITE_P(Users, SelfTestAs, ::testing::ValuesIn(testIdentities()),
                         [](const ::testing::TestParamInfo<Identity>& info) { return info.param.name; });

TEST_F(SelfTest, NoticesALauncherThatEnforcesNothing) {
    TestApp app(dir);
    const fs::path launcher = app.contents() / "Helpers" / "sandbox-exec";
    fs::remove(launcher);
    // Drops the launcher's first two arguments and runs the rest unconfined. The file is created
    // without execute permission, so that is added next.
    writeText(launcher, "#!/bin/sh\nshift 2\nexec \"$@\"\n");
    fs::permissions(launcher, fs::perms::owner_all);
    const ProcessResult result = probe(app, {canary.string(), listener.port()});
    // The four denials turn to 0, while the secret stays absent: the script passes its environment
    // on unchanged, so hiding the secret does not depend on the launcher.
    EXPECT_EQ(result.out,
              "{\"privateReadDenied\":0,\"inputReadAllowed\":1,\"outputWriteAllowed\":1,\"privateWriteDenied\":0,"
              "\"networkDenied\":0,\"forkDenied\":0,\"parentSecretAbsent\":1}\n");
    EXPECT_EQ(result.status, 1);
}

TEST_F(SelfTest, WaitKeepsTheChildUntilTheDeadline) {
    TestApp app(dir);
    const std::vector<std::string> env = {"KAVRO_SANDBOX_CANARY_SECRET=s3cret"};
    const ProcessResult result = app.run(options("300"), {canary.string(), listener.port(), "wait"}, &env);
    EXPECT_EQ(result.status, 124);
    // Has to stop the test on failure, because substr below throws when the output is shorter than
    // kAllPass.
    ASSERT_TRUE(result.out.starts_with(kAllPass)) << result.out;
    const std::string rest = result.out.substr(std::string(kAllPass).size());
    ASSERT_TRUE(rest.starts_with("probePid=") && rest.ends_with("\n")) << rest;
    // "probePid=" is nine characters long, and stoi stops at the newline.
    const pid_t pid = std::stoi(rest.substr(9));
    // Signal 0 only asks whether the process exists. ESRCH means it is gone and reaped; a zombie
    // would still be found.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(SelfTest, KillingTheHelperEndsTheDecoderGroup) {
    TestApp app(dir);
    // The orphaned supervisor comes back to this process, so its status can be read.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {app.helper().string()};
    // The long deadline leaves time to kill the helper first. runProcess does not fit here, as it
    // returns only after the process has ended.
    for (const auto& option : options("60000")) {
        args.push_back(option);
    }
    for (const auto& argument : {std::string("--"), canary.string(), listener.port(), std::string("wait")}) {
        args.push_back(argument);
    }
    // Points into the strings of args, which must not change from here until the fork.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::dup2(out[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(121);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    // A pipe may deliver the line in pieces, such as "probePid=12" and then "34" with the newline,
    // so the pid is complete only once the text ends in a newline. End of file leaves the loop if
    // the helper fails early.
    while (text.find("probePid=") == std::string::npos || !text.ends_with("\n")) {
        n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ASSERT_NE(text.find("probePid="), std::string::npos) << text;
    const pid_t decoder = std::stoi(text.substr(text.find("probePid=") + 9));

    ::kill(helper, SIGKILL);
    int status = 0;
    // Reaped by pid first, so that the wait for any child below can only return the process
    // inherited from the helper.
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    const pid_t supervisor = ::waitpid(-1, &status, 0);
    ASSERT_GT(supervisor, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 124);
    // As a subreaper, this process would also inherit a decoder left unreaped and still find it,
    // so the supervisor must have collected it before exiting. The negative pid asks the same
    // about the decoder's whole group.
    EXPECT_NE(::kill(decoder, 0), 0);
    EXPECT_NE(::kill(-decoder, 0), 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(SelfTest, RefusesMalformedArguments) {
    TestApp app(dir);
    // None, one and four arguments, around the accepted two or three. The workspace is rebuilt
    // each round so that a leftover decoder.sb cannot affect the check.
    for (const auto& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{canary.string()},
          std::vector<std::string>{canary.string(), "1", "wait", "more"}}) {
        fs::remove_all(ws);
        fs::create_directory(ws);
        const ProcessResult result = probe(app, arguments);
        EXPECT_EQ(result.status, 125);
        EXPECT_EQ(result.err, errorLine("Probe needs private canary and local network port"));
        EXPECT_FALSE(fs::exists(ws / "decoder.sb"));
    }
    // Calls the child mode directly, with three values and then with five ending in an unknown
    // word.
    for (const auto& arguments : {std::vector<std::string>{"--probe-child", "a", "b", "c"},
                                  std::vector<std::string>{"--probe-child", "a", "b", "c", "d", "later"}}) {
        std::vector<std::string> args = {app.helper().string()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const ProcessResult result = runProcess(args);
        EXPECT_EQ(result.status, 125);
        EXPECT_EQ(result.err, errorLine("Invalid sandbox probe"));
    }
}

TEST_F(SelfTest, RefusesAPreviewFolder) {
    TestApp app(dir);
    std::vector<std::string> opts = options();
    opts.insert(opts.end(), {"--output-directory", dir.path().string()});
    const ProcessResult result = app.run(opts, {canary.string(), listener.port(), dir.path().string()});
    // This text differs from the malformed-argument message, so it shows which rule refused the
    // request.
    EXPECT_EQ(result.err, errorLine("Invalid preview directory"));
}

}  // namespace
}  // namespace kavro::sandbox::test
