/*
 * Builds test images in memory: a colour callback fills one RGB frame, an encoder turns it into
 * PNG or JPEG bytes, and those are copied into a QByteArray.
 */
#pragma once
// Small encoded images made at test time: solid or banded colours, PNG or JPEG.
#include <QByteArray>
#include <QColor>
#include <functional>

#include "image_limits/image.h"
#include "image_limits/jpeg_encoder.h"
#include "image_limits/png_encoder.h"

namespace kavro::test {

// An RGB image whose pixel (x, y) is `colour(x, y)`.
inline Image rgbImage(int width, int height, const std::function<QColor(int, int)>& colour) {
    Image image;
    // The frame is added before the reference to it is taken, and nothing is appended later that
    // could move it.
    image.frames.push_back(Frame::make(width, height, 3));
    Frame& frame = image.frame();
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = frame.row(y);
        for (int x = 0; x < width; ++x) {
            const QColor c = colour(x, y);
            // Pixels are packed three bytes each, so x = 2 fills bytes 6 to 8; alpha is dropped.
            row[x * 3] = static_cast<std::uint8_t>(c.red());
            row[x * 3 + 1] = static_cast<std::uint8_t>(c.green());
            row[x * 3 + 2] = static_cast<std::uint8_t>(c.blue());
        }
    }
    return image;
}

inline QByteArray toBytes(const std::vector<std::uint8_t>& bytes) {
    // This constructor copies the data, so the result outlives the encoder's temporary vector.
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

inline QByteArray flatPng(int width, int height, QColor colour = Qt::darkCyan) {
    return toBytes(encodePng(rgbImage(width, height, [&](int, int) { return colour; })));
}

inline QByteArray flatJpeg(int width, int height, QColor colour = Qt::darkCyan) {
    return toBytes(encodeJpeg(rgbImage(width, height, [&](int, int) { return colour; }), 85));
}

}  // namespace kavro::test
