/*
 * Turns encoded bytes, or a file read under a size cap, into a QImage no larger than the given
 * box. The bytes go through a bounded decoder, the first frame is turned upright, a tall picture
 * is cut to its middle rows where the box asks for that, and the rest is scaled down and converted
 * pixel by pixel. Cutting and scaling work on the decoder's own frame type, so only the small
 * result is converted to Qt's format. The functions share no state, and failures come back as an
 * empty optional.
 */
#include "kavro_uploader/ui/images/image_decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "image_limits/resize.h"
#include "image_limits/signatures.h"
#include "image_limits/webp_decoder.h"
#include "kavro_common/unique_fd.h"
#include "kavro_media/bounded_image.h"
#include "kavro_media/embedded_jpeg.h"

namespace kavro::ui {
namespace {

// Copies nothing: the span is valid only while `bytes` lives unchanged.
std::span<const std::uint8_t> view(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

// The side tests run before the product, so the 64-bit multiplication only sees sides already
// within the limit.
bool withinDisplayLimits(std::int64_t w, std::int64_t h) {
    return w > 0 && h > 0 && w <= kMaxDisplaySide && h <= kMaxDisplaySide && w * h <= kMaxDisplayArea;
}

// JPEG and PNG through the bounded decoder; WebP (stored images may be WebP)
// under the same display limits.
std::optional<Image> decodeBounded(std::span<const std::uint8_t> bytes) {
    if (auto image = decodeBoundedImage(bytes)) return image;
    // Size and signature are tested before a WebP decoder is even created.
    if (std::int64_t(bytes.size()) > kMaxBoundedImageBytes || !isWebp(bytes)) return std::nullopt;
    try {
        WebpDecoder decoder(kMaxDisplayArea);
        const auto info = decoder.startDecode(bytes);
        // The announced dimensions are checked before any frame is decoded. Only frame 0 is then
        // read, so an animation shows as its first picture.
        if (!info || !withinDisplayLimits(info->width, info->height)) return std::nullopt;
        return decoder.decodeFrame(0);
    } catch (...) {
        return std::nullopt;
    }
}

// Rows [top, top + count) of the first frame, as a new one-frame image.
Image rowBand(const Image& image, int top, int count) {
    const Frame& source = image.frame();
    Image band;
    band.frames.push_back(source.likeWithSize(source.width, count));
    Frame& out = band.frames.front();
    // The two strides may differ, and the smaller one keeps each copy inside both rows.
    const std::size_t rowBytes = std::min(out.rowStride, source.rowStride);
    for (int y = 0; y < count; ++y) std::memcpy(out.row(y), source.row(top + y), rowBytes);
    return band;
}

std::uint8_t sample(const Frame& frame, const std::uint8_t* row, int x, int channel) {
    // Two bytes a sample, the high one second. For x = 2 and channel 1 of 3, the sample index is 7
    // and the byte read is 15.
    if (frame.bitsPerChannel == 16) return row[(std::size_t(x) * frame.channels + channel) * 2 + 1];  // high byte
    return row[std::size_t(x) * frame.channels + channel];
}

QRgb pixelAt(const Frame& frame, const std::uint8_t* row, int x) {
    if (frame.hasPalette()) {
        const std::size_t entry = std::size_t(row[x]) * frame.paletteChannels;
        // An index past the palette's end must not read outside it. With 3 channels, index 10
        // needs bytes 30 to 32, so a 30-byte palette gives the zero pixel instead.
        if (entry + frame.paletteChannels > frame.palette.size()) return qRgba(0, 0, 0, 0);
        const std::uint8_t* p = frame.palette.data() + entry;
        return qRgba(p[0], p[1], p[2], frame.paletteChannels == 4 ? p[3] : 255);
    }
    switch (frame.channels) {
    case 1: {
        const int g = sample(frame, row, x, 0);
        return qRgb(g, g, g);
    }
    case 2: {
        const int g = sample(frame, row, x, 0);
        return qRgba(g, g, g, sample(frame, row, x, 1));
    }
    case 3:
        return qRgb(sample(frame, row, x, 0), sample(frame, row, x, 1), sample(frame, row, x, 2));
    default:
        return qRgba(sample(frame, row, x, 0), sample(frame, row, x, 1), sample(frame, row, x, 2),
                     sample(frame, row, x, 3));
    }
}

QImage toQImage(const Frame& frame) {
    // Two channels are grey with alpha, and a palette image has alpha only through four-channel
    // entries. Opaque pictures skip the premultiplying below.
    const bool alpha = frame.hasPalette() ? frame.paletteChannels == 4 : frame.channels == 2 || frame.channels >= 4;
    QImage out(frame.width, frame.height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // QImage is null when its memory cannot be had; the caller tests for that.
    if (out.isNull()) return out;
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* row = frame.row(y);
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < frame.width; ++x) line[x] = pixelAt(frame, row, x);
    }
    // Painting premultiplied pixels is the fast path of every view.
    if (alpha) out.convertTo(QImage::Format_ARGB32_Premultiplied);
    return out;
}

int scaled(int side, double scale) {
    return std::max(1, static_cast<int>(std::lround(side * scale)));
}

}  // namespace

std::optional<QImage> decodeImageInBox(const QByteArray& bytes, ImageBox box) {
    if (box.width < 1 || box.height < 1) return std::nullopt;
    try {
        std::optional<Image> decoded = decodeBounded(view(bytes));
        if (!decoded || decoded->empty()) return std::nullopt;
        Image image = std::move(*decoded);
        // Done before measuring, because a quarter turn swaps width and height and the box applies
        // to the upright picture.
        if (image.exif.uprightOrientation() != 1) image = bakeOrientation(image);
        image.frames.resize(1);
        // The turn is now in the pixels, so the tag is cleared lest it be applied a second time.
        image.exif = ExifData();

        const int w = image.width(), h = image.height();
        int outWidth = 0, outHeight = 0;
        if (box.cropToHeight) {
            // The 1.0 keeps small pictures from being enlarged.
            const double scale = std::min(1.0, double(box.width) / w);
            outWidth = scaled(w, scale);
            outHeight = scaled(h, scale);
            if (outHeight > box.height) {
                // Cut the source first, so neither the scaled copy nor what is
                // kept ever holds more than the box.
                const int rows = std::clamp(static_cast<int>(std::lround(box.height / scale)), 1, h);
                // For a 1000 × 5000 source and a 420 × 1260 box, the scale is 0.42 and the full
                // result would be 2100 high. So 3000 source rows are kept, starting at row 1000,
                // and they scale to exactly 1260.
                image = rowBand(image, (h - rows) / 2, rows);
                outHeight = box.height;
            }
        } else {
            // The tighter side decides: 4000 × 3000 in a 2048 box gives min(0.512, 0.683), so 2048
            // × 1536.
            const double scale = std::min({1.0, double(box.width) / w, double(box.height) / h});
            outWidth = std::min(scaled(w, scale), box.width);
            outHeight = std::min(scaled(h, scale), box.height);
        }
        // Compared with the picture after the cut, so a narrow one that was only cropped is not
        // resampled.
        if (outWidth != image.width() || outHeight != image.height())
            image = copyResize(image, outWidth, outHeight);
        QImage result = toQImage(image.frame());
        if (result.isNull()) return std::nullopt;
        return result;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QByteArray> readRegularFile(const QString& path, qint64 maximumBytes) {
    // O_NONBLOCK: a FIFO swapped in must not stall the worker at open.
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    // Asks the open descriptor, not the path, so the file checked is the one read even if the name
    // is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maximumBytes) return std::nullopt;
    QByteArray bytes;
    bytes.resize(static_cast<qsizetype>(info.st_size));
    qint64 done = 0;
    // read may return less than asked, so it is repeated up to the size seen by fstat; bytes
    // appended later are ignored.
    while (done < info.st_size) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, static_cast<std::size_t>(info.st_size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    // Drops the unfilled tail when the file shrank during the read. An empty file gives an empty
    // array, not none.
    bytes.truncate(static_cast<qsizetype>(done));
    return bytes;
}

std::optional<QImage> readAndDecodeInBox(const QString& path, qint64 maximumBytes, ImageBox box) {
    const std::optional<QByteArray> bytes = readRegularFile(path, maximumBytes);
    if (!bytes) return std::nullopt;
    return decodeImageInBox(*bytes, box);
}

}  // namespace kavro::ui
