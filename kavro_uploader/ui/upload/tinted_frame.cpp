/*
 * Paints a rounded rectangle in one of two modes, neutral or tinted, chosen by whichever setter
 * ran last. The setters only store values and ask for a repaint; paintEvent derives each colour
 * from them, so the stored colour and gradient keep their own opacity however often the frame is
 * drawn.
 */
#include "kavro_uploader/ui/upload/tinted_frame.h"

#include <QPainter>
#include <QPainterPath>

#include "kavro_uploader/ui/theme.h"

namespace kavro::ui {

TintedFrame::TintedFrame(QWidget* parent) : QWidget(parent) {}

void TintedFrame::setTint(QColor color, std::optional<QLinearGradient> gradient, double fill, double borderOpacity,
                          qreal borderWidth) {
    // The neutral_ test comes first so that leaving neutral repaints even when the tint values are
    // the same as before.
    if (!neutral_ && color_ == color && gradient_.has_value() == gradient.has_value() && fill_ == fill &&
        borderOpacity_ == borderOpacity && borderWidth_ == borderWidth)
        return;
    neutral_ = false;
    color_ = color;
    gradient_ = std::move(gradient);
    fill_ = fill;
    borderOpacity_ = borderOpacity;
    borderWidth_ = borderWidth;
    update();
}

void TintedFrame::setNeutral(qreal borderWidth) {
    if (neutral_ && borderWidth_ == borderWidth) return;
    neutral_ = true;
    borderWidth_ = borderWidth;
    update();
}

void TintedFrame::setRadius(qreal radius) {
    radius_ = radius;
    update();
}

void TintedFrame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pen straddles its path, so half its width is kept free. At width 2 in a 100 by 60 frame
    // the path is 98 by 58 and the stroke reaches the edge without being cut off.
    const qreal inset = borderWidth_ / 2;
    const QRectF area = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QPainterPath path;
    path.addRoundedRect(area, radius_, radius_);
    if (neutral_) {
        p.fillPath(path, QColor::fromRgba(theme::kCard));
        p.setPen(QPen(theme::scheme().outline, borderWidth_));
        p.drawPath(path);
        return;
    }
    if (gradient_) {
        QLinearGradient scaled = *gradient_;
        QGradientStops stops = scaled.stops();
        // Scales each stop's own opacity: 0.5 with a fill of 0.2 becomes 0.1. A plain colour below
        // takes the fill as its opacity instead.
        for (auto& stop : stops) stop.second.setAlphaF(stop.second.alphaF() * fill_);
        scaled.setStops(stops);
        p.fillPath(path, scaled);
    } else {
        QColor tint = color_;
        tint.setAlphaF(fill_);
        p.fillPath(path, tint);
    }
    if (borderOpacity_ > 0) {
        if (gradient_) {
            QLinearGradient border = *gradient_;
            QGradientStops stops = border.stops();
            for (auto& stop : stops) stop.second.setAlphaF(std::min(1.0, borderOpacity_ * stop.second.alphaF()));
            border.setStops(stops);
            p.setPen(QPen(QBrush(border), borderWidth_));
        } else {
            QColor line = color_;
            line.setAlphaF(borderOpacity_);
            p.setPen(QPen(line, borderWidth_));
        }
        p.drawPath(path);
    }
}

}  // namespace kavro::ui
