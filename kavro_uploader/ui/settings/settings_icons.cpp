/*
 * Paints small line glyphs with QPainter and wraps them as icons. Shapes are given as fractions of
 * the icon's side, so one description serves every size, and a shared pen sets colour and stroke.
 * `settingsIcon` passes the painting on as a callback that takes a colour, which lets the icon
 * helper ask for the same glyph in the colours it needs.
 */
#include "kavro_uploader/ui/settings/settings_icons.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "kavro_uploader/ui/icons.h"

namespace kavro::ui {
namespace {

// The tip is the middle point of the polyline, so the pen's round join falls on it.
void arrowHead(QPainter& p, QPointF tip, QPointF back1, QPointF back2) {
    p.drawPolyline(QPolygonF({back1, tip, back2}));
}

}  // namespace

QPixmap settingsGlyphPixmap(SettingsGlyph glyph, int size, QColor color, qreal dpr) {
    // The buffer is in device pixels: size 20 at ratio 2 gives 40 × 40. The cast drops fractions,
    // so 15 at 1.5 gives 22.
    QPixmap pixmap(static_cast<int>(size * dpr), static_cast<int>(size * dpr));
    // Set before the painter opens, so that all drawing below is in logical units from 0 to
    // `size`.
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap has undefined content, so it must be cleared before strokes are blended onto
    // it.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // Stroke width follows the size but stops at 1.5: size 24 gives 2, while 18 and below give
    // 1.5.
    p.setPen(QPen(color, std::max(1.5, s / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    auto pt = [s](double x, double y) { return QPointF(s * x, s * y); };
    // There is no default branch: a new glyph without a case here comes out as a fully transparent
    // pixmap.
    switch (glyph) {
        case SettingsGlyph::Check:
            p.drawPolyline(QPolygonF({pt(0.18, 0.52), pt(0.4, 0.74), pt(0.82, 0.28)}));
            break;
        case SettingsGlyph::Upload:
            p.drawLine(pt(0.5, 0.18), pt(0.5, 0.66));
            arrowHead(p, pt(0.5, 0.18), pt(0.3, 0.38), pt(0.7, 0.38));
            p.drawPolyline(QPolygonF({pt(0.16, 0.66), pt(0.16, 0.84), pt(0.84, 0.84), pt(0.84, 0.66)}));
            break;
        case SettingsGlyph::Bin:
            p.drawLine(pt(0.16, 0.26), pt(0.84, 0.26));
            p.drawPolyline(QPolygonF({pt(0.38, 0.26), pt(0.38, 0.14), pt(0.62, 0.14), pt(0.62, 0.26)}));
            p.drawPolyline(QPolygonF({pt(0.24, 0.26), pt(0.3, 0.88), pt(0.7, 0.88), pt(0.76, 0.26)}));
            p.drawLine(pt(0.43, 0.42), pt(0.43, 0.72));
            p.drawLine(pt(0.57, 0.42), pt(0.57, 0.72));
            break;
        case SettingsGlyph::Image:
            // The two points are opposite corners, upper left and lower right, not a position and
            // a size.
            p.drawRoundedRect(QRectF(pt(0.12, 0.16), pt(0.88, 0.84)), s * 0.08, s * 0.08);
            p.drawPolyline(QPolygonF({pt(0.16, 0.76), pt(0.4, 0.5), pt(0.56, 0.66), pt(0.68, 0.54), pt(0.86, 0.74)}));
            p.drawEllipse(pt(0.66, 0.34), s * 0.07, s * 0.07);
            break;
        case SettingsGlyph::Letter:
            p.drawLine(pt(0.2, 0.2), pt(0.8, 0.2));
            p.drawLine(pt(0.5, 0.2), pt(0.5, 0.84));
            p.drawLine(pt(0.38, 0.84), pt(0.62, 0.84));
            break;
        case SettingsGlyph::Move:
            p.drawLine(pt(0.5, 0.1), pt(0.5, 0.9));
            p.drawLine(pt(0.1, 0.5), pt(0.9, 0.5));
            arrowHead(p, pt(0.5, 0.1), pt(0.38, 0.22), pt(0.62, 0.22));
            arrowHead(p, pt(0.5, 0.9), pt(0.38, 0.78), pt(0.62, 0.78));
            arrowHead(p, pt(0.1, 0.5), pt(0.22, 0.38), pt(0.22, 0.62));
            arrowHead(p, pt(0.9, 0.5), pt(0.78, 0.38), pt(0.78, 0.62));
            break;
        case SettingsGlyph::Expand:
            p.drawLine(pt(0.2, 0.2), pt(0.8, 0.8));
            arrowHead(p, pt(0.2, 0.2), pt(0.2, 0.48), pt(0.48, 0.2));
            arrowHead(p, pt(0.8, 0.8), pt(0.8, 0.52), pt(0.52, 0.8));
            break;
        case SettingsGlyph::Restore: {
            QPainterPath arc;
            arc.arcMoveTo(QRectF(pt(0.18, 0.18), pt(0.82, 0.82)), 150);
            // Angles are in degrees, counter-clockwise from three o'clock. Starting at 150 and
            // sweeping -300 runs clockwise over the top and ends at 210, leaving a 60 degree gap
            // on the left.
            arc.arcTo(QRectF(pt(0.18, 0.18), pt(0.82, 0.82)), 150, -300);
            p.drawPath(arc);
            // Taking the tip from the path keeps the arrow head on the arc's beginning if the
            // rectangle or start angle changes.
            const QPointF start = arc.pointAtPercent(0);
            arrowHead(p, start, start + pt(-0.04, -0.2), start + pt(0.18, -0.06));
            break;
        }
        case SettingsGlyph::Person:
            p.drawEllipse(pt(0.5, 0.34), s * 0.17, s * 0.17);
            // `drawArc` counts in sixteenths of a degree, so this is the upper half of the
            // ellipse. Its centre lies at 0.88, so the curve stays inside the icon although the
            // rectangle reaches 1.18.
            p.drawArc(QRectF(pt(0.16, 0.58), pt(0.84, 1.18)), 0, 180 * 16);
            break;
        case SettingsGlyph::AddPhoto:
            p.drawRoundedRect(QRectF(pt(0.1, 0.3), pt(0.78, 0.86)), s * 0.08, s * 0.08);
            p.drawEllipse(pt(0.44, 0.58), s * 0.13, s * 0.13);
            p.drawLine(pt(0.82, 0.08), pt(0.82, 0.32));
            p.drawLine(pt(0.7, 0.2), pt(0.94, 0.2));
            break;
        case SettingsGlyph::Instagram:
            p.drawRoundedRect(QRectF(pt(0.12, 0.12), pt(0.88, 0.88)), s * 0.22, s * 0.22);
            p.drawEllipse(pt(0.5, 0.5), s * 0.18, s * 0.18);
            // The brush is set only now, so the frame and ring above stay outlines and just the
            // dot is filled.
            p.setBrush(color);
            p.drawEllipse(pt(0.71, 0.29), s * 0.03, s * 0.03);
            break;
    }
    return pixmap;
}

QIcon settingsIcon(SettingsGlyph glyph, QColor color, int size) {
    return iconWithDisabledState(color, [glyph, size](QColor c) { return settingsGlyphPixmap(glyph, size, c); });
}

}  // namespace kavro::ui
