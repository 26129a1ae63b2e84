// The cost of the protected helper: the same ffmpeg first-frame probe run
// directly and through kavro_media_sandbox (workspace, copy, profile,
// supervisor, Landlock and seccomp), 20 runs each, medians compared; the
// launcher alone is measured too, to tell its share from the helper's.
#include "media_sandbox/tests/sandbox_test_support.h"

#include <algorithm>
#include <cstdio>

using namespace kavro::sandbox::test;

namespace {

constexpr int kRuns = 20;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<std::string> probeArguments(const fs::path& clip) {
    return {"-nostdin", "-protocol_whitelist", "file,pipe", "-max_alloc", "268435456", "-threads", "2",
            "-v", "error", "-i", clip.string(), "-map", "0:v:0", "-frames:v", "1", "-f", "null", "-y", "/dev/null"};
}

}  // namespace

int main() {
    TempDir dir;
    const fs::path clip = dir / "clip.mp4";
    const ProcessResult made = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                           "testsrc=size=320x240:rate=25:duration=2", "-pix_fmt", "yuv420p",
                                           clip.string()});
    if (made.status != 0) {
        std::fprintf(stderr, "cannot make the clip: %s", made.err.c_str());
        return 1;
    }
    const fs::path ffmpeg = buildTools() / "ffmpeg";
    std::vector<double> direct;
    std::vector<double> launched;
    std::vector<double> sandboxed;
    for (int i = 0; i < kRuns; ++i) {
        std::vector<std::string> args = {ffmpeg.string()};
        const auto tail = probeArguments(clip);
        args.insert(args.end(), tail.begin(), tail.end());
        auto start = std::chrono::steady_clock::now();
        if (runProcess(args).status != 0) {
            std::fprintf(stderr, "direct run failed\n");
            return 1;
        }
        direct.push_back(secondsSince(start) * 1000);

        const fs::path ws = dir.workspace(std::to_string(i));
        args = {buildHelper().string(), "--workspace", ws.string(), "--tool", ffmpeg.string(), "--timeout-ms",
                "45000", "--input", clip.string(), "--"};
        args.insert(args.end(), tail.begin(), tail.end());
        start = std::chrono::steady_clock::now();
        const ProcessResult run = runProcess(args);
        if (run.status != 0) {
            std::fprintf(stderr, "helper run failed (%d): %s", run.status, run.err.c_str());
            return 1;
        }
        sandboxed.push_back(secondsSince(start) * 1000);

        // The launcher alone, over the profile and private copy the helper just made.
        args = {buildLauncher().string(), "-f", (ws / "decoder.sb").string(), ffmpeg.string()};
        for (const auto& argument : tail) {
            args.push_back(argument == clip.string() ? (ws / "input" / "media-0.mp4").string() : argument);
        }
        start = std::chrono::steady_clock::now();
        if (runProcess(args).status != 0) {
            std::fprintf(stderr, "launcher run failed\n");
            return 1;
        }
        launched.push_back(secondsSince(start) * 1000);
    }
    const double d = median(direct);
    const double l = median(launched);
    const double s = median(sandboxed);
    std::printf("ffmpeg first-frame probe, median of %d runs\n", kRuns);
    std::printf("  direct:          %8.1f ms\n", d);
    std::printf("  launcher only:   %8.1f ms\n", l);
    std::printf("  through helper:  %8.1f ms\n", s);
    std::printf("  ratio helper/direct: %.3f, added per run: %.1f ms (target: under 30 ms)\n", s / d, s - d);
    return 0;
}
