/*
 * Runs the helper as a process and checks exit status and error text for command lines it has to
 * refuse. The table-driven test builds a fresh folder and app per case, replaces the path marks
 * and starts the program; the single tests cover the working directory, a linked tools folder, an
 * unparsable number and permissions. A case that should pass the command-line tests ends at a bad
 * input extension instead, before a decoder starts, so the expected message tells how far the
 * helper came.
 */
#include "media_sandbox/tests/sandbox_test_support.h"

#include <gtest/gtest.h>

namespace kavro::sandbox::test {
namespace {

struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string error;  // the text behind the error line; status is 125 in every case
};

// $WS a valid workspace, $DIR the test folder, $TOOLS the tools folder,
// $BAD an input whose extension is refused (proves the earlier tests passed).
std::string expand(std::string value, const TempDir& dir, const TestApp& app) {
    // Marks count only at the start of a word. In --workspace=$WS the mark stays as it is, which
    // does not matter because the whole word is refused as an option name.
    const std::pair<std::string, std::string> marks[] = {
        {"$WS", dir.workspace().string()},
        {"$DIR", dir.path().string()},
        {"$TOOLS", app.tools().string()},
        {"$BAD", (dir / "input.a-b").string()},
    };
    for (const auto& [mark, path] : marks) {
        if (value.starts_with(mark)) {
            value = path + value.substr(mark.size());
        }
    }
    return value;
}

// One more than kMaxInputs. The files need not exist, since the count is tested before an input is
// opened.
const std::vector<std::string> kFiveInputs = {"--input", "a", "--input", "b", "--input", "c",
                                              "--input", "d", "--input", "e"};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, RefusesOrPassesToTheNextTest) {
    TempDir dir;
    TestApp app(dir);
    // Holds the prefix, but not at the start of the name.
    fs::create_directories(dir / "my-kavro-media-x");
    // Eleven characters, one short of the required prefix.
    fs::create_directories(dir / "kavro-media");
    // Exactly the 12 characters of the prefix, the shortest name that is accepted.
    fs::create_directories(dir / "kavro-media-");
    // Leads to a valid workspace, so only the link test can refuse it.
    fs::create_directory_symlink(dir.workspace(), dir / "kavro-media-link");
    // An allowed name on a link: the path comparison passes and the symlink test refuses it.
    fs::create_symlink(app.tools() / "ffmpeg", app.tools() / "dcraw_emu");
    // The hyphen is outside the permitted extension characters; the check reads the name, not the
    // content.
    writeText(dir / "input.a-b", "data");

    // No "--" is added: some cases test the last argument.
    std::vector<std::string> args = {app.helper().string()};
    for (const auto& option : GetParam().options) {
        args.push_back(expand(option, dir, app));
    }
    const ProcessResult result = runProcess(args);
    EXPECT_EQ(result.status, 125);
    EXPECT_EQ(result.err, errorLine(GetParam().error));
    EXPECT_EQ(result.out, "");
}

// The order of the tests is pinned as well: FiveInputs also names /bin/sh yet expects the count
// message, and ParsedBeforeWorkspace has a missing workspace yet expects the option message.
// 4294967396 is cut to 100, a valid deadline, so that run goes on to the missing workspace. The
// lambda makes test names of the case names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        Case{"NoArguments", {}, "Missing private workspace"},
        Case{"DeadlineBelowRange", {"--timeout-ms", "99"}, "Invalid decoder deadline"},
        Case{"DeadlineAboveRange", {"--timeout-ms", "120001"}, "Invalid decoder deadline"},
        Case{"DeadlineKeepsLow32Bits", {"--timeout-ms", "4294967396"}, "Missing private workspace"},
        Case{"OptionWithoutValue", {"--workspace", "$WS", "--input"}, "Missing media option"},
        Case{"UnknownOption", {"--bogus", "x"}, "Unknown media option"},
        Case{"NameAndValueJoined", {"--workspace=$WS", "x"}, "Unknown media option"},
        Case{"ProbeChildNotFirst", {"--workspace", "$WS", "--probe-child", "x"}, "Unknown media option"},
        Case{"ParsedBeforeWorkspace", {"--workspace", "$DIR/none", "--bogus", "x"}, "Unknown media option"},
        Case{"WorkspaceTrailingSeparator", {"--workspace", "$WS/"}, "Missing private workspace"},
        Case{"WorkspacePrefixLater", {"--workspace", "$DIR/my-kavro-media-x"}, "Missing private workspace"},
        Case{"WorkspaceNameTooShort", {"--workspace", "$DIR/kavro-media"}, "Missing private workspace"},
        Case{"WorkspaceIsLink", {"--workspace", "$DIR/kavro-media-link"}, "Missing private workspace"},
        Case{"WorkspaceMissing", {"--workspace", "$DIR/kavro-media-missing"}, "Missing private workspace"},
        Case{"LastWorkspaceCounts", {"--workspace", "$WS", "--workspace", "$DIR/none"}, "Missing private workspace"},
        Case{"FiveInputs", with({"--workspace", "$WS", "--tool", "/bin/sh"}, kFiveInputs), "Too many media files"},
        Case{"TwoOutputFolders",
             {"--workspace", "$WS", "--output-directory", "a", "--output-directory", "b"},
             "Too many media files"},
        Case{"MacSystemTool", {"--workspace", "$WS", "--tool", "/usr/bin/sips"}, "Only designated media decoders may run"},
        Case{"OtherProgram", {"--workspace", "$WS", "--tool", "/bin/sh"}, "Only designated media decoders may run"},
        Case{"StandInSpeltWithDotDot",
             {"--workspace", "$WS", "--tool", "$TOOLS/../native_tools/qlmanage"},
             "Only designated media decoders may run"},
        Case{"LinkToAllowedProgram",
             {"--workspace", "$WS", "--tool", "$TOOLS/dcraw_emu"},
             "Only designated media decoders may run"},
        // Each of these passes every command-line test and stops at the input's extension.
        Case{"WorkspaceGivenTwice",
             {"--workspace", "$DIR/none", "--workspace", "$WS", "--tool", "$TOOLS/ffmpeg", "--input", "$BAD"},
             "Invalid source extension"},
        Case{"WorkspaceNamedExactlyPrefix",
             {"--workspace", "$DIR/kavro-media-", "--tool", "$TOOLS/ffmpeg", "--input", "$BAD"},
             "Invalid source extension"},
        Case{"DeadlineLowest",
             {"--timeout-ms", "100", "--workspace", "$WS", "--tool", "$TOOLS/ffmpeg", "--input", "$BAD"},
             "Invalid source extension"},
        Case{"DeadlineHighestWithTrailingText",
             {"--timeout-ms", " 120000ms", "--workspace", "$WS", "--tool", "$TOOLS/ffmpeg", "--input", "$BAD"},
             "Invalid source extension"},
        Case{"NormalisedBundledTool",
             {"--workspace", "$WS", "--tool", "$TOOLS/../native_tools/./ffmpeg", "--input", "$BAD"},
             "Invalid source extension"},
        Case{"StandInSpeltExactly",
             {"--workspace", "$WS", "--tool", "$TOOLS/qlmanage", "--input", "$BAD"},
             "Invalid source extension"},
        Case{"ProbeIgnoresTool",
             {"--workspace", "$WS", "--probe", "--tool", "/bin/sh", "--input", "$BAD"},
             "Invalid source extension"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CommandLineTool, RelativePathIntoTheToolsFolderIsAccepted) {
    TempDir dir;
    TestApp app(dir);
    writeText(dir / "input.a-b", "data");
    // The child starts in Contents/Helpers, so the relative path resolves to the tools folder
    // before it is compared.
    const ProcessResult result =
        runProcess({app.helper().string(), "--workspace", dir.workspace().string(), "--tool",
                    "../Resources/native_tools/ffmpeg", "--input", (dir / "input.a-b").string(), "--"},
                   nullptr, app.contents() / "Helpers");
    EXPECT_EQ(result.status, 125);
    EXPECT_EQ(result.err, errorLine("Invalid source extension"));
}

TEST(CommandLineTool, ToolsFolderBehindALinkCannotEscape) {
    TempDir dir;
    TestApp app(dir);
    // The rename frees the name for the link. ffmpeg itself is no link, so the symlink test passes
    // and only the canonical path, now below "elsewhere", differs.
    fs::rename(app.tools(), dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", app.tools());
    const ProcessResult result = app.run({"--workspace", dir.workspace().string(), "--tool", (app.tools() / "ffmpeg").string()});
    EXPECT_EQ(result.status, 125);
    EXPECT_EQ(result.err, errorLine("Bundled decoders cannot escape their app directory"));
}

TEST(CommandLineTool, UnparsableDeadlineEndsWithTheErrorLine) {
    TempDir dir;
    TestApp app(dir);
    const ProcessResult result = app.run({"--timeout-ms", "soon"});
    EXPECT_EQ(result.status, 125);
    // The text after the prefix comes from the standard library and can vary, so only the prefix
    // is compared.
    EXPECT_TRUE(result.err.starts_with("Protected media processing failed: ")) << result.err;
}

TEST(CommandLineWorkspace, BecomesOwnerOnly) {
    TempDir dir;
    TestApp app(dir);
    const fs::path ws = dir.workspace();
    // Starts wide open, so owner-only access afterwards must come from the helper.
    fs::permissions(ws, fs::perms::all);
    // Refused at the tool test, which comes after the mode change, so the status does not matter
    // here.
    app.run({"--workspace", ws.string(), "--tool", "/bin/sh"});
    EXPECT_EQ(fs::status(ws).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace kavro::sandbox::test
