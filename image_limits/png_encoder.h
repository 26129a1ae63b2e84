#pragma once
// A streaming PNG encoder: rows are filtered and compressed one at a time and
// the compressed stream is cut into 65,536-byte data chunks as it comes.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <zlib.h>

#include "image_limits/image.h"

namespace kavro {

inline constexpr std::size_t kPngDataChunk = 65536;

// A streaming zlib compressor whose output pieces go to a callback as they
// are produced.
class PngDeflater {
public:
    using Sink = std::function<void(std::span<const std::uint8_t>)>;
    explicit PngDeflater(Sink sink, int level = Z_DEFAULT_COMPRESSION);
    ~PngDeflater();
    PngDeflater(const PngDeflater&) = delete;
    PngDeflater& operator=(const PngDeflater&) = delete;

    void add(std::span<const std::uint8_t> bytes);
    void close();

private:
    void pump(int flush);

    Sink sink_;
    z_stream z_{};
    std::vector<std::uint8_t> out_;
    bool open_ = false;
};

// A PNG of the image; more than one frame makes an animated PNG.
std::vector<std::uint8_t> encodePng(const Image& image);

}  // namespace kavro
