// Profile photo preparation against the image layer's own preview: the
// largest accepted photo (40 MP JPEG under 10 MB) made into the 512 × 512
// profile JPEG, beside decoding the same file, resizing it to 1600 px and
// encoding a JPEG. Each run is its own process so peak RSS is its own; then
// how fast a 50 MP JPEG is refused (by its header, before any decoding).
// With --make/--profile/--preview it runs one side, for farm-bench --vs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <tuple>
#include <cstdio>
#include <string>
#include <vector>

#include "image_limits/jpeg_encoder.h"
#include "image_limits/resize.h"
#include "kavro_common/errors.h"
#include "kavro_media/bounded_image.h"
#include "kavro_uploader/ui/settings/profile_photo_preparation.h"

namespace {

using Clock = std::chrono::steady_clock;

// A smooth, photo-like picture with a little grain, as a quality-80 JPEG.
QByteArray photoJpeg(int w, int h) {
    kavro::Image image;
    image.frames.push_back(kavro::Frame::make(w, h, 3));
    std::uint32_t noise = 12345;
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = image.frame().row(y);
        for (int x = 0; x < w; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int n = int(noise >> 27);
            row[x * 3] = std::uint8_t((x * 200 / w + y / 97) % 220 + n);
            row[x * 3 + 1] = std::uint8_t((y * 180 / h + x / 131) % 210 + n);
            row[x * 3 + 2] = std::uint8_t(((x + y) * 150 / (w + h)) + n);
        }
    }
    const auto jpeg = kavro::encodeJpeg(image, 80);
    return QByteArray(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size()));
}

QByteArray readAll(const std::string& path) {
    QFile file(QString::fromStdString(path));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

struct Run {
    double seconds;
    long peakKiB;
    int status;
};

template <typename Work>
Run inChild(Work work) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(work());
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss,
            WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

int ours(const std::string& path) {
    const QByteArray bytes = readAll(path);
    try {
        return kavro::prepareProfilePhotoBytes(bytes).isEmpty() ? 2 : 0;
    } catch (const kavro::FormatError&) {
        return 4;
    }
}

int preview(const std::string& path) {
    const QByteArray bytes = readAll(path);
    auto image = kavro::decodeBoundedImage(
        {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())});
    if (!image) return 3;
    const kavro::Image small = kavro::copyResize(*image, 1600, std::nullopt);
    image.reset();
    return kavro::encodeJpeg(small, 86).empty() ? 2 : 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // One side alone, for an outside timer that pairs runs:
    //   --make FILE (the 40 MP photo), --profile FILE, --preview FILE.
    if (argc > 2) {
        const std::string mode = argv[1], path = argv[2];
        if (mode == "--make") {
            QFile out(QString::fromStdString(path));
            out.open(QIODevice::WriteOnly);
            return out.write(photoJpeg(8000, 5000)) > 0 ? 0 : 1;
        }
        if (mode == "--profile") return ours(path);
        if (mode == "--preview") return preview(path);
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char pattern[] = "/tmp/kavro-profile-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    const std::string accepted = dir + "/40mp.jpg";
    const std::string refused = dir + "/50mp.jpg";
    for (const auto& [path, w, h] : {std::tuple{accepted, 8000, 5000}, std::tuple{refused, 8660, 5776}}) {
        QFile out(QString::fromStdString(path));
        out.open(QIODevice::WriteOnly);
        out.write(photoJpeg(w, h));
    }
    std::printf("40 MP JPEG %lld bytes (the largest accepted photo), %d rounds, medians\n",
                static_cast<long long>(QFile(QString::fromStdString(accepted)).size()), rounds);

    std::vector<double> a, b;
    long peakA = 0, peakB = 0;
    for (int i = 0; i < rounds; ++i) {
        const Run x = inChild([&] { return ours(accepted); });
        const Run y = inChild([&] { return preview(accepted); });
        if (x.status != 0 || y.status != 0) {
            std::printf("a run failed (profile %d, preview %d)\n", x.status, y.status);
            return 1;
        }
        a.push_back(x.seconds);
        b.push_back(y.seconds);
        peakA = std::max(peakA, x.peakKiB);
        peakB = std::max(peakB, y.peakKiB);
    }
    std::printf("profile 512 px  %.3f s  peak RSS %.1f MiB\n", median(a), peakA / 1024.0);
    std::printf("preview 1600 px %.3f s  peak RSS %.1f MiB\n", median(b), peakB / 1024.0);
    std::printf("time ratio %.2f (target at most 1.2), peak RSS under 200 MB: %s\n", median(a) / median(b),
                peakA * 1024.0 < 200e6 ? "yes" : "no");

    std::vector<double> c;
    for (int i = 0; i < rounds; ++i) {
        const Run r = inChild([&] { return ours(refused); });
        c.push_back(r.seconds);
        if (r.status != 4) std::printf("the 50 MP photo was not refused (%d)\n", r.status);
    }
    std::printf("50 MP JPEG refused by its header in %.3f s (above 40 megapixels)\n", median(c));
    std::filesystem::remove_all(dir);
    return 0;
}
