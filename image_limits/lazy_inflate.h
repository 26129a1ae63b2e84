#pragma once
// Lazy inflate: compressed input is fed to zlib only when a reader asks for
// bytes that have not been produced yet, and inflated bytes live in a sliding
// window that forgets what the reader has moved past. A small file holding a
// zlib bomb therefore costs only what its reader actually consumes.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <zlib.h>

namespace kavro {

class DecodeWindow;

inline constexpr std::size_t kInflateInputChunk = 65536;
inline constexpr std::size_t kInflateWindowStart = 65536;
inline constexpr std::size_t kInflateCap = 16777216;

// The producer: feeds the compressed input (a zlib stream) to the inflater
// one 65,536-byte chunk at a time.
class NativeChunkDecoder {
public:
    explicit NativeChunkDecoder(std::vector<std::uint8_t> input);
    ~NativeChunkDecoder();
    NativeChunkDecoder(const NativeChunkDecoder&) = delete;
    NativeChunkDecoder& operator=(const NativeChunkDecoder&) = delete;

    // Inflates one more piece into the window: true while more output may
    // come, false once the input is exhausted or the stream has ended.
    // Raises FormatError for a corrupt stream.
    bool decodeChunk(DecodeWindow& window);

private:
    std::vector<std::uint8_t> input_;
    std::size_t fed_ = 0;
    z_stream z_{};
    bool started_ = false;
    bool closed_ = false;
};

// The sliding buffer of inflated bytes; positions are absolute offsets in the
// inflated data.
class DecodeWindow {
public:
    explicit DecodeWindow(std::unique_ptr<NativeChunkDecoder> decoder);

    void writeBytes(const std::uint8_t* bytes, std::size_t count);
    // Room for `count` more bytes after the held ones; `commit` makes them valid.
    std::uint8_t* reserveTail(std::size_t count);
    void commit(std::size_t count) { held_ += count; }

    void ensure(std::int64_t position, std::int64_t count);
    int byteAt(std::int64_t position);
    bool isEnd(std::int64_t position);
    std::vector<std::uint8_t> read(std::int64_t position, std::int64_t count);
    // Copies up to `count` bytes at `position` into `out`; returns how many.
    std::size_t readInto(std::int64_t position, std::size_t count, std::uint8_t* out);
    std::vector<std::uint8_t> readToEnd(std::int64_t position);
    std::int64_t remainingFrom(std::int64_t position);
    void release();

    std::int64_t base() const noexcept { return base_; }
    std::size_t held() const noexcept { return held_; }
    std::size_t capacity() const noexcept { return buffer_.size(); }
    bool ended() const noexcept { return ended_; }

private:
    void reserve(std::size_t count);

    std::unique_ptr<NativeChunkDecoder> decoder_;
    std::vector<std::uint8_t> buffer_;
    std::int64_t base_ = 0;
    std::size_t held_ = 0;
    std::int64_t mark_ = 0;
    bool ended_ = false;
    bool released_ = false;
};

// A reader's view of the inflated data: the root stream is unbounded;
// sub-views are bounded and share the window.
class InputDecodeStream {
public:
    InputDecodeStream(std::shared_ptr<DecodeWindow> window, std::int64_t start, std::optional<std::int64_t> length)
        : window_(std::move(window)), start_(start), length_(length) {}

    // A bounded view of the next `count` bytes (limited to what remains of a
    // bounded view); advances the position. Inflates nothing.
    InputDecodeStream readView(std::int64_t count);
    // The bytes from the position to the end of the view (or of the data).
    std::vector<std::uint8_t> allBytes();
    std::size_t copyTo(std::uint8_t* out, std::size_t count);
    bool isEOS();
    int readByte();
    // Releases the window, but only from the root stream.
    void close();

    std::int64_t position() const noexcept { return pos_; }
    std::optional<std::int64_t> length() const noexcept { return length_; }
    DecodeWindow& window() { return *window_; }

private:
    std::shared_ptr<DecodeWindow> window_;
    std::int64_t start_;
    std::optional<std::int64_t> length_;
    std::int64_t pos_ = 0;
};

// A root stream over a zlib stream; nothing is inflated yet.
InputDecodeStream decodeLazy(std::vector<std::uint8_t> compressed);

// Inflates a zlib stream, returning at most `cap` bytes; output past the cap
// is never produced beyond the piece that crosses it.
std::vector<std::uint8_t> inflateCapped(const std::vector<std::uint8_t>& compressed, std::size_t cap = kInflateCap);

}  // namespace kavro
