// Probe plus preview through the application's whole path (kavro_driver
// `probe` then `preview`: protected helper, sandbox launcher, bundled
// decoders, in-process pixel work) against FFmpeg (and LibRaw for the RAW
// file) making the same preview directly, for a 24-megapixel JPEG and a RAW
// file. Prints the median wall time and the peak RSS of the largest process
// of each tree, their ratio, and the sandbox's share: the probe through the
// helper against the same probe tool run directly.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "image_limits/image.h"
#include "image_limits/jpeg_encoder.h"

// Builds two synthetic pictures in a temporary directory, then times external programs working on
// them and prints a comparison for each picture. main describes each picture as a fixture holding
// the peer's command lines and a direct probe command. Each round turns these into samples through
// runSteps and runOnce, and median picks one sample per series for report. The programs' own
// output is discarded, so success is judged from exit codes. The steps of a round share one output
// directory, which is emptied before each timed sequence.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The build directory is fixed at compile time. The three paths are initialised in the order
// written, so kBuild must stay above the two that extend it.
const fs::path kBuild = KAVRO_BUILD_DIR;
const fs::path kTools = kBuild / "Kavro Haven" / "Contents" / "Resources" / "native_tools";
const fs::path kDriver = kBuild / "tools" / "kavro_driver";

struct Sample {
    double seconds = 0;
    long peakKb = 0;
    bool ok = false;
};

// One program run, quiet; wall time and the peak RSS of its largest process.
Sample runOnce(const std::vector<std::string>& args) {
    // The pointers borrow from args, which has to stay alive and unchanged until the spawn. The
    // list needs its closing null, and args[0] must be a path, because posix_spawn does not search
    // PATH.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so process creation counts towards the wall time.
    const auto start = Clock::now();
    pid_t pid = 0;
    Sample sample;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return sample;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sample.peakKb = usage.ru_maxrss;
    // A process killed by a signal has no exit code, so WIFEXITED is tested first; such a run
    // counts as failed, like a nonzero exit.
    sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return sample;
}

// Several steps in a row, as one sample (time summed, peak the largest).
Sample runSteps(const std::vector<std::vector<std::string>>& steps, const std::function<void()>& before = {}) {
    // ok starts true here, unlike in a fresh Sample, because each step is combined into it with a
    // logical and.
    Sample total{0, 0, true};
    // Preparation runs before the first step's clock starts, so its cost stays out of the total.
    if (before) before();
    for (const auto& step : steps) {
        const Sample s = runOnce(step);
        total.seconds += s.seconds;
        total.peakKb = std::max(total.peakKb, s.peakKb);
        total.ok = total.ok && s.ok;
    }
    return total;
}

// Sorts by time and returns the whole middle sample, so the peak and the ok flag belong to that
// same run rather than being medians of their own. The list must not be empty; with three samples,
// index 1 is taken.
Sample median(std::vector<Sample> samples) {
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
    return samples[samples.size() / 2];
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A photo-like 6000 × 4000 picture: gradients with fine texture.
std::vector<std::uint8_t> largeJpeg(int w, int h) {
    kavro::Image image;
    image.frames.push_back(kavro::Frame::make(w, h, 3));
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = image.frame().row(y);
        for (int x = 0; x < w; ++x) {
            // The unsigned products wrap harmlessly, and the shift keeps the top five bits, giving
            // 0 to 31. The gradients below reach at most 199, so the sum stays within 230 and fits
            // a byte.
            const unsigned noise = (unsigned(x) * 2654435761u ^ unsigned(y) * 40503u) >> 27;
            row[x * 3] = std::uint8_t(x * 200 / w + noise);
            row[x * 3 + 1] = std::uint8_t(y * 200 / h + noise);
            row[x * 3 + 2] = std::uint8_t(((x ^ y) & 63) + 60);
        }
    }
    return kavro::encodeJpeg(image, 90);
}

// The low byte comes first, so 42 becomes the bytes 42, 0. The braces build the string from a list
// of characters, which keeps zero bytes that a C string would cut off.
std::string le16(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(std::uint16_t(v & 0xFFFF)) + le16(std::uint16_t(v >> 16)); }

// An uncompressed 16-bit Bayer DNG without an embedded preview, so that the
// preview needs a full LibRaw development.
std::string largeDng(std::uint32_t w, std::uint32_t h) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::string value;
    };
    std::string identity;
    // Nine rationals, each a numerator and a denominator of 1; indices 0, 4 and 8 get numerator 1,
    // forming the diagonal of a 3 × 3 identity matrix in 72 bytes.
    for (int i = 0; i < 9; ++i) identity += le32(i % 4 == 0 ? 1u : 0u) + le32(1u);
    const std::string model = std::string("Kavro Bench") + '\0';
    // TIFF wants directory entries in ascending tag order. Inserting one before tag 273 also
    // shifts the fixed index used to patch it below.
    std::vector<Entry> entries = {
        {254, 4, 1, le32(0)},          {256, 4, 1, le32(w)},           {257, 4, 1, le32(h)},
        {258, 3, 1, le16(16)},         {259, 3, 1, le16(1)},           {262, 3, 1, le16(32803)},
        {273, 4, 1, {}},               {277, 3, 1, le16(1)},           {278, 4, 1, le32(h)},
        {279, 4, 1, le32(w * h * 2)},  {284, 3, 1, le16(1)},           {33421, 3, 2, le16(2) + le16(2)},
        {33422, 1, 4, std::string("\0\1\1\2", 4)}, {50706, 1, 4, std::string("\1\4\0\0", 4)},
        {50708, 2, std::uint32_t(model.size()), model}, {50717, 4, 1, le32(65535)}, {50721, 10, 9, identity},
        {50778, 3, 1, le16(21)},
    };
    // Header 8, entry count 2, 12 bytes per entry and 4 for the next-directory offset: 18 entries
    // give 230.
    const auto ifdEnd = std::uint32_t(8 + 2 + entries.size() * 12 + 4);
    std::string extra;
    for (auto& e : entries) {
        // An entry has room for four value bytes. Longer values move to extra and leave their file
        // offset behind: the 12-byte model lands at 230, the matrix at 242.
        if (e.value.size() > 4) {
            const auto at = std::uint32_t(ifdEnd + extra.size());
            extra += e.value;
            e.value = le32(at);
        }
    }
    // Entry 6 is tag 273, the start of the pixel data. It can be set only once extra has its final
    // size; here 230 + 84 gives 314.
    entries[6].value = le32(std::uint32_t(ifdEnd + extra.size()));
    std::string dng = "II" + le16(42) + le32(8) + le16(std::uint16_t(entries.size()));
    // Short values sit at the front of the four-byte field and are padded with zeros, as
    // little-endian TIFF expects.
    for (const auto& e : entries) dng += le16(e.tag) + le16(e.type) + le32(e.count) + e.value + std::string(4 - e.value.size(), '\0');
    dng += le32(0) + extra;
    dng.reserve(dng.size() + std::size_t(w) * h * 2);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) dng += le16(std::uint16_t((x * 7 + y * 5) * 13 & 0xFFFF));
    }
    return dng;
}

void report(const char* name, const Sample& ours, const Sample& peer, const Sample& probeHelper,
            const Sample& probeDirect) {
    std::printf("%s\n", name);
    std::printf("  ours (probe + preview) : %7.3f s  peak %7ld KB%s\n", ours.seconds, ours.peakKb,
                ours.ok ? "" : "  (FAILED)");
    std::printf("  peer (direct decoders) : %7.3f s  peak %7ld KB%s\n", peer.seconds, peer.peakKb,
                peer.ok ? "" : "  (FAILED)");
    std::printf("  ratio ours/peer        : time %.2f  memory %.2f\n", ours.seconds / peer.seconds,
                double(ours.peakKb) / double(peer.peakKb));
    // Timing noise can make the direct probe the slower one, so the difference is held at zero.
    // With 0.30 s against 0.10 s and 2.0 s for ours, the line shows 0.200 s and 10%.
    const double overhead = std::max(0.0, probeHelper.seconds - probeDirect.seconds);
    std::printf("  sandbox share          : probe %.3f s through the helper vs %.3f s direct; "
                "%.3f s overhead per run, %.0f%% of ours\n",
                probeHelper.seconds, probeDirect.seconds, overhead, 100.0 * overhead / ours.seconds);
}

}  // namespace

int main() {
    // mkdtemp writes the unique name over the X characters, so this must be a writable array.
    char templ[] = "/tmp/kavro-bench-XXXXXX";
    if (!::mkdtemp(templ)) return 1;
    const fs::path dir = templ;
    const fs::path jpeg = dir / "photo24mp.jpg";
    const fs::path raw = dir / "photo.dng";
    writeFile(jpeg, largeJpeg(6000, 4000));
    {
        const std::string dng = largeDng(4000, 3000);
        std::ofstream(raw, std::ios::binary) << dng;
    }
    const fs::path out = dir / "out";
    // Removing a directory that does not exist yet is no error, so the first call works too. The
    // directory must be recreated because the peer's ffmpeg writes its result into it.
    const auto fresh = [&out] {
        fs::remove_all(out);
        fs::create_directory(out);
    };
    const std::string ffmpeg = (kTools / "ffmpeg").string();
    const std::string dcraw = (kTools / "dcraw_emu").string();
    const std::string sips = (kTools / "sips").string();
    // Fits the picture inside a 1600 × 1600 box and keeps its proportions: 6000 × 4000 becomes
    // about 1600 × 1067.
    const std::string scale = "scale=1600:1600:force_original_aspect_ratio=decrease";
    constexpr int kRuns = 3;

    struct Fixture {
        const char* name;
        fs::path file;
        std::vector<std::vector<std::string>> peer;
        std::vector<std::string> directProbe;
    };
    const fs::path tiff = dir / "developed.tiff";
    // Peer steps run in the listed order: for the DNG, ffmpeg reads the TIFF that dcraw_emu has
    // just written. stdin is inherited from this program, hence -nostdin.
    const std::vector<Fixture> fixtures = {
        {"24-megapixel JPEG (RAW photos)", jpeg,
         {{ffmpeg, "-nostdin", "-v", "error", "-y", "-i", jpeg.string(), "-vf", scale, "-q:v", "3",
           (out / "peer.jpg").string()}},
         {sips, "-g", "pixelWidth", "-g", "pixelHeight", jpeg.string()}},
        {"12-megapixel DNG without embedded preview", raw,
         {{dcraw, "-w", "-q", "3", "-o", "1", "-T", "-Z", tiff.string(), raw.string()},
          {ffmpeg, "-nostdin", "-v", "error", "-y", "-i", tiff.string(), "-vf", scale, "-q:v", "3",
           (out / "peer.jpg").string()}},
         {dcraw, "-h", "-q", "0", "-T", "-Z", (dir / "check.tiff").string(), raw.string()}},
    };
    for (const Fixture& f : fixtures) {
        std::vector<Sample> ours, peer, probeHelper, probeDirect;
        // The four measurements take turns within each round, so a slow spell of the machine is
        // spread over them instead of hitting one series.
        for (int i = 0; i < kRuns; ++i) {
            ours.push_back(runSteps({{kDriver.string(), "probe", f.file.string(), "rawPhotos"},
                                     {kDriver.string(), "preview", f.file.string(), "rawPhotos", out.string()}},
                                    fresh));
            peer.push_back(runSteps(f.peer, fresh));
            probeHelper.push_back(runOnce({kDriver.string(), "probe", f.file.string(), "rawPhotos"}));
            fs::remove(dir / "check.tiff");
            probeDirect.push_back(runOnce(f.directProbe));
        }
        report(f.name, median(ours), median(peer), median(probeHelper), median(probeDirect));
    }
    fs::remove_all(dir);
    return 0;
}
