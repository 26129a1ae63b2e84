#pragma once
// Turning untrusted image bytes into a QImage of bounded size, on a worker
// thread: the bounded decoders read the bytes, then the picture is cut and
// scaled into an `ImageBox` so that what a view keeps never grows with the
// source's dimensions.
#include <QByteArray>
#include <QImage>
#include <QString>
#include <optional>

namespace kavro::ui {

// The largest image a view keeps of one source.
struct ImageBox {
    int width = 0;   // at most this wide; never enlarged
    int height = 0;  // at most this high
    // true: scaled to `width` (height following the aspect ratio) and a taller
    // result cut to its centred band of `height`, for views that cover their
    // area anyway; false: scaled to fit inside the box whole.
    bool cropToHeight = false;

    // Thumbnails: 420 wide, at most three times as high.
    static ImageBox thumbnail() { return {420, 1260, true}; }
    // Previews: fits inside 2048 × 2048.
    static ImageBox preview() { return {2048, 2048, false}; }
    // Small round or square pictures (avatars): fits inside side × side.
    static ImageBox icon(int side) { return {side, side, false}; }

    friend bool operator==(const ImageBox&, const ImageBox&) = default;
};

// The JPEG, PNG or WebP in `bytes` decoded within the bounded decoders'
// limits, upright, then cut and scaled into `box`; none for anything those
// decoders refuse. Never raises; safe on any thread.
std::optional<QImage> decodeImageInBox(const QByteArray& bytes, ImageBox box);

// The bytes of a regular file (no symbolic link as its last component) of at
// most `maximumBytes`, or none.
std::optional<QByteArray> readRegularFile(const QString& path, qint64 maximumBytes);

// readRegularFile, then decodeImageInBox: for a worker thread, since the file
// may be large.
std::optional<QImage> readAndDecodeInBox(const QString& path, qint64 maximumBytes, ImageBox box);

}  // namespace kavro::ui
