/*
 * Allocates and frees pixel memory, lays out packed frames and inflates stored ICC data. A
 * PixelBuffer takes its memory from mmap or from new[], and a nonzero mapped_ records which, so
 * the destructor can give it back the right way. Frame::make turns a pixel format into a stride
 * and one such buffer, which must be written before it is read.
 */
#include "image_limits/image.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "image_limits/lazy_inflate.h"

namespace kavro {

namespace {
constexpr std::size_t kMapThreshold = 8u << 20;
constexpr std::size_t kHugePage = 2u << 20;
}  // namespace

PixelBuffer::PixelBuffer(std::size_t size) : size_(size) {
    if (size == 0) return;
    if (size >= kMapThreshold) {
        // Rounds up to whole 2 MiB pages: 9,000,000 bytes become 5 pages, or 10,485,760 bytes,
        // while size_ keeps the requested number.
        const std::size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Only a hint: if the kernel declines, the mapping still works with ordinary pages, so the
        // result is ignored.
        madvise(p, length, MADV_HUGEPAGE);
        data_ = static_cast<std::uint8_t*>(p);
        mapped_ = length;
        return;
    }
    data_ = new std::uint8_t[size];
}

PixelBuffer::PixelBuffer(const PixelBuffer& other) : PixelBuffer(other.size_) {
    if (size_) std::memcpy(data_, other.data_, size_);
}

PixelBuffer& PixelBuffer::operator=(const PixelBuffer& other) {
    if (this != &other) PixelBuffer(other).swap(*this);
    return *this;
}

PixelBuffer::~PixelBuffer() {
    if (mapped_) munmap(data_, mapped_);
    else delete[] data_;
}

Frame Frame::make(int width, int height, int channels, int bitsPerChannel) {
    Frame f;
    f.width = width;
    f.height = height;
    f.channels = channels;
    f.bitsPerChannel = bitsPerChannel;
    // Three 16-bit channels take 6 bytes per pixel, so a width of 100 gives a stride of 600.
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
