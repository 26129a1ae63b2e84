#pragma once
// Where the watermark editor draws the mark over its preview, and the ranges
// every watermark value is kept in.
#include <QRectF>
#include <QSizeF>

#include "kavro_uploader/workspace_models.h"

namespace kavro::ui {

inline constexpr double kMinWatermarkOpacity = 0.1;
inline constexpr double kMaxWatermarkOpacity = 1.0;
inline constexpr double kMinWatermarkScale = 0.08;
inline constexpr double kMaxWatermarkScale = 0.6;
inline constexpr double kMaxWatermarkPreviewWidth = 560;

double clampWatermarkOpacity(double value);
double clampWatermarkScale(double value);
double clampWatermarkPosition(double value);

// The preview for the available width: at most 560 wide, 3 wide by 4 high.
QSizeF watermarkPreviewSize(double availableWidth);

struct WatermarkMarkGeometry {
    QRectF mark;    // the box, kept inside the area
    QRectF handle;  // 22 × 22 at the box's lower right, 8 past it
};

// The mark's box for a preview area: `scale` of the width wide, 0.28 (text)
// or 0.65 (logo) of that high, centred on the position and kept inside.
WatermarkMarkGeometry watermarkMarkGeometry(QSizeF area, WatermarkContentKind kind, double scale, double positionX,
                                            double positionY);

}  // namespace kavro::ui
