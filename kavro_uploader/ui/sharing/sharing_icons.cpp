/*
 * Draws the icons of the sharing screens as line art at run time, so one set of shapes serves any
 * size and colour. sharingPixmap() prepares a transparent pixmap, the scale and the pen, then
 * leaves the shape to drawGlyph(), which knows only the 24-unit box. sharingIcon() wraps the
 * result for buttons.
 */
#include "kavro_uploader/ui/sharing/sharing_icons.h"

#include <QPainter>
#include <QPainterPath>

namespace kavro::ui {

namespace {

// Each glyph is drawn in a 24-unit box with round line ends, so that it
// reads as one set at any size.
void drawGlyph(QPainter& p, SharingIcon icon) {
    // There is no default case, so compilers can warn about an enumerator without a shape; such an
    // icon would come out fully transparent.
    switch (icon) {
    case SharingIcon::Mail:
        p.drawRoundedRect(QRectF(3, 5.5, 18, 13), 2, 2);
        p.drawPolyline(QPolygonF({{3.5, 7}, {12, 13}, {20.5, 7}}));
        break;
    case SharingIcon::Person:
        p.drawEllipse(QPointF(12, 8), 4, 4);
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so 0
        // to 180 * 16 is the upper half: the shoulders.
        p.drawArc(QRectF(4.5, 14, 15, 12), 0, 180 * 16);
        break;
    case SharingIcon::Remove:
        p.drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
        p.drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
        break;
    case SharingIcon::Flag:
        p.drawLine(QPointF(6, 3.5), QPointF(6, 21));
        p.drawPolygon(QPolygonF({{6, 4.5}, {18.5, 4.5}, {15.5, 8.75}, {18.5, 13}, {6, 13}}));
        break;
    case SharingIcon::Block:
        p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        p.drawLine(QPointF(6, 18), QPointF(18, 6));
        break;
    case SharingIcon::LockOpen:
        p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
        // The arc ends at y = 8 on both sides. The left leg then runs down to the body at 11,
        // while the right one stops at 9, and that gap makes the lock look open.
        p.drawArc(QRectF(7.5, 3, 9, 10), 0, 180 * 16);
        p.drawLine(QPointF(16.5, 8), QPointF(16.5, 9));
        p.drawLine(QPointF(7.5, 8), QPointF(7.5, 11));
        break;
    case SharingIcon::Search:
        p.drawEllipse(QPointF(10, 10), 6, 6);
        p.drawLine(QPointF(14.5, 14.5), QPointF(20, 20));
        break;
    case SharingIcon::Add:
        p.drawLine(QPointF(12, 5), QPointF(12, 19));
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
        break;
    case SharingIcon::Refresh: {
        // Starts at 40 degrees and sweeps 290, ending at 330, which leaves a gap of 70 degrees on
        // the right near the arrow head.
        p.drawArc(QRectF(5, 5, 14, 14), 40 * 16, 290 * 16);
        p.drawPolyline(QPolygonF({{18.5, 4.5}, {18.5, 9.5}, {13.5, 9.5}}));
        break;
    }
    case SharingIcon::Back:
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
        p.drawPolyline(QPolygonF({{11, 6}, {5, 12}, {11, 18}}));
        break;
    case SharingIcon::ExpandMore:
        p.drawPolyline(QPolygonF({{7, 10}, {12, 15}, {17, 10}}));
        break;
    case SharingIcon::ExpandLess:
        p.drawPolyline(QPolygonF({{7, 14}, {12, 9}, {17, 14}}));
        break;
    }
}

}  // namespace

QPixmap sharingPixmap(SharingIcon icon, int size, QColor color) {
    constexpr qreal ratio = 2.0;
    // Twice the pixels for dense screens: a size of 20 allocates 40 by 40, and the device pixel
    // ratio lets painting and layout still count 20.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Maps the 24-unit box to the requested size. The pen scales too, so its width of 2 becomes
    // about 1.7 at size 20.
    p.scale(size / 24.0, size / 24.0);
    p.setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    drawGlyph(p, icon);
    return pixmap;
}

QIcon sharingIcon(SharingIcon icon, QColor color, int size) {
    QIcon out(sharingPixmap(icon, size, color));
    return out;
}

}  // namespace kavro::ui
