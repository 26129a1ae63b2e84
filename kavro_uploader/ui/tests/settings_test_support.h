#pragma once
// Shared by the settings page tests: photos made at test time, a navigator
// to push pages on, and waiting for real widgets.
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>
#include <zlib.h>

#include <functional>
#include <vector>

#include "image_limits/exif.h"
#include "image_limits/image.h"
#include "image_limits/jpeg_encoder.h"
#include "image_limits/jpeg_markers.h"
#include "image_limits/png_encoder.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/tests/test_images.h"
#include "testsupport/run_task.h"

namespace kavro::test {

using PixelFn = std::function<std::array<std::uint8_t, 3>(int x, int y)>;

inline Image rgbImage(int w, int h, const PixelFn& pixel) {
    Image image;
    image.frames.push_back(Frame::make(w, h, 3));
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = image.frame().row(y);
        for (int x = 0; x < w; ++x) {
            const auto c = pixel(x, y);
            row[x * 3] = c[0];
            row[x * 3 + 1] = c[1];
            row[x * 3 + 2] = c[2];
        }
    }
    return image;
}

// A JPEG, tagged with an EXIF orientation when `orientation` is above 1.
inline QByteArray jpegOf(const Image& image, int orientation = 1, int quality = 90) {
    std::vector<std::uint8_t> jpeg = encodeJpeg(image, quality);
    if (orientation > 1) {
        ExifData exif;
        exif.setOrientation(orientation);
        jpeg = *writeJpegExif({jpeg.data(), jpeg.size()}, exif);
    }
    return toBytes(jpeg);
}

inline QByteArray pngOf(const Image& image) { return toBytes(encodePng(image)); }

// A PNG signature and header declaring `w` × `h` and a tiny data chunk: a
// decoder that trusted the header would allocate for the declared size.
inline QByteArray pngHeaderOnly(std::uint32_t w, std::uint32_t h) {
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    auto chunk = [&out](const char* type, const QByteArray& body) {
        const auto be = [](std::uint32_t v) {
            const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
            return QByteArray(b, 4);
        };
        out += be(std::uint32_t(body.size()));
        QByteArray typed = QByteArray(type, 4) + body;
        out += typed;
        out += be(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size()))));
    };
    QByteArray ihdr;
    for (std::uint32_t v : {w, h}) {
        const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        ihdr += QByteArray(b, 4);
    }
    ihdr += QByteArray("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    chunk("IHDR", ihdr);
    chunk("IDAT", QByteArray("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    chunk("IEND", {});
    return out;
}

inline QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    return path;
}

// A shown window holding a navigator, with a first page to push from.
struct NavigatorHost {
    NavigatorHost(int w = 1200, int h = 900) {
        navigator.setFirst(first);
        navigator.resize(w, h);
        navigator.show();
    }
    // A test's coroutine awaiting a page writes into the fixture when the
    // page ends: before the fixture goes, what is still open is closed and
    // that wait allowed to end (`ended`).
    void closeAndWaitFor(const std::function<bool()>& ended) {
        navigator.popToFirst();
        waitUntil(ended);
    }
    ui::Navigator navigator;
    QWidget* first = new QWidget;
};

}  // namespace kavro::test
