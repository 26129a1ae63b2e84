#include "media_sandbox/guard.h"
#include "media_sandbox/tests/sandbox_test_support.h"

#include <functional>
#include <linux/falloc.h>

#include <gtest/gtest.h>

namespace kavro::sandbox::test {
namespace {

class Supervisor : public ::testing::Test {
protected:
    // The stand-in decoder with one declared result, "out.jpg" in the test folder.
    ProcessResult run(const std::vector<std::string>& arguments, const std::string& timeoutMs = "20000",
                      const std::vector<std::string>* env = nullptr) const {
        // The helper refuses an --output path that is not also among the decoder's arguments, so
        // with() adds it for each mode. Without it these runs would end with 125 before a limit
        // could act.
        return app.run({"--workspace", ws.string(), "--tool", app.decoder().string(), "--timeout-ms", timeoutMs,
                        "--output", result.string()},
                       with(arguments), env);
    }
    std::vector<std::string> with(std::vector<std::string> arguments) const {
        arguments.push_back(result.string());  // declared, whatever the mode does with it
        return arguments;
    }

    // Order matters: app and both paths are built from dir, so dir must be declared first, which
    // also makes it the last to be destroyed.
    TempDir dir;
    TestApp app{dir};
    fs::path ws = dir.workspace();
    fs::path result = dir / "out.jpg";
};

struct Violation {
    const char* name;
    std::vector<std::string> arguments;
    int status;
};

void PrintTo(const Violation& v, std::ostream* os) {
    *os << v.name;
}

class SupervisorStatus : public Supervisor, public ::testing::WithParamInterface<Violation> {};

TEST_P(SupervisorStatus, EndsWithItsStatusAndCopiesNothing) {
    const ProcessResult outcome = run(GetParam().arguments);
    EXPECT_EQ(outcome.status, GetParam().status) << outcome.err;
    EXPECT_FALSE(fs::exists(result));
    // This line goes with status 125, the helper's own refusal. A run ended by a limit or by the
    // decoder must not print it.
    EXPECT_EQ(outcome.err.find("Protected media processing failed"), std::string::npos) << outcome.err;
}

// A decoder ended by a signal is reported as 128 plus the signal number, so SIGABRT (6) gives 134.
// Its plain exit 1 is passed on unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, SupervisorStatus,
    ::testing::Values(Violation{"ThirtyThreeFiles", {"files"}, 127},
                      Violation{"MoreThan512MiBAcrossFiles", {"big"}, 127},
                      Violation{"OneFilePastTheFileSizeLimit", {"bigfile"}, 128 + SIGXFSZ},
                      Violation{"DecoderFails", {"exit", "1"}, 1},
                      Violation{"DecoderAborts", {"abort"}, 134}),
    [](const ::testing::TestParamInfo<Violation>& info) { return std::string(info.param.name); });

// The watch itself, on folders made here: the decoder's filter keeps it from
// making folders, links or preallocated files, but the watch must not rely on that.
TEST(OutputWatch, AcceptsOnlyFewSmallRegularFiles) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool within;
    };
    const auto files = [](int count) {
        return [count](const fs::path& folder) {
            for (int i = 0; i < count; ++i) {
                writeText(folder / ("f" + std::to_string(i) + ".jpg"), "x");
            }
        };
    };
    const Case cases[] = {
        {"empty", [](const fs::path&) {}, true},
        {"32 files", files(32), true},
        {"33 files", files(33), false},
        {"sub-folder", [](const fs::path& folder) { fs::create_directory(folder / "sub"); }, false},
        {"link", [](const fs::path& folder) { fs::create_symlink("/etc/passwd", folder / "link.jpg"); }, false},
        {"blocks beyond its size",
         [](const fs::path& folder) {
             const int fd = ::open((folder / "a.jpg").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             // KEEP_SIZE reserves 600 MiB of blocks while the file's size stays 0, so a watch that
             // summed sizes alone would see nothing.
             ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t{600} << 20), 0);
             ::close(fd);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir.path());
        EXPECT_EQ(OutputWithinLimits(dir.path()), c.within);
    }
    TempDir dir;
    // A missing folder is reported as outside the limits, not as an empty one.
    EXPECT_FALSE(OutputWithinLimits(dir / "missing"));
}

// A file stopped at the file-size limit is within the cap even after write-back
// adds its extent block (ext4: 512 MiB takes 512 MiB + 4 KiB); space kept past
// a file's size still counts.
TEST(OutputWatch, CountsKeptSpaceButNotBookkeeping) {
    constexpr std::uint64_t MiB = 1 << 20;
    struct Case {
        std::uint64_t size, allocated, counted;
    };
    // A little space beyond the size is ignored: 100 bytes in a 4096-byte block count as 100. Once
    // the excess passes kBookkeepingBytes the whole allocation counts, with no margin taken off,
    // as the fifth row shows.
    const Case cases[] = {
        {512 * MiB, 512 * MiB + 4096, 512 * MiB},
        {512 * MiB, 512 * MiB, 512 * MiB},
        {100, 4096, 100},
        {0, 600 * MiB, 600 * MiB},
        {512 * MiB, 512 * MiB + kBookkeepingBytes + 4096, 512 * MiB + kBookkeepingBytes + 4096},
        {10 * MiB, 0, 10 * MiB},  // not yet allocated (delayed allocation) or sparse
    };
    for (const Case& c : cases) EXPECT_EQ(OutputBytesOf(c.size, c.allocated), c.counted) << c.size << " " << c.allocated;
}

std::uint64_t availableMemory() {
    const std::string info = readText("/proc/meminfo");
    const auto at = info.find("MemAvailable:");
    // The label is 13 characters long; stoull skips the blanks after it and stops at the unit. The
    // value is in KiB, hence the 1024. A missing line gives 0, which makes the memory test skip.
    return at == std::string::npos ? 0 : std::stoull(info.substr(at + 13)) * 1024;
}

// What ended a decoder, by the status the helper exits with.
std::string endedBy(int status) {
    // Exactly 128 is the footprint limit, and signals start at 129: 137 reads "signal 9", while 1
    // reads "its own exit 1".
    switch (status) {
    case 128: return "the footprint limit";
    case 124: return "the deadline";
    case 127: return "the output watch";
    default: return status > 128 ? "signal " + std::to_string(status - 128) : "its own exit " + std::to_string(status);
    }
}

// The decoder touches 3 GiB and then waits: only the footprint limit can end
// it. The deadline is the longest the helper takes, far beyond the time a
// loaded machine needs to touch 2 GiB, and the test says which limit ended it.
TEST_F(Supervisor, FootprintAbove2GiBIsKilled) {
    // With less free memory the system could kill the decoder or start swapping before the limit
    // is what ends it.
    if (availableMemory() < (3ull << 30)) {
        GTEST_SKIP() << "needs 3 GiB of free memory";
    }
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult outcome = run({"memory"}, "120000");
    EXPECT_EQ(endedBy(outcome.status), "the footprint limit")
        << "after " << secondsSince(start) << " s; the decoder wrote: " << outcome.err;
    EXPECT_FALSE(fs::exists(result));
}

TEST_F(Supervisor, DeadlineKillsADecoderThatNeverEnds) {
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult outcome = run({"sleep"}, "100");
    EXPECT_EQ(outcome.status, 124);
    // The clock starts before the helper does, so the full 100 ms must show in the measured time.
    // There is no upper bound, since a loaded machine may take longer.
    EXPECT_GE(secondsSince(start), 0.1);
}

TEST_F(Supervisor, MissingResultFailsAndCreatesNothing) {
    const ProcessResult outcome = run({"none"});
    EXPECT_EQ(outcome.status, 125);
    EXPECT_TRUE(outcome.err.starts_with("Protected media processing failed: ")) << outcome.err;
    EXPECT_FALSE(fs::exists(result));
}

TEST_F(Supervisor, ExistingTargetIsNotReplaced) {
    writeText(dir / "in.jpg", "new");
    writeText(result, "old");
    const ProcessResult outcome = app.run({"--workspace", ws.string(), "--tool", app.decoder().string(), "--input",
                                           (dir / "in.jpg").string(), "--output", result.string()},
                                          {"copy", (dir / "in.jpg").string(), result.string()});
    EXPECT_EQ(outcome.status, 125);
    EXPECT_EQ(outcome.err, errorLine("Cannot create private media copy"));
    // The content is checked as well as the status: a helper that overwrote the target and then
    // failed would pass the two lines above.
    EXPECT_EQ(readText(result), "old");
}

TEST_F(Supervisor, DecoderGetsSixEntriesAndRunsInItsOutputFolder) {
    const std::vector<std::string> env = {"KAVRO_SANDBOX_CANARY_SECRET=s3cret", "PATH=/opt/evil", "HOME=/root",
                                          "LD_PRELOAD=/tmp/x.so"};
    const fs::path out = dir / "env.png";
    const ProcessResult outcome = app.run({"--workspace", ws.string(), "--tool", app.decoder().string(), "--output",
                                           out.string()},
                                          {"env", out.string()}, &env);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string output = (ws / "output").string();
    // The whole text is compared, so one extra variable fails the test. PATH and HOME are
    // replaced, not passed on, and the other two must be gone. The last line is the working
    // folder, not a variable.
    EXPECT_EQ(readText(out), "PATH=/usr/bin:/bin\nTMPDIR=" + output + "/\nHOME=" + output
                                 + "\nLANG=C\nLC_ALL=C\nTZ=UTC\ncwd=" + output + "\n");
}

class PreviewFolder : public Supervisor {
protected:
    ProcessResult preview(const std::vector<std::string>& names) const {
        // The folder is given twice, as the option and as a decoder argument, because the helper
        // refuses a preview folder that the arguments do not name.
        std::vector<std::string> arguments = {"preview", target.string()};
        arguments.insert(arguments.end(), names.begin(), names.end());
        return app.run({"--workspace", ws.string(), "--tool", (app.tools() / "qlmanage").string(),
                        "--output-directory", target.string()},
                       arguments);
    }
    fs::path target = [this] {
        fs::create_directory(dir / "previews");
        return dir / "previews";
    }();
};

TEST_F(PreviewFolder, CopiesPicturesOut) {
    const ProcessResult outcome = preview({"a.png", "b.jpg", "c.jpeg"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    for (const char* name : {"a.png", "b.jpg", "c.jpeg"}) {
        // A size, not mere existence, so an empty or cut-off copy fails too.
        EXPECT_EQ(fs::file_size(target / name), 10u) << name;
    }
}

TEST_F(PreviewFolder, RefusesAnyOtherKindOfFile) {
    const ProcessResult outcome = preview({"a.gif"});
    EXPECT_EQ(outcome.status, 125);
    EXPECT_EQ(outcome.err, errorLine("Unexpected preview file"));
    EXPECT_FALSE(fs::exists(target / "a.gif"));
}

}  // namespace
}  // namespace kavro::sandbox::test
