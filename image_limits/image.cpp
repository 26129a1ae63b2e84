#include "image_limits/image.h"

#include "image_limits/lazy_inflate.h"

namespace kavro {

Frame Frame::make(int width, int height, int channels, int bitsPerChannel) {
    Frame f;
    f.width = width;
    f.height = height;
    f.channels = channels;
    f.bitsPerChannel = bitsPerChannel;
    f.rowStride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels * bitsPerChannel / 8);
    f.pixels = PixelBuffer(f.rowStride * static_cast<std::size_t>(height));
    return f;
}

Frame Frame::likeWithSize(int width, int height) const {
    Frame f = make(width, height, channels, bitsPerChannel);
    f.palette = palette;
    f.paletteChannels = paletteChannels;
    return f;
}

std::vector<std::uint8_t> IccProfile::bytes() const {
    if (!compressed_) return data_;
    return inflateCapped(data_);
}

void IccProfile::decompress() {
    if (!compressed_) return;
    data_ = inflateCapped(data_);
    compressed_ = false;
}

}  // namespace kavro
