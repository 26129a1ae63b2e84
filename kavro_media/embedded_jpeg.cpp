#include "kavro_media/embedded_jpeg.h"

#include <cstring>

namespace kavro {
namespace {

// Work shared by every walk of one search. Each walk is bounded on its own,
// but a crafted buffer can hold a candidate every few bytes whose walks all
// run to their step limit; the shared budget keeps the whole search linear.
// It is far above what real files need (a few walks of real JPEGs plus
// candidates in noise that fail within a step or two).
struct SearchBudget {
    std::int64_t units;
    bool spent() const { return units <= 0; }
};

constexpr std::int64_t kScanBytesPerUnit = 64;

std::optional<EmbeddedJpeg> walk(std::span<const std::uint8_t> b, std::int64_t s, SearchBudget* budget) {
    const std::int64_t n = std::int64_t(b.size());
    if (s < 0 || s + 4 > n || b[std::size_t(s)] != 0xFF || b[std::size_t(s) + 1] != 0xD8) return std::nullopt;
    const std::int64_t end = std::min(s + kJpegWalkWindow, n);
    std::int64_t p = s + 2;
    int width = 0, height = 0, steps = 0;
    bool inScan = false;
    const std::uint8_t* d = b.data();
    for (;;) {
        if (p + 1 >= end) return std::nullopt;
        if (steps >= kJpegWalkSteps) return std::nullopt;
        ++steps;
        if (budget && --budget->units < 0) return std::nullopt;
        if (inScan) {
            // Entropy-coded data up to the next marker. Stuffed bytes take no
            // step: the window already bounds this work, and high-quality
            // photos hold millions of them. Restart markers take one each.
            const std::int64_t from = p;
            std::uint8_t next = 0;
            for (;;) {
                const void* ff = std::memchr(d + p, 0xFF, std::size_t(end - p));
                p = ff ? static_cast<const std::uint8_t*>(ff) - d : end;
                if (p + 1 >= end) break;
                next = d[p + 1];
                if (next != 0x00) break;
                p += 2;
            }
            if (budget) budget->units -= (std::min(p, end) - from) / kScanBytesPerUnit;
            if (p + 1 >= end) return std::nullopt;
            if (next >= 0xD0 && next <= 0xD7) {
                p += 2;
                continue;
            }
        }
        if (d[p] != 0xFF) return std::nullopt;
        std::int64_t m = p + 1;
        while (m < end && d[m] == 0xFF) ++m;
        if (m >= end) return std::nullopt;
        const int marker = d[m];
        if (marker == 0xD9) {
            if (width > 0 && height > 0) return EmbeddedJpeg{s, m + 1, width, height};
            return std::nullopt;
        }
        if (marker == 0xD8 || marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7)) return std::nullopt;
        if (m + 2 >= end) return std::nullopt;
        const std::int64_t length = std::int64_t(d[m + 1]) << 8 | d[m + 2];
        if (length < 2 || m + 1 + length > end) return std::nullopt;
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (marker != 0xC0 && marker != 0xC2) return std::nullopt;
            if (length < 8) return std::nullopt;
            const int h = d[m + 4] << 8 | d[m + 5];
            const int w = d[m + 6] << 8 | d[m + 7];
            if (w == 0 || h == 0 || w > kMaxDisplaySide || h > kMaxDisplaySide ||
                std::int64_t(w) * h > kMaxDisplayArea)
                return std::nullopt;
            width = w;
            height = h;
        }
        p = m + 1 + length;
        inScan = marker == 0xDA;
    }
}

}  // namespace

std::optional<EmbeddedJpeg> inspectDisplayJpeg(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    return walk(bytes, offset, nullptr);
}

std::optional<std::span<const std::uint8_t>> largestDisplayJpeg(std::span<const std::uint8_t> bytes,
                                                                JpegSearchStats* stats) {
    const std::int64_t n = std::int64_t(bytes.size());
    const std::int64_t allowance = 4 * std::int64_t(kJpegWalkSteps) + n / 4;
    SearchBudget budget{allowance};
    std::optional<EmbeddedJpeg> best;
    std::int64_t b = 0;
    while (b + 1 < n && !budget.spent()) {
        const void* ff = std::memchr(bytes.data() + b, 0xFF, std::size_t(n - b - 1));
        if (!ff) break;
        const std::int64_t at = static_cast<const std::uint8_t*>(ff) - bytes.data();
        if (bytes[std::size_t(at) + 1] != 0xD8) {
            b = at + 1;
            continue;
        }
        auto found = walk(bytes, at, &budget);
        if (!found) {
            b = at + 1;
            continue;
        }
        if (!best || std::int64_t(found->width) * found->height > std::int64_t(best->width) * best->height) best = found;
        b = found->end;
    }
    if (stats) stats->work = allowance - budget.units;
    if (!best) return std::nullopt;
    return bytes.subspan(std::size_t(best->start), std::size_t(best->end - best->start));
}

}  // namespace kavro
