// The cost of the protected helper: the same ffmpeg first-frame probe run
// directly and through kavro_media_sandbox (workspace, copy, profile,
// supervisor, Landlock and seccomp), 20 runs each, medians compared; the
// launcher alone is measured too, to tell its share from the helper's.
#include "media_sandbox/tests/sandbox_test_support.h"

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

using namespace kavro::sandbox::test;

namespace {

constexpr int kRuns = 20;

// CPU time of every finished descendant, in ms: steadier than wall time on a busy machine.
double childrenCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Wall and CPU time of one run; false when it failed.
struct Timing {
    std::vector<double> wall;
    std::vector<double> cpu;
    bool measure(const std::vector<std::string>& args) {
        const double cpuBefore = childrenCpuMs();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = runProcess(args).status == 0;
        wall.push_back(secondsSince(start) * 1000);
        cpu.push_back(childrenCpuMs() - cpuBefore);
        return ok;
    }
};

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
    const auto tail = probeArguments(clip);
    Timing direct;
    Timing launched;
    Timing sandboxed;
    for (int i = 0; i < kRuns; ++i) {
        std::vector<std::string> args = {ffmpeg.string()};
        args.insert(args.end(), tail.begin(), tail.end());
        if (!direct.measure(args)) {
            std::fprintf(stderr, "direct run failed\n");
            return 1;
        }

        const fs::path ws = dir.workspace(std::to_string(i));
        args = {buildHelper().string(), "--workspace", ws.string(), "--tool", ffmpeg.string(), "--timeout-ms",
                "45000", "--input", clip.string(), "--"};
        args.insert(args.end(), tail.begin(), tail.end());
        if (!sandboxed.measure(args)) {
            std::fprintf(stderr, "helper run failed\n");
            return 1;
        }

        // The launcher alone, over the profile and private copy the helper just made.
        args = {buildLauncher().string(), "-f", (ws / "decoder.sb").string(), ffmpeg.string()};
        for (const auto& argument : tail) {
            args.push_back(argument == clip.string() ? (ws / "input" / "media-0.mp4").string() : argument);
        }
        if (!launched.measure(args)) {
            std::fprintf(stderr, "launcher run failed\n");
            return 1;
        }
    }
    std::printf("ffmpeg first-frame probe, median of %d runs (wall / CPU of all processes)\n", kRuns);
    const auto row = [](const char* name, const Timing& t) {
        std::printf("  %-16s %8.1f ms / %8.1f ms\n", name, median(t.wall), median(t.cpu));
    };
    row("direct:", direct);
    row("launcher only:", launched);
    row("through helper:", sandboxed);
    const double d = median(direct.wall);
    const double s = median(sandboxed.wall);
    std::printf("  ratio helper/direct: %.3f wall, %.3f CPU; added per run: %.1f ms wall (target: under 30 ms)\n",
                s / d, median(sandboxed.cpu) / median(direct.cpu), s - d);
    return 0;
}
