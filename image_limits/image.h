#pragma once
// The image model shared by the decoders, the resize and the encoders: an
// image is one or more frames of packed pixels plus the metadata that travels
// with a photo (EXIF, ICC profile, text entries).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image_limits/exif.h"

namespace kavro {

// A pixel buffer that is not zero-filled on allocation: decoders overwrite
// every byte, and clearing a 150 MB frame first would cost a full pass.
// Large buffers are mapped with transparent huge pages, which cuts the page
// faults of first touch by a factor of 512.
class PixelBuffer {
public:
    PixelBuffer() = default;
    explicit PixelBuffer(std::size_t size);
    PixelBuffer(const PixelBuffer& other);
    PixelBuffer& operator=(const PixelBuffer& other);
    PixelBuffer(PixelBuffer&& other) noexcept { swap(other); }
    PixelBuffer& operator=(PixelBuffer&& other) noexcept {
        PixelBuffer(std::move(other)).swap(*this);
        return *this;
    }
    ~PixelBuffer();

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    void swap(PixelBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(mapped_, other.mapped_);
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // length of the mapping, 0 for heap memory
};

// One frame: `channels` samples per pixel of `bitsPerChannel` bits (8 or 16;
// 16-bit samples are stored least significant byte first). A palette frame
// holds one 8-bit index per pixel and a palette of `paletteChannels` (3 or 4)
// bytes per entry.
struct Frame {
    int width = 0;
    int height = 0;
    int channels = 0;
    int bitsPerChannel = 8;
    std::size_t rowStride = 0;
    PixelBuffer pixels;
    std::vector<std::uint8_t> palette;
    int paletteChannels = 0;

    bool hasPalette() const noexcept { return paletteChannels > 0; }
    std::uint8_t* row(int y) noexcept { return pixels.data() + static_cast<std::size_t>(y) * rowStride; }
    const std::uint8_t* row(int y) const noexcept { return pixels.data() + static_cast<std::size_t>(y) * rowStride; }

    // Allocates a packed frame (stride = width × bytes per pixel).
    static Frame make(int width, int height, int channels, int bitsPerChannel = 8);
    // A frame of another size with this frame's format, channels and palette.
    Frame likeWithSize(int width, int height) const;
};

// An embedded ICC profile. A PNG keeps its profile deflate-compressed until
// someone asks for the bytes.
class IccProfile {
public:
    IccProfile() = default;
    IccProfile(std::string name, std::vector<std::uint8_t> data, bool compressed)
        : name_(std::move(name)), data_(std::move(data)), compressed_(compressed) {}

    const std::string& name() const noexcept { return name_; }
    bool isCompressed() const noexcept { return compressed_; }
    const std::vector<std::uint8_t>& storedData() const noexcept { return data_; }
    // The profile's bytes, inflated (at most the lazy-inflate cap) when stored compressed.
    std::vector<std::uint8_t> bytes() const;
    // Inflates the stored data in place so later reads are free.
    void decompress();

private:
    std::string name_;
    std::vector<std::uint8_t> data_;
    bool compressed_ = false;
};

struct Image {
    std::vector<Frame> frames;
    ExifData exif;
    std::optional<IccProfile> icc;
    std::vector<std::pair<std::string, std::string>> text;

    bool empty() const noexcept { return frames.empty() || frames.front().pixels.empty(); }
    int width() const noexcept { return frames.empty() ? 0 : frames.front().width; }
    int height() const noexcept { return frames.empty() ? 0 : frames.front().height; }
    Frame& frame() { return frames.front(); }
    const Frame& frame() const { return frames.front(); }
};

// Metadata known after a header read.
struct ImageInfo {
    int width = 0;
    int height = 0;
    int frameCount = 1;
};

}  // namespace kavro
