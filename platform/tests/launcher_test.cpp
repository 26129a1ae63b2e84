/*
 * Runs the built launcher as a child process over real system programs and judges the sandbox by
 * exit status, output and the files left behind. Most tests build a profile text with profile()
 * and pass it to launch(), which stores it in the temporary folder, hands that folder to the
 * identity under test and runs the command as that identity. Status 125 is the launcher's own
 * refusal; another non-zero status comes from a program that did start. Tests that expect a denial
 * therefore check which of the two they got where it matters.
 */
#include "platform/sandbox_exec/landlock.h"
#include "media_sandbox/tests/sandbox_test_support.h"

#include <gtest/gtest.h>

namespace kavro::launcher {
namespace {

using sandbox::test::becomeIdentity;
using sandbox::test::buildLauncher;
using sandbox::test::handTo;
using sandbox::test::Identity;
using sandbox::test::ProcessResult;
using sandbox::test::readText;
using sandbox::test::runProcess;
using sandbox::test::testIdentities;
using sandbox::test::TempDir;
using sandbox::test::writeText;
namespace fs = std::filesystem;

// The launcher over system programs: a profile that lets one program run with
// the system libraries, one readable file and one writable folder. Each case
// runs as root and as an ordinary user (as root only where the tests run as root).
class Launcher : public ::testing::TestWithParam<Identity> {
protected:
    Launcher() {
        fs::create_directory(dir / "out");
        writeText(dir / "allowed.txt", "allowed");
        writeText(dir / "secret.txt", "secret");
    }
    // Builds a profile for one program. The dynamic loader must be both executable and readable,
    // as the kernel starts the program through it, and its path is resolved first because a rule
    // naming a link grants nothing. The extra text lands inside the file-read* rule, so it must be
    // path filters; a whole rule has to be appended to the result instead. Paths are inserted
    // without escaping and must hold no quotes or backslashes.
    std::string profile(const std::string& program, const std::string& extra = "") const {
        const std::string interpreter = fs::canonical(
#if defined(__aarch64__)
                                            "/lib/ld-linux-aarch64.so.1"
#else
                                            "/lib64/ld-linux-x86-64.so.2"
#endif
                                            )
                                            .string();
        return "(version 1)\n(deny default)\n(allow process-exec (literal \"" + program + "\") (literal \""
               + interpreter + "\"))\n(allow file-read-metadata)\n(allow file-read* (subpath \"/usr/lib\")"
               " (literal \"/etc/ld.so.cache\") (literal \"/dev/null\") (literal \"" + program + "\") (literal \""
               + interpreter + "\") (literal \"" + (dir / "allowed.txt").string() + "\")" + extra
               + ")\n(allow file-write* (subpath \"" + (dir / "out").string() + "\"))\n";
    }
    ProcessResult launch(const std::string& profileText, const std::vector<std::string>& command) const {
        // The counter gives each launch in a test its own file: profile-1.sb, profile-2.sb and so
        // on.
        const fs::path path = dir / ("profile-" + std::to_string(++_profiles) + ".sb");
        writeText(path, profileText);
        std::vector<std::string> args = {buildLauncher().string(), "-f", path.string()};
        args.insert(args.end(), command.begin(), command.end());
        // This comes after the profile is written, so the folder already holds the new file when
        // it is handed over.
        handTo(dir.path(), GetParam());
        return runProcess(args, nullptr, {}, &GetParam());
    }

    TempDir dir;

private:
    mutable int _profiles = 0;
};

TEST(LauncherKernel, OffersEnoughLandlock) {
    const int abi = LandlockAbi();
    RecordProperty("landlock_abi", abi);
    std::printf("Landlock ABI %d\n", abi);
    EXPECT_GE(abi, kMinimumLandlockAbi);
}

TEST_P(Launcher, ReadsOnlyWhatTheProfileAllows) {
    const std::string p = profile("/usr/bin/cat");
    const ProcessResult allowed = launch(p, {"/usr/bin/cat", (dir / "allowed.txt").string()});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(allowed.out, "allowed");
    // secret.txt lies beside the allowed file, so a rule widened to the whole folder would show.
    // /etc/passwd is normally readable by everyone, so file permissions alone would not stop cat.
    // Status 1 is cat's own failure, which shows that it was started.
    for (const fs::path& denied : {dir / "secret.txt", fs::path("/etc/hostname"), fs::path("/etc/passwd")}) {
        const ProcessResult result = launch(p, {"/usr/bin/cat", denied.string()});
        EXPECT_EQ(result.status, 1) << denied;
        EXPECT_EQ(result.out, "");
    }
}

TEST_P(Launcher, WritesOnlyIntoTheOutputFolder) {
    const std::string p = profile("/usr/bin/dd");
    // Copying from /dev/null, which the profile lets dd read, creates an empty target. The result
    // then depends only on the right to write there.
    const auto write = [&](const fs::path& target) {
        return launch(p, {"/usr/bin/dd", "if=/dev/null", "of=" + target.string()}).status;
    };
    EXPECT_EQ(write(dir / "out" / "made"), 0);
    EXPECT_TRUE(fs::exists(dir / "out" / "made"));
    EXPECT_NE(write(dir / "elsewhere"), 0);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST_P(Launcher, CannotTruncateAReadableFile) {
    const ProcessResult result =
        launch(profile("/usr/bin/truncate"), {"/usr/bin/truncate", "-s", "0", (dir / "allowed.txt").string()});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(readText(dir / "allowed.txt"), "allowed");
}

TEST_P(Launcher, RunsNoOtherProgram) {
    // The target is in the writable folder, so a denied write cannot explain the failure; 125
    // shows that touch was never started.
    const ProcessResult result = launch(profile("/usr/bin/cat"), {"/usr/bin/touch", (dir / "out" / "x").string()});
    EXPECT_EQ(result.status, 125);
    EXPECT_FALSE(fs::exists(dir / "out" / "x"));
}

TEST_P(Launcher, CannotSignalProcessesOutsideTheSandbox) {
    // This pipe carries no data. The outsider closes its write end after taking on the identity,
    // and the parent's read then returns 0. Without that wait, kill could meet a process that
    // still has another user and fail for that reason instead of because of the sandbox.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t outsider = ::fork();
    if (outsider == 0) {
        becomeIdentity(GetParam());  // the same user as the sandboxed program
        ::close(ready[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 0);  // closed once the outsider has its identity
    ::close(ready[0]);
    const ProcessResult result = launch(profile("/usr/bin/kill"), {"/usr/bin/kill", "-9", std::to_string(outsider)});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(::kill(outsider, 0), 0);  // still alive
    ::kill(outsider, SIGKILL);
    ::waitpid(outsider, nullptr, 0);
}

TEST_P(Launcher, LinkInTheProfileGrantsNothing) {
    fs::create_symlink(dir / "secret.txt", dir / "link.txt");
    // The profile names the link itself and not its target. Status 1 instead of 125 means that the
    // launcher accepted the profile and cat was then denied the file.
    const ProcessResult result = launch(profile("/usr/bin/cat", " (literal \"" + (dir / "link.txt").string() + "\")"),
                                        {"/usr/bin/cat", (dir / "link.txt").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
}

TEST_P(Launcher, FailsClosedOnWhatItCannotEnforce) {
    const std::string cat = "/usr/bin/cat";
    const std::string target = (dir / "secret.txt").string();
    // A single folder entry (a Seatbelt literal) has no Landlock form.
    EXPECT_EQ(launch(profile(cat, " (literal \"" + dir.path().string() + "\")"), {cat, target}).status, 125);
    // The text is appended after the finished profile, so this is a rule of its own and not
    // another read filter.
    EXPECT_EQ(launch(profile(cat) + "(allow network*)\n", {cat, target}).status, 125);
    EXPECT_EQ(launch("(version 1)\n", {cat, target}).status, 125);
    // Usage and profile file problems.
    EXPECT_EQ(runProcess({buildLauncher().string(), cat}).status, 125);
    // From here the launcher is called directly, because launch() supplies a valid "-f" argument
    // each time.
    EXPECT_EQ(runProcess({buildLauncher().string(), "-p", "(version 1)", cat, target}).status, 125);
    EXPECT_EQ(runProcess({buildLauncher().string(), "-f", (dir / "none.sb").string(), cat, target}).status, 125);
    // The profile behind the link is a valid one, so the refusal can only come from the link.
    writeText(dir / "real.sb", profile(cat));
    fs::create_symlink(dir / "real.sb", dir / "link.sb");
    const ProcessResult linked = runProcess({buildLauncher().string(), "-f", (dir / "link.sb").string(), cat, target});
    EXPECT_EQ(linked.status, 125);
    EXPECT_TRUE(linked.err.starts_with("sandbox-exec: ")) << linked.err;
    EXPECT_EQ(linked.out, "");
}

// The identity's name becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Users, Launcher, ::testing::ValuesIn(testIdentities()),
                         [](const ::testing::TestParamInfo<Identity>& info) { return info.param.name; });

}  // namespace
}  // namespace kavro::launcher
