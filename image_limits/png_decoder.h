#pragma once
// A streaming PNG decoder: refuses oversize images at the header chunk, reads
// rows through the lazy inflate stream (the inflated data is never held
// whole), answers none for truncated or malformed data and keeps an ICC
// profile compressed until someone asks for its bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image_limits/decoder.h"

namespace kavro {

struct PngHeader {
    int width = 0;
    int height = 0;
    int bitDepth = 0;
    int colorType = 0;
    int filterMethod = 0;
    int interlaceMethod = 0;
    std::vector<std::uint8_t> palette;       // RGB triplets
    std::vector<std::uint8_t> transparency;  // raw tRNS payload
    bool hasTransparency = false;
    std::string iccName;
    std::vector<std::uint8_t> iccCompressed;
    bool hasIcc = false;
    std::vector<std::pair<std::string, std::string>> text;
    int frameCount = 1;
    std::vector<std::size_t> idatChunks;  // offsets of the chunks' length fields
};

class PngDecoder final : public Decoder {
public:
    explicit PngDecoder(std::int64_t maxPixels = defaultMaxPixels) : maxPixels_(maxPixels) {}
    ImageFormat format() const override { return ImageFormat::png; }
    std::optional<ImageInfo> startDecode(Bytes bytes) override;
    std::optional<Image> decodeFrame(int index = 0) override;

    const std::optional<PngHeader>& header() const noexcept { return header_; }

private:
    std::optional<ImageInfo> readHeader();
    std::optional<Image> decodeRows();

    std::int64_t maxPixels_;
    Bytes bytes_;
    std::optional<PngHeader> header_;
};

}  // namespace kavro
