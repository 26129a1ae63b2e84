/*
 * Keeps watermark values in range and turns them into preview rectangles. Scale and position are
 * clamped again inside the geometry, so raw values may be passed in.
 */
#include "kavro_uploader/ui/settings/watermark_geometry.h"

#include <algorithm>
#include <cmath>

namespace kavro::ui {
namespace {

// A value that is not a number takes the lower end rather than travelling on.
double clampFinite(double value, double low, double high) {
    // `std::clamp` would hand NaN back unchanged; only positive infinity takes the upper end.
    if (!std::isfinite(value)) return std::isinf(value) && value > 0 ? high : low;
    return std::clamp(value, low, high);
}

}  // namespace

double clampWatermarkOpacity(double value) { return clampFinite(value, kMinWatermarkOpacity, kMaxWatermarkOpacity); }
double clampWatermarkScale(double value) { return clampFinite(value, kMinWatermarkScale, kMaxWatermarkScale); }
double clampWatermarkPosition(double value) { return clampFinite(value, 0.0, 1.0); }

QSizeF watermarkPreviewSize(double availableWidth) {
    const double width = std::clamp(availableWidth, 0.0, kMaxWatermarkPreviewWidth);
    return QSizeF(width, width * 4.0 / 3.0);
}

WatermarkMarkGeometry watermarkMarkGeometry(QSizeF area, WatermarkContentKind kind, double scale, double positionX,
                                            double positionY) {
    const double W = area.width();
    const double H = area.height();
    const double w = clampWatermarkScale(scale) * W;
    const double h = (kind == WatermarkContentKind::text ? 0.28 : 0.65) * w;
    // The position is the mark's centre. In a 300 × 400 area, text at scale 0.2 is 60 wide, so
    // position 1 gives 270, held back to 240. The inner max keeps the upper bound from falling
    // below 0, which `std::clamp` requires.
    const double left = std::clamp(clampWatermarkPosition(positionX) * W - w / 2, 0.0, std::max(0.0, W - w));
    const double top = std::clamp(clampWatermarkPosition(positionY) * H - h / 2, 0.0, std::max(0.0, H - h));
    WatermarkMarkGeometry g;
    g.mark = QRectF(left, top, w, h);
    g.handle = QRectF(left + w + 8 - 22, top + h + 8 - 22, 22, 22);
    return g;
}

}  // namespace kavro::ui
