// Preview making on large photos: our bounded decode (banded JPEG with
// upright output), oriented average resize to 1600 px and JPEG quality 86,
// against ImageMagick's `convert` doing the same on the same file. Each run is
// its own process so peak RSS is measured per run. Then PNG decoding of a
// 6000 × 4000 RGBA image against libpng's simplified read, in process.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_limits/jpeg_encoder.h"
#include "image_limits/jpeg_markers.h"
#include "image_limits/png_decoder.h"
#include "image_limits/png_encoder.h"
#include "image_limits/resize.h"
#include "kavro_media/bounded_image.h"

// Builds a synthetic photo in a temporary folder, once plain and once tagged as rotated, and times
// turning each into a preview. Every preview run is a child process: ours is forked, convert is
// spawned, and waitFor reaps either one for its time, peak memory and status. Rounds alternate the
// two sides, so slow drift of the machine touches both. The PNG comparison needs no files or
// children: one encoded image in memory is decoded by both sides in turn. Inputs must be written
// before any child starts, because children read them by path.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using ByteVec = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, not an error. The streambuf iterators copy
// raw bytes and skip no whitespace.
ByteVec readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteVec(std::istreambuf_iterator<char>(in), {});
}

// The stream is flushed and closed on return, so a child started afterwards sees the whole file.
void writeFile(const std::string& path, const ByteVec& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A 50-megapixel photo-like picture as a baseline 4:2:0 JPEG.
ByteVec makeLargeJpeg(int w, int h) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager must be in place before the create call, which may already report through
    // it. The standard one ends the process on a fatal error.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer and zero size libjpeg allocates and grows the memory itself; the caller
    // owns it and must free it.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Needs the input colour space set first. For RGB input it selects YCbCr with halved chroma
    // both ways, which is the 4:2:0 of the heading.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 92, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(std::size_t(w) * 3);
    // A fixed seed makes the same picture on every run; the multiplication wraps at 32 bits.
    std::uint32_t noise = 12345;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // The top three bits give 0 to 7, so the channels peak at 206, 226 and 246 and never
            // wrap a byte.
            const int n = int(noise >> 29);
            row[std::size_t(x) * 3] = std::uint8_t((x / 7 + y / 11) % 200 + n);
            row[std::size_t(x) * 3 + 1] = std::uint8_t((x * y / 4096) % 220 + n);
            row[std::size_t(x) * 3 + 2] = std::uint8_t((y / 5) % 240 + n);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The pointer and size are final only after jpeg_finish_compress, and destroying the
    // compressor does not free the buffer.
    ByteVec bytes(out, out + size);
    std::free(out);
    return bytes;
}

// The status is the raw wait status, zero only for a clean exit: the child's _exit(3) shows up as
// 768.
struct Run {
    double seconds;
    long peakKiB;
    int status;
};

Run waitFor(pid_t pid, Clock::time_point start) {
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would keep the largest of
    // all so far. Linux gives the peak in KiB.
    wait4(pid, &status, 0, &usage);
    return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss, status};
}

// The child leaves through _exit, so it neither goes on into the parent's code nor flushes output
// the parent had buffered, which would print twice.
Run runOurs(const std::string& in, const std::string& out) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const ByteVec bytes = readFile(in);
        auto image = kavro::decodeBoundedImage({bytes.data(), bytes.size()});
        if (!image) _exit(3);
        const kavro::Image small = kavro::copyResize(*image, 1600, std::nullopt);
        // Drops the full-size picture before encoding, so it does not add to the encoder's memory.
        image.reset();
        writeFile(out, kavro::encodeJpeg(small, 86));
        _exit(0);
    }
    return waitFor(pid, start);
}

Run runConvert(const std::string& in, const std::string& out) {
    // Pixels beyond these limits would go to disk. The orientation is applied before the resize,
    // so 1600 is the width of the upright picture.
    std::vector<std::string> args = {"/usr/bin/convert", "-limit", "memory", "4GiB", "-limit", "map", "8GiB",
                                     "-limit", "area", "1GP", in, "-auto-orient",
                                     "-resize", "1600x", "-quality", "86", out};
    std::vector<char*> argv;
    // These pointers lead into args, which must not change until the spawn. The closing null ends
    // the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    // A failed spawn returns a nonzero status, which the caller treats like any failed run.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {0, 0, -1};
    return waitFor(pid, start);
}

// Sorts its own copy and needs at least one value. An even count takes the upper middle: 1, 2, 3,
// 4 gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void comparePreview(const std::string& label, const std::string& in, const std::string& dir, int rounds) {
    std::vector<double> ours, theirs;
    long oursPeak = 0, theirsPeak = 0;
    for (int i = 0; i < rounds; ++i) {
        Run a = runOurs(in, dir + "/ours.jpg");
        Run b = runConvert(in, dir + "/convert.jpg");
        // One failure gives up the whole comparison, so no median is drawn from partial rounds.
        if (a.status != 0 || b.status != 0) {
            std::printf("%s: a run failed (ours %d, convert %d)\n", label.c_str(), a.status, b.status);
            return;
        }
        ours.push_back(a.seconds);
        theirs.push_back(b.seconds);
        // Memory keeps the worst round, while time takes the median.
        oursPeak = std::max(oursPeak, a.peakKiB);
        theirsPeak = std::max(theirsPeak, b.peakKiB);
    }
    const double mo = median(ours), mt = median(theirs);
    std::printf("%-28s ours %7.3f s  convert %7.3f s  time ratio %.2f   peak RSS ours %6.1f MiB  convert %6.1f MiB  ratio %.2f\n",
                label.c_str(), mo, mt, mo / mt, oursPeak / 1024.0, theirsPeak / 1024.0, double(oursPeak) / double(theirsPeak));
}

void comparePng(int rounds) {
    kavro::Image image;
    image.frames.push_back(kavro::Frame::make(6000, 4000, 4));
    auto& px = image.frame().pixels;
    // A row is 24000 bytes, so this adds column / 24, channel * 40 and row / 16. Column 24, row
    // 16, channel 2 gives 1 + 80 + 1 = 82; larger sums wrap at 256.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t((i / 4 % 6000) / 24 + (i % 4) * 40 + (i / 24000) / 16);
    const ByteVec png = kavro::encodePng(image);
    // Frees the 96 MB of raw pixels before any timing.
    image.frames.clear();
    std::vector<double> ours, theirs;
    ByteVec buffer(std::size_t(6000) * 4000 * 4);
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        kavro::PngDecoder decoder;
        decoder.startDecode({png.data(), png.size()});
        auto decoded = decoder.decodeFrame(0);
        ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!decoded) std::printf("our PNG decode failed\n");

        t0 = Clock::now();
        png_image ref;
        // libpng's simplified read wants a zeroed structure with its version set before the first
        // call.
        std::memset(&ref, 0, sizeof ref);
        ref.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&ref, png.data(), png.size());
        // Set between the two calls: the first fills in the format found in the file, the second
        // converts to the one asked for here. The stride of 0 means tightly packed rows.
        ref.format = PNG_FORMAT_RGBA;
        png_image_finish_read(&ref, nullptr, buffer.data(), 0, nullptr);
        theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        png_image_free(&ref);
    }
    const double mo = median(ours), mt = median(theirs);
    std::printf("%-28s ours %7.3f s  libpng  %7.3f s  time ratio %.2f\n", "PNG 6000x4000 RGBA decode", mo, mt, mo / mt);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number counts as 0 and is raised to one round, so the medians have a
    // value.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // mkdtemp writes the final name into this array, so it cannot be a constant.
    char pattern[] = "/tmp/kavro-image-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    const ByteVec plain = makeLargeJpeg(8660, 5776);
    kavro::ExifData exif;
    // Orientation 6 asks for a quarter turn clockwise on display, so this input adds the cost of
    // turning the picture upright.
    exif.setOrientation(6);
    const ByteVec turned = *kavro::writeJpegExif({plain.data(), plain.size()}, exif);
    writeFile(dir + "/plain.jpg", plain);
    writeFile(dir + "/turned.jpg", turned);
    std::printf("50 MP baseline 4:2:0 JPEG, %zu bytes; %d rounds; medians\n", plain.size(), rounds);
    // Stops once the two inputs are written, before any comparison. It is the second argument, so
    // a round count must come before it.
    if (argc > 2 && std::string(argv[2]) == "--keep") {
        std::printf("files kept in %s\n", dir.c_str());
        return 0;
    }
    comparePreview("preview 1600 px", dir + "/plain.jpg", dir, rounds);
    comparePreview("preview 1600 px, tagged 6", dir + "/turned.jpg", dir, rounds);
    comparePng(rounds);
    if (argc > 2 && std::string(argv[2]) == "--keep") std::printf("files kept in %s\n", dir.c_str());
    else std::filesystem::remove_all(dir);
    return 0;
}
