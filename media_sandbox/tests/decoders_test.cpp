/*
 * Runs ffmpeg and dcraw_emu under the helper and judges them by exit status, error text and the
 * first bytes of what they write. Each test makes its own input in the fixture's temporary folder.
 * Where a file should be reachable, its path appears twice: after --input or --output for the
 * helper, and again among the decoder's own arguments. The raw photo is put together byte by byte
 * from le16 and le32, so its offsets have to agree with the layout makeDng computes.
 */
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
        // Everything before "--" is for the helper and everything after it goes to the decoder, so
        // the caller's options must be added before the separator.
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
        // The limits go in front because ffmpeg applies an option to the next file named after it;
        // behind -i, the protocol whitelist would not cover the input. 268435456 bytes caps a
        // single allocation at 256 MiB.
        arguments.insert(arguments.begin(), prefix.begin(), prefix.end());
        return helper(buildTools() / "ffmpeg", options, arguments);
    }

    TempDir dir;

private:
    // Mutable because helper() is const. It is raised before use, giving kavro-media-1, then
    // kavro-media-2; workspace() accepts an existing folder as it is, so a repeated number would
    // let one run see another's leftovers.
    mutable int _runs = 0;
};

// Makes a one-second clip of ten 64x64 frames. It returns void because ASSERT_EQ needs that, and
// the program is a full path because runProcess does no PATH search.
void makeClip(const fs::path& clip) {
    const ProcessResult made = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                           "testsrc=size=64x64:rate=10:duration=1", "-pix_fmt", "yuv420p",
                                           clip.string()});
    ASSERT_EQ(made.status, 0) << made.err;
}

TEST_F(RealDecoders, FfmpegDecodesTheFirstFrameInsideTheSandbox) {
    const fs::path clip = dir / "Clip.MP4";
    makeClip(clip);
    // The null muxer discards the decoded frame, so this run declares an input but no output.
    const ProcessResult probe = ffmpeg({"--input", clip.string()},
                                       {"-v", "error", "-i", clip.string(), "-map", "0:v:0", "-frames:v", "1", "-f",
                                        "null", "-y", "/dev/null"});
    EXPECT_EQ(probe.status, 0) << probe.err;

    const fs::path frame = dir / "frame.jpg";
    const ProcessResult still = ffmpeg({"--input", clip.string(), "--output", frame.string()},
                                       {"-v", "error", "-i", clip.string(), "-frames:v", "1", frame.string()});
    ASSERT_EQ(still.status, 0) << still.err;
    // readText gives an empty string for a missing file, so the size check also catches a run that
    // reported success without a picture. A JPEG starts with FF D8, and FF opens the next marker.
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
    // The clip does exist, so a failure alone would prove little; the error text shows that access
    // was refused rather than the file not found.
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
    // 125 is the status the helper gives when it refuses a request itself, so ruling it out shows
    // that the decoder ran and rejected the data.
    EXPECT_NE(probe.status, 125);
}

// Writes the low byte first whatever the host's byte order: 42 becomes 2A 00.
std::string le16(std::initializer_list<std::uint16_t> values) {
    std::string bytes;
    for (const auto v : values) {
        bytes += static_cast<char>(v & 0xFF);
        bytes += static_cast<char>(v >> 8);
    }
    return bytes;
}

std::string le32(std::initializer_list<std::uint32_t> values) {
    std::string bytes;
    for (const auto v : values) {
        bytes += le16({static_cast<std::uint16_t>(v & 0xFFFF), static_cast<std::uint16_t>(v >> 16)});
    }
    return bytes;
}

// A minimal uncompressed 16-bit Bayer DNG: one IFD, values that do not fit in
// an entry stored after it, then the pixels.
std::string makeDng(std::uint32_t width, std::uint32_t height) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::string value;
    };
    // Nine signed fractions of eight bytes each, 72 in all. Indexes 0, 4 and 8 are the diagonal
    // and get 1/1, the others 0/1.
    std::string identity;
    for (int i = 0; i < 9; ++i) {
        identity += le32({i % 4 == 0 ? 1u : 0u, 1u});
    }
    const std::string model = std::string("Kavro Test") + '\0';
    // TIFF wants entries in ascending tag order, and the strip offset is patched by position
    // below, so a new entry before tag 273 also means changing that index.
    std::vector<Entry> entries = {
        {254, 4, 1, le32({0})},                      // main image
        {256, 4, 1, le32({width})},
        {257, 4, 1, le32({height})},
        {258, 3, 1, le16({16})},                     // bits per sample
        {259, 3, 1, le16({1})},                      // uncompressed
        {262, 3, 1, le16({32803})},                  // colour filter array
        {273, 4, 1, {}},                             // strip offset, known below
        {277, 3, 1, le16({1})},
        {278, 4, 1, le32({height})},
        {279, 4, 1, le32({width * height * 2})},
        {284, 3, 1, le16({1})},
        {33421, 3, 2, le16({2, 2})},                 // CFA repeat
        {33422, 1, 4, std::string("\0\1\1\2", 4)},    // RGGB
        {50706, 1, 4, std::string("\1\4\0\0", 4)},    // DNG 1.4
        {50708, 2, static_cast<std::uint32_t>(model.size()), model},
        {50717, 4, 1, le32({65535})},                // white level
        {50721, 10, 9, identity},                    // colour matrix
        {50778, 3, 1, le16({21})},                   // D65
    };
    // Eight header bytes, a two-byte entry count, twelve bytes per entry and a four-byte link to
    // the next IFD: with 18 entries, 8 + 2 + 216 + 4 = 230.
    const auto ifdEnd = static_cast<std::uint32_t>(8 + 2 + entries.size() * 12 + 4);
    std::string extra;
    for (auto& e : entries) {
        // An entry has room for four bytes, so a longer value moves to extra and leaves its offset
        // behind. The 11-byte model lands at 230 and the matrix at 241.
        if (e.value.size() > 4) {
            const auto at = static_cast<std::uint32_t>(ifdEnd + extra.size());
            extra += e.value;
            e.value = le32({at});
        }
    }
    // Only now is extra complete, so the pixels' start is known: 230 + 11 + 72 = 313.
    entries[6].value = le32({static_cast<std::uint32_t>(ifdEnd + extra.size())});
    std::string dng = "II" + le16({42}) + le32({8}) + le16({static_cast<std::uint16_t>(entries.size())});
    for (const auto& e : entries) {
        // Short values sit at the left of the four-byte field, with zeros after them.
        dng += le16({e.tag, e.type}) + le32({e.count}) + e.value + std::string(4 - e.value.size(), '\0');
    }
    dng += le32({0}) + extra;
    // A ramp that wraps at 16 bits: pixel 1771 is 65527 and pixel 1772 is 28.
    for (std::uint32_t i = 0; i < width * height; ++i) {
        dng += le16({static_cast<std::uint16_t>((i * 37) & 0xFFFF)});
    }
    return dng;
}

TEST_F(RealDecoders, DcrawEmuDevelopsARawFileInsideTheSandbox) {
    const fs::path raw = dir / "photo.DNG";
    writeText(raw, makeDng(64, 64));
    const fs::path tiff = dir / "check.tiff";
    const ProcessResult run = helper(buildTools() / "dcraw_emu", {"--input", raw.string(), "--output", tiff.string()},
                                     {"-h", "-q", "0", "-T", "-Z", tiff.string(), raw.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // A TIFF may be in either byte order, so both headers count. The explicit length keeps the NUL
    // in the expected text.
    const std::string header = readText(tiff).substr(0, 4);
    EXPECT_TRUE(header == std::string("II*\0", 4) || header == std::string("MM\0*", 4));
}

}  // namespace
}  // namespace kavro::sandbox::test
