/*
 * Runs the built image tool as a child process and judges it by its exit code and the files it
 * writes. Each test works in its own temporary directory, which the fixture creates beforehand and
 * deletes afterwards. The test chains commands, with later ones reading the files earlier ones
 * wrote, so the order of the calls matters.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fixtures.h"

namespace fs = std::filesystem;
using fixtures::ByteVec;

namespace {

class ImagetoolTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kavro-imagetool-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    int tool(const std::vector<std::string>& args) {
        const std::string exe = std::string(KAVRO_BUILD_DIR) + "/tools/kavro_imagetool";
        std::vector<char*> argv;
        std::vector<std::string> all = {exe};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers refer to the strings in `all`, which must not change or go away before
        // execv has run.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            execv(exe.c_str(), argv.data());
            // Reached only when execv fails. _exit leaves without running the test program's exit
            // handlers a second time in the child.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A tool killed by a signal gives -1, so a crash cannot pass for the expected exit codes 1
        // or 2.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    static ByteVec read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return ByteVec(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const std::string& p, const ByteVec& b) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    static ByteVec pam(const kavro::Frame& f) {
        std::string head = "P7\nWIDTH " + std::to_string(f.width) + "\nHEIGHT " + std::to_string(f.height) +
                           "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
        ByteVec b(head.begin(), head.end());
        b.insert(b.end(), f.pixels.data(), f.pixels.data() + f.pixels.size());
        return b;
    }

    fs::path dir_;
};

}  // namespace

TEST_F(ImagetoolTest, EncodesAndDecodesThroughTheGuardedCodecs) {
    const ByteVec source = pam(fixtures::gradient(40, 30));
    write(path("in.pam"), source);
    ASSERT_EQ(tool({"encode", path("in.pam"), path("out.png")}), 0);
    ASSERT_EQ(tool({"decode", path("out.png"), path("back.pam")}), 0);
    EXPECT_EQ(read(path("back.pam")), source) << "PNG is lossless";

    ASSERT_EQ(tool({"encode", path("in.pam"), path("out.jpg"), "90"}), 0);
    ASSERT_EQ(tool({"preview", path("out.jpg"), path("small.jpg"), "16"}), 0);
    ASSERT_EQ(tool({"bounded", path("small.jpg"), path("small.pam")}), 0);
    const ByteVec small = read(path("small.pam"));
    // The limit of 16 applies to the longer side: 40 × 30 becomes 16 × 12. The compared header
    // lines are 3 + 9 + 10 = 22 bytes.
    EXPECT_EQ(std::string(small.begin(), small.begin() + 22), "P7\nWIDTH 16\nHEIGHT 12\n");

    // A GIF signature, a 1 × 1 screen and the trailer, with no picture in between.
    write(path("anim.gif"), {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3b});
    EXPECT_EQ(tool({"decode", path("anim.gif"), path("x.pam")}), 1);
    EXPECT_EQ(tool({"bounded", path("anim.gif"), path("x.pam")}), 1);
    EXPECT_EQ(tool({"nonsense"}), 2);
}
