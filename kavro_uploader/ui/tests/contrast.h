#pragma once
// Colour contrast as accessibility guidance measures it (relative luminance
// of sRGB colours, ratios from 1:1 to 21:1), for tests of how screens read.
#include <QImage>
#include <QRect>
#include <QRgb>
#include <algorithm>
#include <cmath>
#include <map>

namespace kavro::test {

inline double relativeLuminance(QRgb c) {
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

inline double contrastRatio(QRgb a, QRgb b) {
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of text drawn in `picture`: its most common colour is taken
// as the background, the colour farthest from it as the text's.
inline double textContrast(const QImage& picture) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) ++counts[picture.pixel(x, y) | 0xFF000000u];
    if (counts.empty()) return 1.0;
    const QRgb background =
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    double best = 1.0;
    for (const auto& [colour, n] : counts) best = std::max(best, contrastRatio(background, colour));
    return best;
}

// The contrast of a control's outline in `picture`, which shows the control
// at `control` and, for a few pixels on every side, what lies around it: as
// for text, the most common colour around it is the background, and the
// outline is the colour farthest from it among the control's outer `band`
// pixels (its border, or its fill where it has no border).
inline double outlineContrast(const QImage& picture, const QRect& control, int band = 3) {
    std::map<QRgb, int> around;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (!control.contains(x, y)) ++around[picture.pixel(x, y) | 0xFF000000u];
    if (around.empty()) return 1.0;
    const QRgb background =
        std::max_element(around.begin(), around.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    const QRect inner = control.adjusted(band, band, -band, -band);
    double best = 1.0;
    for (int y = control.top(); y <= control.bottom(); ++y)
        for (int x = control.left(); x <= control.right(); ++x)
            if (picture.rect().contains(x, y) && !inner.contains(x, y))
                best = std::max(best, contrastRatio(background, picture.pixel(x, y) | 0xFF000000u));
    return best;
}

}  // namespace kavro::test
