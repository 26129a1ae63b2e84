/*
 * Draws the update icon as vector strokes in fractions of the requested size, so one set of
 * coordinates serves the different sizes the dialog and the update screen ask for.
 */
#include "kavro_uploader/ui/gates/system_update_icon.h"

#include <QPainter>
#include <QPainterPath>

namespace kavro::ui {

QPixmap systemUpdatePixmap(int size, QColor color, qreal dpr) {
    // The bitmap is allocated in device pixels but painted in logical ones: size 36 at ratio 2
    // gives 72 x 72 pixels, while coordinates still run from 0 to 36.
    QPixmap pixmap(static_cast<int>(size * dpr), static_cast<int>(size * dpr));
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // Stroke width follows the size, 3 at size 36, and stops shrinking at 1.5 for sizes below 18.
    p.setPen(QPen(color, std::max(1.5, s / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // A phone-like device, its screen lines, and an arrow pointing down into it.
    p.drawRoundedRect(QRectF(s * 0.27, s * 0.08, s * 0.46, s * 0.84), s * 0.08, s * 0.08);
    p.drawLine(QPointF(s * 0.27, s * 0.2), QPointF(s * 0.73, s * 0.2));
    p.drawLine(QPointF(s * 0.27, s * 0.8), QPointF(s * 0.73, s * 0.8));
    p.drawLine(QPointF(s * 0.5, s * 0.32), QPointF(s * 0.5, s * 0.64));
    p.drawPolyline(QPolygonF({QPointF(s * 0.39, s * 0.53), QPointF(s * 0.5, s * 0.64), QPointF(s * 0.61, s * 0.53)}));
    return pixmap;
}

}  // namespace kavro::ui
