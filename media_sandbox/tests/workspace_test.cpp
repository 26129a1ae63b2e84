/*
 * Checks what the helper prepares before a decoder starts: private input and output folders,
 * copies under neutral names, rewritten arguments and the sandbox profile. Most tests make files
 * in a temporary folder, run the helper once and compare its status and error line; a refusal is
 * status 125 with a fixed text. Workspace and PrivateFolders build the command line, the latter
 * also choosing the user the helper runs as. The last tests call the profile functions directly,
 * without a process.
 */
#include "media_sandbox/media_error.h"
#include "media_sandbox/profile.h"
#include "media_sandbox/tests/sandbox_test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kavro::sandbox::test {
namespace {

// One helper run over the stand-in decoder: inputs and decoder arguments in,
// status and error line out. Paths starting "$DIR" are made inside the test folder.
class Workspace : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return (dir / name).string(); }
    // The workspace and tool go in front of the test's own options, so a test names just what it
    // is about. Empty options are valid and mean a run without declared media.
    ProcessResult run(std::vector<std::string> options, const std::vector<std::string>& arguments) const {
        options.insert(options.begin(), {"--workspace", ws.string(), "--tool", app.decoder().string()});
        return app.run(options, arguments);
    }

    TempDir dir;
    TestApp app{dir};
    fs::path ws = dir.workspace();
};

TEST_F(Workspace, CopiesInputsUnderNeutralNamesAndRewritesArguments) {
    writeText(dir / "Clip.MOV", "movie");
    const ProcessResult result =
        run({"--input", at("Clip.MOV"), "--output", at("out.png")}, {"copy", at("Clip.MOV"), at("out.png")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readText(ws / "input" / "media-0.MOV"), "movie");
    EXPECT_EQ(readText(dir / "out.png"), "movie");
    EXPECT_EQ(readText(ws / "output" / "result-0.png"), "movie");
    EXPECT_EQ(fs::status(ws / "input").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(ws / "output").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(ws / "decoder.sb").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Workspace, InputWithoutExtensionAndRepeatedResult) {
    writeText(dir / "raw", "bytes");
    // The stand-in fails with 9 unless both result arguments were rewritten alike.
    const ProcessResult result = run({"--input", at("raw"), "--output", at("r.jpeg")},
                                     {"copy", at("raw"), at("r.jpeg"), at("r.jpeg")});
    ASSERT_EQ(result.status, 0) << result.err;
    // A name without a dot has no extension, so the copy is called media-0 with no trailing dot.
    EXPECT_TRUE(fs::exists(ws / "input" / "media-0"));
    EXPECT_EQ(readText(dir / "r.jpeg"), "bytes");
}

struct Refusal {
    const char* name;
    std::vector<std::string> options;    // "$DIR/x" is a path in the test folder
    std::vector<std::string> arguments;
    const char* error;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class WorkspaceRefusal : public Workspace, public ::testing::WithParamInterface<Refusal> {};

TEST_P(WorkspaceRefusal, EndsWithItsErrorLine) {
    writeText(dir / "in.jpg", "data");
    writeText(dir / "in.abcdefghijklmn", "data");
    writeText(dir / "in.abcdefghijklm", "data");
    writeText(dir / "in.a-b", "data");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "in.jpg", dir / "link.jpg");
    fs::create_directory_symlink(dir / "folder", dir / "folder-link");
    // Opening a named pipe for reading blocks until a writer comes, so a helper that opened it
    // plainly would hang here instead of refusing.
    ASSERT_EQ(::mkfifo(at("pipe.mov").c_str(), 0600), 0);
    // Sparse: one byte above the input limit without writing it.
    { std::FILE* f = std::fopen(at("huge.mov").c_str(), "wb"); std::fclose(f); }
    // The limit is 1900 MiB, 1900 x 1,048,576 = 1,992,294,400 bytes; this is one more.
    fs::resize_file(dir / "huge.mov", 1992294401);
    // The parameters are built before a test folder exists, so they carry a placeholder that is
    // replaced here. "$DIR/in.jpg" loses its first 5 characters and becomes at("in.jpg"), while
    // "--input" or "other" passes unchanged.
    auto expandAll = [&](std::vector<std::string> values) {
        for (auto& v : values) {
            if (v.starts_with("$DIR/")) {
                v = at(v.substr(5));
            }
        }
        return values;
    };
    const ProcessResult result = run(expandAll(GetParam().options), expandAll(GetParam().arguments));
    EXPECT_EQ(result.status, 125);
    EXPECT_EQ(result.err, errorLine(GetParam().error));
}

// The extension's length includes the dot: ".abcdefghijklmn" is 14 letters plus the dot, 15
// characters, one more than the longest accepted. Result types are case-sensitive, so out.JPG is
// refused although .jpg is a valid type. SameInputTwice declares a file twice but names it once in
// the arguments.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkspaceRefusal,
    ::testing::Values(
        Refusal{"FifteenCharacterExtension", {"--input", "$DIR/in.abcdefghijklmn"}, {"$DIR/in.abcdefghijklmn"},
                "Invalid source extension"},
        Refusal{"HyphenInExtension", {"--input", "$DIR/in.a-b"}, {"$DIR/in.a-b"}, "Invalid source extension"},
        Refusal{"InputIsLink", {"--input", "$DIR/link.jpg"}, {"$DIR/link.jpg"}, "Unsafe or oversized input/output"},
        Refusal{"InputIsFolder", {"--input", "$DIR/folder"}, {"$DIR/folder"}, "Unsafe or oversized input/output"},
        Refusal{"InputTooLarge", {"--input", "$DIR/huge.mov"}, {"$DIR/huge.mov"}, "Unsafe or oversized input/output"},
        Refusal{"InputIsNamedPipe", {"--input", "$DIR/pipe.mov"}, {"$DIR/pipe.mov"}, "Unsafe or oversized input/output"},
        Refusal{"InputMissing", {"--input", "$DIR/none.jpg"}, {"$DIR/none.jpg"}, "Unsafe or oversized input/output"},
        Refusal{"InputNotInArguments", {"--input", "$DIR/in.jpg"}, {"other"}, "Input was not declared in decoder arguments"},
        Refusal{"SameInputTwice", {"--input", "$DIR/in.jpg", "--input", "$DIR/in.jpg"}, {"$DIR/in.jpg"},
                "Input was not declared in decoder arguments"},
        Refusal{"ResultTif", {"--output", "$DIR/out.tif"}, {"$DIR/out.tif"}, "Invalid export type"},
        Refusal{"ResultUpperCase", {"--output", "$DIR/out.JPG"}, {"$DIR/out.JPG"}, "Invalid export type"},
        Refusal{"ResultNotInArguments", {"--output", "$DIR/out.png"}, {}, "Output was not declared in decoder arguments"},
        Refusal{"PreviewFolderForOtherTool", {"--output-directory", "$DIR/folder"}, {"$DIR/folder"},
                "Invalid preview directory"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(Workspace, FourteenCharacterExtensionIsAccepted) {
    writeText(dir / "in.abcdefghijklm", "data");
    const ProcessResult result = run({"--input", at("in.abcdefghijklm")}, {"exit", "0", at("in.abcdefghijklm")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::exists(ws / "input" / "media-0.abcdefghijklm"));
}

TEST_F(Workspace, EarlierInputCopyStaysWhenALaterOneFails) {
    writeText(dir / "a.jpg", "a");
    // b.x-y is not created, yet the error is about its extension: the name is checked before the
    // file is looked at.
    const ProcessResult result = run({"--input", at("a.jpg"), "--input", at("b.x-y")}, {at("a.jpg"), at("b.x-y")});
    EXPECT_EQ(result.err, errorLine("Invalid source extension"));
    EXPECT_TRUE(fs::exists(ws / "input" / "media-0.jpg"));
}

TEST_F(Workspace, ExistingProfileIsNotReplaced) {
    writeText(ws / "decoder.sb", "(allow default)");
    const ProcessResult result = run({}, {"none"});
    EXPECT_EQ(result.status, 125);
    EXPECT_EQ(result.err, errorLine("Cannot prepare sandbox policy"));
    // A policy found in place is refused, neither used nor overwritten; this one would have
    // allowed everything.
    EXPECT_EQ(readText(ws / "decoder.sb"), "(allow default)");
}

TEST_F(Workspace, PathWithLineFeedCannotEnterTheProfile) {
    const fs::path odd = dir / "kavro-media-a\nb";
    // The folder really exists, so the refusal comes from the line feed in its name and not from a
    // missing workspace.
    fs::create_directory(odd);
    const ProcessResult result = app.run({"--workspace", odd.string(), "--tool", app.decoder().string()}, {"none"});
    EXPECT_EQ(result.status, 125);
    EXPECT_EQ(result.err, errorLine("Invalid workspace path"));
}

TEST_F(Workspace, PreviewFolderThatIsALinkIsRefused) {
    fs::create_directory(dir / "folder");
    fs::create_directory_symlink(dir / "folder", dir / "folder-link");
    const ProcessResult result = app.run({"--workspace", ws.string(), "--tool", (app.tools() / "qlmanage").string(),
                                          "--output-directory", at("folder-link")},
                                         {at("folder-link")});
    EXPECT_EQ(result.err, errorLine("Invalid preview directory"));
    // A second workspace, so that anything left by the first run cannot cause a refusal of its
    // own. This time the folder is real but the arguments do not name it.
    const ProcessResult missing = app.run({"--workspace", dir.workspace("second").string(), "--tool", (app.tools() / "qlmanage").string(),
                                           "--output-directory", at("folder")},
                                          {"elsewhere"});
    EXPECT_EQ(missing.err, errorLine("Preview directory missing from arguments"));
}

// Refusals that protect the user's files from the helper itself; each runs as
// root and as an ordinary user (as root only where the tests run as root).
class PrivateFolders : public ::testing::TestWithParam<Identity> {
protected:
    ProcessResult run(const std::vector<std::string>& inputs) {
        std::vector<std::string> options = {"--workspace", ws.string(), "--tool", app.decoder().string()};
        for (const std::string& input : inputs) {
            options.insert(options.end(), {"--input", input});
        }
        // Done before each run and not once at set-up, because the tests add files and rebuild ws
        // between runs, and those would otherwise belong to the user running the tests.
        handTo(dir.path(), GetParam());
        return app.run(options, inputs, nullptr, &GetParam());
    }

    TempDir dir;
    TestApp app{dir};
    fs::path ws = dir.workspace();
};

// Plants the input or output folder beforehand, once as a link to a folder of the user's and once
// as a real folder. The helper must refuse both. Mode 0750 on the link's target makes a stray
// change to 0700 show, and the target must also stay empty.
TEST_P(PrivateFolders, AreMadeHereAndNeverFollowed) {
    writeText(dir / "in.jpg", "data");
    fs::create_directory(dir / "mine");
    ::chmod((dir / "mine").c_str(), 0750);
    for (const char* name : {"input", "output"}) {
        SCOPED_TRACE(name);
        const fs::path premade = ws / name;
        for (const bool link : {true, false}) {
            if (link) {
                fs::create_directory_symlink(dir / "mine", premade);
            } else {
                fs::create_directory(premade);
            }
            const ProcessResult result = run({(dir / "in.jpg").string()});
            EXPECT_EQ(result.status, 125);
            EXPECT_EQ(result.err, errorLine("Cannot create private media folder"));
            EXPECT_TRUE(fs::is_empty(dir / "mine"));
            EXPECT_EQ(fs::status(dir / "mine").permissions() & fs::perms::all,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
            // remove_all deletes a link itself and not what it points to, so "mine" survives for
            // the next pass.
            fs::remove_all(ws);
            fs::create_directory(ws);
        }
    }
}

TEST_P(PrivateFolders, KernelFilesAreNoInputs) {
    // Here the links are folders on the way and the last name is no link, so looking at the last
    // part of the path alone would not catch it.
    fs::create_directory_symlink("/proc", dir / "proc");
    // Outside the test folder, so it is removed by hand at the end, and the process id keeps
    // parallel runs apart. Its owner is set to the user under test, so that a foreign owner is not
    // the reason for the refusal.
    const fs::path shared = "/dev/shm/kavro-sandbox-test-" + std::to_string(::getpid()) + ".jpg";
    writeText(shared, "data");
    for (const std::string& input : {std::string("/proc/self/environ"), (dir / "proc" / "self" / "environ").string(),
                                     std::string("/sys/devices/system/cpu/online"), shared.string()}) {
        SCOPED_TRACE(input);
        ::lchown(shared.c_str(), GetParam().uid, GetParam().gid);
        const ProcessResult result = run({input});
        EXPECT_EQ(result.status, 125);
        EXPECT_EQ(result.err, errorLine("Unsafe or oversized input/output"));
        // Folders left by this run would end the next one with "Cannot create private media
        // folder" instead of the expected line.
        fs::remove_all(ws);
        fs::create_directory(ws);
    }
    fs::remove(shared);
}

INSTANTIATE_TEST_SUITE_P(Users, PrivateFolders, ::testing::ValuesIn(testIdentities()),
                         [](const ::testing::TestParamInfo<Identity>& info) { return info.param.name; });

TEST(WorkspaceLauncher, MissingLauncherMeansUnavailable) {
    TempDir dir;
    // The rest of the command is complete, so the refusal can be put down to the absent launcher.
    TestApp app(dir, /*withLauncher=*/false);
    const ProcessResult result =
        app.run({"--workspace", dir.workspace().string(), "--tool", app.decoder().string()}, {"none"});
    EXPECT_EQ(result.status, 125);
    EXPECT_EQ(result.err, errorLine("macOS protected media execution is unavailable"));
}

TEST(ProfileQuoting, EscapesQuotesAndBackslashesAndRefusesLineBreaks) {
    EXPECT_EQ(S("/a b/c"), "\"/a b/c\"");
    EXPECT_EQ(S("/a\"b\\c"), "\"/a\\\"b\\\\c\"");
    EXPECT_EQ(S("/caf\xc3\xa9"), "\"/caf\xc3\xa9\"");
    // The last string needs its explicit length of 4; without it the text would end at the zero
    // byte as "/a" and be accepted.
    for (const std::string& bad : {std::string("/a\nb"), std::string("/a\rb"), std::string("/a\0b", 4)}) {
        try {
            S(bad);
            // Reached when S returns instead of throwing. A try block stands here rather than
            // EXPECT_THROW because the message is checked too.
            ADD_FAILURE() << "accepted a control character";
        } catch (const MediaError& error) {
            EXPECT_STREQ(error.what(), "Invalid workspace path");
        }
    }
}

// The text is compared whole, so a rule added to the profile fails the test until it is added here
// as well. The input folder appears under reading alone, the output folder under reading and
// writing, and the quote in its name shows that paths are escaped.
TEST(ProfileText, NamesOnlyTheToolItsFoldersAndSystemLocations) {
    const std::string text =
        ProfileText({"/T/ffmpeg", fs::path("/lib/ld.so"), "/App/native_tools", "/W/input", "/W/out\"put"});
    EXPECT_EQ(text,
              "(version 1)\n"
              "(deny default)\n"
              "(allow process-exec (literal \"/T/ffmpeg\") (literal \"/lib/ld.so\"))\n"
              "(allow file-read-metadata)\n"
              "(allow file-read* (subpath \"/usr/lib\") (subpath \"/usr/lib64\") (subpath \"/usr/share\")"
              " (literal \"/etc/ld.so.cache\") (subpath \"/App/native_tools\") (literal \"/dev/null\")"
              " (literal \"/dev/urandom\") (literal \"/dev/random\") (literal \"/T/ffmpeg\") (literal \"/lib/ld.so\")"
              " (subpath \"/W/input\") (subpath \"/W/out\\\"put\"))\n"
              "(allow file-write* (subpath \"/W/out\\\"put\") (literal \"/dev/null\"))\n");
}

TEST(ProfileText, FindsTheDecodersProgramInterpreter) {
    const auto interpreter = ElfInterpreter(KAVRO_FAKE_DECODER);
    ASSERT_TRUE(interpreter.has_value());
    // The path must already have its links resolved; the profile names the interpreter as a
    // literal. A plain text file has no interpreter and gives no value.
    EXPECT_EQ(*interpreter, fs::canonical(*interpreter));
    EXPECT_FALSE(ElfInterpreter("/etc/hostname").has_value());
}

}  // namespace
}  // namespace kavro::sandbox::test
