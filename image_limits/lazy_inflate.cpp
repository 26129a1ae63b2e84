/*
 * Inflates zlib data on demand. A stream turns its own position into an absolute offset and asks
 * the window it shares for bytes; the window runs the decoder until the range is held or the data
 * ends, and the decoder writes straight into the window's tail. All views of one root share that
 * window, so reading far ahead through one can discard bytes another has not read yet. Views
 * should therefore be consumed in file order.
 */
#include "image_limits/lazy_inflate.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kavro_common/errors.h"

namespace kavro {
namespace {
// Output produced per decodeChunk call: small enough that a bomb never
// balloons the window, large enough to keep zlib calls cheap.
constexpr std::size_t kPieceBudget = 256 * 1024;
// Output room offered to each inflate call; four full pieces use up the budget of one decodeChunk
// call.
constexpr std::size_t kPiece = 65536;
}  // namespace

NativeChunkDecoder::NativeChunkDecoder(std::vector<std::uint8_t> input) : input_(std::move(input)) {}

NativeChunkDecoder::~NativeChunkDecoder() {
    // `started_` is set only after inflateInit has succeeded, so inflateEnd never runs on an
    // uninitialised state.
    if (started_) inflateEnd(&z_);
}

bool NativeChunkDecoder::decodeChunk(DecodeWindow& window) {
    if (closed_) return false;
    if (!started_) {
        if (inflateInit(&z_) != Z_OK) throw FormatError("Cannot start the zlib inflater");
        started_ = true;
    }
    std::size_t produced = 0;
    while (produced < kPieceBudget) {
        if (z_.avail_in == 0 && fed_ < input_.size()) {
            std::size_t n = std::min(kInflateInputChunk, input_.size() - fed_);
            // zlib reads directly from `input_`, so the vector must stay unchanged until inflating
            // is done.
            z_.next_in = input_.data() + fed_;
            z_.avail_in = static_cast<uInt>(n);
            fed_ += n;
        }
        // The pointer is fetched anew for each piece, because making room can shift or replace the
        // buffer.
        std::uint8_t* out = window.reserveTail(kPiece);
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(kPiece);
        const uInt inBefore = z_.avail_in;
        int rc = inflate(&z_, Z_NO_FLUSH);
        std::size_t got = kPiece - z_.avail_out;
        window.commit(got);
        produced += got;
        if (rc == Z_STREAM_END) {
            closed_ = true;
            // A final call that produced bytes still returns true; the next one finds `closed_`
            // set and returns false.
            return produced > 0;
        }
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
            throw FormatError(std::string("Invalid zlib data: ") + (z_.msg ? z_.msg : "inflate failed"));
        if (got == 0 && z_.avail_in == inBefore) {
            // No progress: either the input is exhausted before the stream's
            // end (truncated data) or zlib refuses to move.
            if (z_.avail_in == 0 && fed_ >= input_.size()) {
                // Truncated input ends the data quietly, so the bytes already inflated stay
                // readable and the reader notices only a short result.
                closed_ = true;
                return produced > 0;
            }
            throw FormatError("Invalid zlib data: no progress");
        }
    }
    return true;
}

DecodeWindow::DecodeWindow(std::unique_ptr<NativeChunkDecoder> decoder)
    : decoder_(std::move(decoder)), buffer_(kInflateWindowStart) {}

// Makes room by discarding first and growing second. With 65,536 bytes held from base 0, the mark
// at 60,000 and another 65,536 wanted, 60,000 bytes go, 5,536 stay, and the buffer still has to
// double to 131,072.
void DecodeWindow::reserve(std::size_t k) {
    if (held_ + k <= buffer_.size()) return;
    // Drop what lies before the mark: no reader may ask for it again.
    std::int64_t keepFrom = std::clamp(mark_, base_, base_ + std::int64_t(held_));
    std::size_t dropped = std::size_t(keepFrom - base_);
    if (dropped > 0) {
        std::memmove(buffer_.data(), buffer_.data() + dropped, held_ - dropped);
        held_ -= dropped;
        base_ += std::int64_t(dropped);
    }
    if (held_ + k > buffer_.size()) {
        std::vector<std::uint8_t> grown(std::max(buffer_.size() * 2, held_ + k));
        std::memcpy(grown.data(), buffer_.data(), held_);
        buffer_.swap(grown);
    }
}

// `bytes` must not point into this window, since making room may move its contents.
void DecodeWindow::writeBytes(const std::uint8_t* bytes, std::size_t count) {
    std::memcpy(reserveTail(count), bytes, count);
    held_ += count;
}

// The pointer holds only until room is next requested, and the bytes count as data only after
// `commit`.
std::uint8_t* DecodeWindow::reserveTail(std::size_t count) {
    reserve(count);
    return buffer_.data() + held_;
}

// Fewer bytes than asked may be held afterwards, at the end of the data or after release, so
// callers work out the available end themselves. Going back works only as far as `base_`.
void DecodeWindow::ensure(std::int64_t p, std::int64_t n) {
    if (released_) return;
    if (p < base_)
        throw FormatError("Position " + std::to_string(p) + " of the decoded data has already been read past, only the last " +
                          std::to_string(held_) + " bytes from " + std::to_string(base_) + " are still held");
    // The mark must be set before decoding, because the decoder's requests for room use it to
    // decide what to discard.
    mark_ = p;
    while (!ended_ && base_ + std::int64_t(held_) < p + n) {
        if (!decoder_ || !decoder_->decodeChunk(*this)) ended_ = true;
    }
}

std::size_t DecodeWindow::readInto(std::int64_t p, std::size_t n, std::uint8_t* out) {
    ensure(p, std::int64_t(n));
    if (released_) return 0;
    std::int64_t end = base_ + std::int64_t(held_);
    if (p >= end) return 0;
    std::size_t got = std::min<std::size_t>(n, std::size_t(end - p));
    std::memcpy(out, buffer_.data() + (p - base_), got);
    return got;
}

std::vector<std::uint8_t> DecodeWindow::read(std::int64_t p, std::int64_t n) {
    if (n <= 0) return {};
    ensure(p, n);
    if (released_) return {};
    std::int64_t end = base_ + std::int64_t(held_);
    if (p >= end) return {};
    std::size_t got = std::size_t(std::min(n, end - p));
    auto from = buffer_.begin() + std::ptrdiff_t(p - base_);
    return std::vector<std::uint8_t>(from, from + std::ptrdiff_t(got));
}

// Yields 0 past the end, which looks the same as a zero byte; `isEnd` tells them apart.
int DecodeWindow::byteAt(std::int64_t p) {
    ensure(p, 1);
    if (released_) return 0;
    return p < base_ + std::int64_t(held_) ? buffer_[std::size_t(p - base_)] : 0;
}

bool DecodeWindow::isEnd(std::int64_t p) {
    ensure(p, 1);
    if (released_) return true;
    return p >= base_ + std::int64_t(held_);
}

// Asks for far more than a stream is expected to hold, which inflates everything that is left. All
// bytes from `p` on then sit in memory.
std::int64_t DecodeWindow::remainingFrom(std::int64_t p) {
    ensure(p, std::int64_t(1) << 50);
    if (released_) return 0;
    return std::max<std::int64_t>(0, base_ + std::int64_t(held_) - p);
}

std::vector<std::uint8_t> DecodeWindow::readToEnd(std::int64_t p) { return read(p, remainingFrom(p)); }

// Swapping with an empty vector frees the memory, which `clear` would not. Later reads return
// nothing and `isEnd` reports true.
void DecodeWindow::release() {
    base_ += std::int64_t(held_);
    held_ = 0;
    std::vector<std::uint8_t>().swap(buffer_);
    ended_ = true;
    released_ = true;
    decoder_.reset();
}

// The new view starts at this stream's absolute position. At position 90 of a 100-byte view,
// asking for 20 gives a view of 10 and moves the position to 100.
InputDecodeStream InputDecodeStream::readView(std::int64_t count) {
    if (length_) count = std::clamp<std::int64_t>(count, 0, *length_ - pos_);
    count = std::max<std::int64_t>(count, 0);
    InputDecodeStream view(window_, start_ + pos_, count);
    pos_ += count;
    return view;
}

// Leaves the position where it was, unlike `copyTo` and `readByte`.
std::vector<std::uint8_t> InputDecodeStream::allBytes() {
    if (length_) return window_->read(start_ + pos_, *length_ - pos_);
    return window_->readToEnd(start_ + pos_);
}

std::size_t InputDecodeStream::copyTo(std::uint8_t* out, std::size_t count) {
    if (length_) count = std::min<std::size_t>(count, std::size_t(std::max<std::int64_t>(0, *length_ - pos_)));
    std::size_t got = window_->readInto(start_ + pos_, count, out);
    pos_ += std::int64_t(got);
    return got;
}

bool InputDecodeStream::isEOS() {
    // A bounded view compares with its length alone, so it may report more to come although the
    // data has ended early.
    if (length_) return pos_ >= *length_;
    return window_->isEnd(start_ + pos_);
}

int InputDecodeStream::readByte() {
    int b = window_->byteAt(start_ + pos_);
    ++pos_;
    return b;
}

void InputDecodeStream::close() {
    // The root is recognised by start 0 and no length. A sub-view must not release the window,
    // since the others still read from it.
    if (start_ == 0 && !length_) window_->release();
}

InputDecodeStream decodeLazy(std::vector<std::uint8_t> compressed) {
    auto window = std::make_shared<DecodeWindow>(std::make_unique<NativeChunkDecoder>(std::move(compressed)));
    return InputDecodeStream(std::move(window), 0, std::nullopt);
}

// A stream longer than the cap is cut there without an error.
std::vector<std::uint8_t> inflateCapped(const std::vector<std::uint8_t>& compressed, std::size_t cap) {
    InputDecodeStream root = decodeLazy(compressed);
    try {
        auto bytes = root.readView(std::int64_t(cap)).allBytes();
        root.close();
        return bytes;
    } catch (...) {
        root.close();
        throw;
    }
}

}  // namespace kavro
