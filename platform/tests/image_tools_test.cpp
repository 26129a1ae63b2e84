// The sips and qlmanage stand-ins run directly on generated fixtures: the
// exact command lines they accept, their answers, and exit 0 only for a
// real decode.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tiffio.h>

#include "image_limits/jpeg_encoder.h"
#include "image_limits/jpeg_markers.h"
#include "image_limits/resize.h"
#include "platform/image_tools/any_image.h"

namespace fs = std::filesystem;

namespace {

// KAVRO_BUILD_DIR is fixed at compile time, so the tests use the tools of the build they belong
// to. One folder name holds a space, which does no harm because run() passes arguments without a
// shell.
const fs::path kTools = fs::path(KAVRO_BUILD_DIR) / "Kavro Haven" / "Contents" / "Resources" / "native_tools";

// The status -1 lies outside the 0 to 255 of real exit codes. It stands for a pipe that could not
// be made or a child that did not exit normally.
struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs a program without a shell; standard output is captured.
ToolRun run(const std::vector<std::string>& args) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeEnds[1], 1);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        // execv needs a null-terminated array of mutable pointers. They point into the child's own
        // copy of args, which lasts until the program is replaced. If execv returns at all it has
        // failed, and 126 keeps that apart from the statuses 1 and 2 that the tests expect from
        // the tools.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(126);
    }
    ::close(pipeEnds[1]);
    // The parent's write end has to be closed before the loop below: read() reports the end only
    // when no writer is left, so an open copy here would make it wait forever.
    ToolRun result;
    char buffer[4096];
    // Drain the pipe before waiting for the child. In the other order a child with more output
    // than the pipe holds would block on writing while the parent blocks in waitpid.
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, std::size_t(n));
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class ImageToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char templ[] = "/tmp/kavro-tools-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Makes a fixture from a generated lavfi source. The extra arguments go between the input and
    // the output name, which makes them output options, and the extension of the name selects the
    // file format. A failure is reported with EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    fs::path ffmpeg(const std::string& name, const std::string& source, std::vector<std::string> extra = {}) {
        const fs::path out = dir / name;
        std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out.string());
        EXPECT_EQ(run(args).status, 0);
        return out;
    }
    // Writes the first half of the bytes to a new file and leaves the source alone. The prefix
    // goes in front so that the extension survives. A reader that trusts a header without decoding
    // the pixels could still report a size for such a file.
    fs::path truncated(const fs::path& from) {
        const std::string bytes = readAll(from);
        const fs::path to = dir / ("cut-" + from.filename().string());
        writeAll(to, bytes.substr(0, bytes.size() / 2));
        return to;
    }
    // The tool's path goes first because run() uses the first element both as the program to
    // execute and as its argv[0].
    ToolRun sips(const std::vector<std::string>& args) {
        std::vector<std::string> line = {(kTools / "sips").string()};
        line.insert(line.end(), args.begin(), args.end());
        return run(line);
    }

    fs::path dir;
};

TEST_F(ImageToolsTest, PixelSizeQueryDecodesEveryStillFormat) {
    // testsrc has no end of its own, so each fixture below needs "-frames:v 1" for ffmpeg to stop
    // after one picture.
    const std::string still = "testsrc=size=320x240";
    const std::vector<fs::path> good = {
        ffmpeg("a.jpg", still, {"-frames:v", "1"}),  ffmpeg("a.png", still, {"-frames:v", "1"}),
        ffmpeg("a.webp", still, {"-frames:v", "1"}), ffmpeg("a.tiff", still, {"-frames:v", "1"}),
        ffmpeg("a.gif", still, {"-frames:v", "1"}),  ffmpeg("a.bmp", still, {"-frames:v", "1"}),
    };
    for (const fs::path& file : good) {
        SCOPED_TRACE(file.filename().string());
        const ToolRun r = sips({"-g", "pixelWidth", "-g", "pixelHeight", file.string()});
        EXPECT_EQ(r.status, 0);
        // The match includes the indentation and both line ends, so 3200 would not pass for 320,
        // and the width must come directly before the height. Text around the two lines is
        // ignored.
        EXPECT_NE(r.out.find("  pixelWidth: 320\n  pixelHeight: 240\n"), std::string::npos) << r.out;
        EXPECT_EQ(sips({"-g", "format", file.string()}).status, 0);
        // The cut copy is tried for JPEG, PNG, WebP and TIFF only; GIF and BMP are checked just as
        // whole files.
        if (file.extension() != ".gif" && file.extension() != ".bmp") {
            EXPECT_NE(sips({"-g", "pixelWidth", "-g", "pixelHeight", truncated(file).string()}).status, 0);
        }
    }
    // The name promises a JPEG but the bytes hold no image, so an answer based on the extension
    // would fail here.
    writeAll(dir / "noise.jpg", std::string(2048, 'x'));
    EXPECT_NE(sips({"-g", "format", (dir / "noise.jpg").string()}).status, 0);
    EXPECT_NE(sips({"-g", "format", (dir / "missing.jpg").string()}).status, 0);
}

TEST_F(ImageToolsTest, OnlyTheThreeCommandLinesAreAccepted) {
    const fs::path jpg = ffmpeg("b.jpg", "testsrc=size=64x48", {"-frames:v", "1"});
    // Apart from the empty one, each line is close to an accepted form: the height without the
    // width, two input files, png as the target format, quality 0, and a size that is not plain
    // digits. Status 2 means the command line was refused, while a well-formed call on an
    // unsuitable image gives 1.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"-g", "pixelHeight", jpg.string()},
        {"-g", "format", jpg.string(), jpg.string()},
        {"-s", "format", "png", "-s", "formatOptions", "95", "-Z", "100", jpg.string(), "--out", (dir / "o.jpg").string()},
        {"-s", "format", "jpeg", "-s", "formatOptions", "0", "-Z", "100", jpg.string(), "--out", (dir / "o.jpg").string()},
        {"-s", "format", "jpeg", "-s", "formatOptions", "95", "-Z", "1e3", jpg.string(), "--out", (dir / "o.jpg").string()},
    };
    for (const auto& args : refused) EXPECT_EQ(sips(args).status, 2);
    EXPECT_FALSE(fs::exists(dir / "o.jpg"));
}

TEST_F(ImageToolsTest, ConversionFitsTheLongestSideWithoutEnlarging) {
    const fs::path tall = ffmpeg("tall.tiff", "testsrc=size=300x900", {"-frames:v", "1"});
    const fs::path out = dir / "out.jpg";
    // The longest side is 900 and the limit 450, so the scale is 0.5 and 300 x 900 becomes 150 x
    // 450.
    ASSERT_EQ(sips({"-s", "format", "jpeg", "-s", "formatOptions", "95", "-Z", "450", tall.string(), "--out",
                    out.string()})
                  .status,
              0);
    std::string error;
    auto decoded = kavro::tools::decodeAnyImage(out.string(), error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(decoded->image.width(), 150);
    EXPECT_EQ(decoded->image.height(), 450);

    const fs::path small = dir / "small.jpg";
    // A limit of 4096 is above the longest side of 900. Scaling up to it would give a width of
    // 1365, so a width of 300 shows that the picture kept its size.
    ASSERT_EQ(sips({"-s", "format", "jpeg", "-s", "formatOptions", "80", "-Z", "4096", tall.string(), "--out",
                    small.string()})
                  .status,
              0);
    decoded = kavro::tools::decodeAnyImage(small.string(), error);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->image.width(), 300);
}

TEST_F(ImageToolsTest, ConvertedJpegsAreUpright) {
    kavro::Image image;
    image.frames.push_back(kavro::Frame::make(40, 20, 3));
    std::fill_n(image.frame().pixels.data(), image.frame().pixels.size(), std::uint8_t(100));
    // Orientation 6 asks for a quarter turn, so the stored 40 x 20 must come out as 20 x 40. The
    // limit of 100 below exceeds both sides, which leaves the turn as the only cause of a changed
    // size.
    image.exif.setOrientation(6);
    const auto bytes = kavro::encodeJpeg(image, 90);
    writeAll(dir / "turned.jpg", std::string(bytes.begin(), bytes.end()));
    const fs::path out = dir / "upright.jpg";
    ASSERT_EQ(sips({"-s", "format", "jpeg", "-s", "formatOptions", "90", "-Z", "100", (dir / "turned.jpg").string(),
                    "--out", out.string()})
                  .status,
              0);
    const std::string made = readAll(out);
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(made.data()), made.size());
    // Once the pixels are turned the tag must not say 6 any more, or a viewer would turn the
    // picture a second time.
    EXPECT_NE(kavro::readJpegExif(view).uprightOrientation(), 6);
    std::string error;
    const auto decoded = kavro::tools::decodeAnyImage(out.string(), error);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->image.width(), 20);
    EXPECT_EQ(decoded->image.height(), 40);
}

// A 3 × 2 RGB image whose six pixels all differ.
kavro::Image sixPixels() {
    kavro::Image image;
    image.frames.push_back(kavro::Frame::make(3, 2, 3));
    // i / 3 is the pixel and i % 3 the channel: the first pixel is 10, 11, 12 and the last 210,
    // 211, 212, so the values fit a byte and no two pixels share a red value.
    for (std::size_t i = 0; i < 18; ++i) image.frame().pixels[i] = std::uint8_t(10 + 40 * (i / 3) + i % 3);
    return image;
}

// Stores the rows exactly as they are in the image; the orientation is written as a tag only. The
// ASSERT leaves just this function, so the calling test goes on after a failed open.
void writeTiff(const fs::path& path, const kavro::Image& image, int orientation, bool dng = false) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    // The tags must be set before the first scanline, since libtiff lays out the data from them.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t(image.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, std::uint32_t(image.height()));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
    if (dng) {
        const std::uint8_t version[4] = {1, 4, 0, 0};
        TIFFSetField(tiff, TIFFTAG_DNGVERSION, version);
    }
    for (int y = 0; y < image.height(); ++y) TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(image.frame().row(y)), y, 0);
    TIFFClose(tiff);
}

// libtiff alone only flips: orientation 6 came out mirrored, 8 flipped.
TEST_F(ImageToolsTest, TiffsComeOutUprightInAllEightOrientations) {
    const kavro::Image stored = sixPixels();
    // The expected picture comes from bakeOrientation on the same pixels. Orientations 5 to 8 swap
    // the sides, so 3 x 2 becomes 2 x 3.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const fs::path file = dir / ("o" + std::to_string(orientation) + ".tiff");
        writeTiff(file, stored, orientation);
        kavro::Image tagged = stored;
        tagged.exif.setOrientation(orientation);
        const kavro::Image upright = kavro::bakeOrientation(tagged);
        std::string error;
        const auto decoded = kavro::tools::decodeAnyImage(file.string(), error);
        ASSERT_TRUE(decoded) << error;
        // The sizes are asserted first because the loops index both pictures with the bounds of
        // the expected one.
        ASSERT_EQ(decoded->image.width(), upright.width());
        ASSERT_EQ(decoded->image.height(), upright.height());
        for (int y = 0; y < upright.height(); ++y) {
            for (int x = 0; x < upright.width(); ++x) {
                // Decoded pixels have four samples and the expected ones three, hence the two
                // strides. Comparing the first sample is enough, because the six reds 10, 50, 90,
                // 130, 170 and 210 identify each pixel.
                EXPECT_EQ(decoded->image.frame().row(y)[x * 4], upright.frame().row(y)[x * 3]) << x << "," << y;
            }
        }
    }
}

TEST_F(ImageToolsTest, CameraRawFilesAreNotConvertedFromTheirThumbnail) {
    writeTiff(dir / "thumb.tiff", sixPixels(), 1);
    // The copy has the same bytes as thumb.tiff, which converts at the end of this test, so only
    // its name can cause the refusal. The second file is the reverse case: an ordinary extension,
    // but a DNG version tag inside.
    fs::copy_file(dir / "thumb.tiff", dir / "shot.NEF");
    writeTiff(dir / "digital-negative.tif", sixPixels(), 1, true);
    for (const char* name : {"shot.NEF", "digital-negative.tif"}) {
        SCOPED_TRACE(name);
        const fs::path out = dir / "out.jpg";
        EXPECT_EQ(sips({"-s", "format", "jpeg", "-s", "formatOptions", "95", "-Z", "4096", (dir / name).string(), "--out",
                        out.string()})
                      .status,
                  1);
        EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(sips({"-s", "format", "jpeg", "-s", "formatOptions", "95", "-Z", "4096", (dir / "thumb.tiff").string(),
                    "--out", (dir / "plain.jpg").string()})
                  .status,
              0);
}

TEST_F(ImageToolsTest, QuickLookWritesOnePngThumbnailForVideosAndImages) {
    const fs::path clip = ffmpeg("clip.mp4", "testsrc=size=640x360:rate=5:duration=1", {"-pix_fmt", "yuv420p"});
    const fs::path out = dir / "thumbs";
    fs::create_directory(out);
    const std::string ql = (kTools / "qlmanage").string();
    ASSERT_EQ(run({ql, "-t", "-s", "160", "-o", out.string(), clip.string()}).status, 0);
    std::string error;
    // The thumbnail's name is the full name of the source, extension included, plus ".png".
    // Fitting 640 x 360 into 160 scales by a quarter and gives 160 x 90.
    const auto thumb = kavro::tools::decodeAnyImage((out / "clip.mp4.png").string(), error);
    ASSERT_TRUE(thumb) << error;
    EXPECT_EQ(thumb->image.width(), 160);
    EXPECT_EQ(thumb->image.height(), 90);

    writeAll(dir / "noise.mov", std::string(4096, 'x'));
    EXPECT_NE(run({ql, "-t", "-s", "160", "-o", out.string(), (dir / "noise.mov").string()}).status, 0);
    EXPECT_EQ(run({ql, "-t", "-s", "big", "-o", out.string(), clip.string()}).status, 2);
    EXPECT_EQ(run({ql, "-p", clip.string()}).status, 2);
    // Still one entry, so none of the three failed calls above left a file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

}  // namespace
