#include "media_sandbox/tests/sandbox_test_support.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace kavro::sandbox::test {
namespace {

// The decoder runs the application makes, through the built helper with the
// bundled decoders. Fixtures are generated here, outside the sandbox.
class RealDecoders : public ::testing::Test {
protected:
    ProcessResult helper(const fs::path& tool, const std::vector<std::string>& options,
                         const std::vector<std::string>& arguments) const {
        // A fresh workspace per run, as the application makes.
        const fs::path ws = dir.workspace(std::to_string(++_runs));
        std::vector<std::string> args = {buildHelper().string(), "--workspace", ws.string(), "--tool", tool.string(),
                                         "--timeout-ms", "45000"};
        args.insert(args.end(), options.begin(), options.end());
        args.emplace_back("--");
        args.insert(args.end(), arguments.begin(), arguments.end());
        return runProcess(args);
    }
    ProcessResult ffmpeg(const std::vector<std::string>& options, std::vector<std::string> arguments) const {
        const std::vector<std::string> prefix = {"-nostdin", "-protocol_whitelist", "file,pipe", "-max_alloc",
                                                 "268435456", "-threads", "2"};
        arguments.insert(arguments.begin(), prefix.begin(), prefix.end());
        return helper(buildTools() / "ffmpeg", options, arguments);
    }

    TempDir dir;

private:
    mutable int _runs = 0;
};

void makeClip(const fs::path& clip) {
    const ProcessResult made = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                           "testsrc=size=64x64:rate=10:duration=1", "-pix_fmt", "yuv420p",
                                           clip.string()});
    ASSERT_EQ(made.status, 0) << made.err;
}

TEST_F(RealDecoders, FfmpegDecodesTheFirstFrameInsideTheSandbox) {
    const fs::path clip = dir / "Clip.MP4";
    makeClip(clip);
    const ProcessResult probe = ffmpeg({"--input", clip.string()},
                                       {"-v", "error", "-i", clip.string(), "-map", "0:v:0", "-frames:v", "1", "-f",
                                        "null", "-y", "/dev/null"});
    EXPECT_EQ(probe.status, 0) << probe.err;

    const fs::path frame = dir / "frame.jpg";
    const ProcessResult still = ffmpeg({"--input", clip.string(), "--output", frame.string()},
                                       {"-v", "error", "-i", clip.string(), "-frames:v", "1", frame.string()});
    ASSERT_EQ(still.status, 0) << still.err;
    const std::string jpeg = readText(frame);
    ASSERT_GE(jpeg.size(), 3u);
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
}

TEST_F(RealDecoders, FfmpegCannotReachUndeclaredFiles) {
    const fs::path clip = dir / "clip.mp4";
    makeClip(clip);
    // Not declared, so never copied in: the sandbox must refuse the caller's own path.
    const ProcessResult probe =
        ffmpeg({}, {"-v", "error", "-i", clip.string(), "-frames:v", "1", "-f", "null", "-y", "/dev/null"});
    EXPECT_NE(probe.status, 0);
    EXPECT_NE(probe.err.find("Permission denied"), std::string::npos) << probe.err;
}

TEST_F(RealDecoders, FfmpegRejectsDataThatIsNotMedia) {
    const fs::path fake = dir / "fake.mov";
    writeText(fake, std::string(4096, 'x'));
    const ProcessResult probe = ffmpeg({"--input", fake.string()},
                                       {"-v", "error", "-i", fake.string(), "-map", "0:v:0", "-frames:v", "1", "-f",
                                        "null", "-y", "/dev/null"});
    EXPECT_NE(probe.status, 0);
    EXPECT_NE(probe.status, 125);
}

// A minimal uncompressed 16-bit Bayer DNG.
std::string makeDng(std::uint32_t width, std::uint32_t height) {
    std::string out;
    auto u16 = [&](std::uint16_t v) { out.append({static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}); };
    auto u32 = [&](std::uint32_t v) { u16(static_cast<std::uint16_t>(v & 0xFFFF)); u16(static_cast<std::uint16_t>(v >> 16)); };
    struct Entry { std::uint16_t tag, type; std::uint32_t count; std::string value; };
    auto le16 = [](std::initializer_list<std::uint16_t> values) {
        std::string s;
        for (auto v : values) s.append({static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)});
        return s;
    };
    auto le32 = [&](std::initializer_list<std::uint32_t> values) {
        std::string s;
        for (auto v : values) s += le16({static_cast<std::uint16_t>(v & 0xFFFF), static_cast<std::uint16_t>(v >> 16)});
        return s;
    };
    std::string matrix;
    for (int i = 0; i < 9; ++i) matrix += le32({i % 4 == 0 ? 1u : 0u, 1u});
    const std::string model = std::string("Kavro Test") + '\0';
    const std::uint32_t dataBytes = width * height * 2;
    std::vector<Entry> entries = {
        {254, 4, 1, le32({0})},
        {256, 4, 1, le32({width})},
        {257, 4, 1, le32({height})},
        {258, 3, 1, le16({16, 0})},
        {259, 3, 1, le16({1, 0})},
        {262, 3, 1, le16({32803, 0})},
        {273, 4, 1, {}},  // strip offset, filled below
        {277, 3, 1, le16({1, 0})},
        {278, 4, 1, le32({height})},
        {279, 4, 1, le32({dataBytes})},
        {284, 3, 1, le16({1, 0})},
        {33421, 3, 2, le16({2, 2})},
        {33422, 1, 4, std::string("\0\1\1\2", 4)},
        {50706, 1, 4, std::string("\1\4\0\0", 4)},
        {50708, 2, static_cast<std::uint32_t>(model.size()), model},
        {50717, 4, 1, le32({65535})},
        {50721, 10, 9, matrix},
        {50778, 3, 1, le16({21, 0})},
    };
    const std::uint32_t ifdSize = 2 + static_cast<std::uint32_t>(entries.size()) * 12 + 4;
    std::uint32_t extra = 8 + ifdSize;
    std::string extraData;
    for (auto& e : entries) {
        if (e.value.size() > 4) {
            const std::uint32_t at = extra + static_cast<std::uint32_t>(extraData.size());
            extraData += e.value;
            e.value = le32({at});
        }
    }
    const std::uint32_t dataOffset = extra + static_cast<std::uint32_t>(extraData.size());
    entries[6].value = le32({dataOffset});
    out += "II";
    u16(42);
    u32(8);
    u16(static_cast<std::uint16_t>(entries.size()));
    for (const auto& e : entries) {
        u16(e.tag);
        u16(e.type);
        u32(e.count);
        out += e.value;
        out.append(4 - e.value.size(), '\0');
    }
    u32(0);
    out += extraData;
    for (std::uint32_t i = 0; i < width * height; ++i) {
        u16(static_cast<std::uint16_t>((i * 37) & 0xFFFF));
    }
    return out;
}

TEST_F(RealDecoders, DcrawEmuDevelopsARawFileInsideTheSandbox) {
    const fs::path raw = dir / "photo.DNG";
    writeText(raw, makeDng(64, 64));
    const fs::path tiff = dir / "check.tiff";
    const ProcessResult run = helper(buildTools() / "dcraw_emu", {"--input", raw.string(), "--output", tiff.string()},
                                     {"-h", "-q", "0", "-T", "-Z", tiff.string(), raw.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string header = readText(tiff).substr(0, 4);
    EXPECT_TRUE(header == std::string("II*\0", 4) || header == std::string("MM\0*", 4));
}

}  // namespace
}  // namespace kavro::sandbox::test
