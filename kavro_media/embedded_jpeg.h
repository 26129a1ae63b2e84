#pragma once
// Finding and proving JPEGs inside untrusted buffers (the previews that
// cameras embed in RAW files) by walking marker segments, without decoding.
#include <cstdint>
#include <optional>
#include <span>

namespace kavro {

struct EmbeddedJpeg {
    std::int64_t start;  // offset of its FF D8
    std::int64_t end;    // offset just past its FF D9
    int width;
    int height;
};

inline constexpr int kMaxDisplaySide = 40000;
inline constexpr std::int64_t kMaxDisplayArea = 120000000;
inline constexpr std::int64_t kJpegWalkWindow = 67108864;
inline constexpr int kJpegWalkSteps = 100000;

// Proves that a complete baseline or progressive JPEG of reasonable size
// starts at `offset`; none otherwise. Looks at most 64 MiB past the start
// and takes at most 100,000 steps: one per marker segment, restart marker
// and the end marker (stuffed bytes in entropy-coded data take none).
std::optional<EmbeddedJpeg> inspectDisplayJpeg(std::span<const std::uint8_t> bytes, std::int64_t offset);

// What one search cost: walk steps plus scanned entropy bytes / 64.
struct JpegSearchStats {
    std::int64_t work = 0;
};

// The largest proven JPEG inside `bytes` (the first of equal areas), as a
// view of the caller's buffer. The whole search is bounded by a work budget
// linear in the buffer's size.
std::optional<std::span<const std::uint8_t>> largestDisplayJpeg(std::span<const std::uint8_t> bytes,
                                                                JpegSearchStats* stats = nullptr);

}  // namespace kavro
