/*
 * Draws one image scaled to the view and lets the user zoom and drag it. The state is a zoom
 * factor relative to the fitted size and an offset of the image's centre; imageRect turns both
 * into the rectangle that is painted. Wheel and pinch go through zoomBy, while dragging changes
 * the offset directly. Zooming, dragging and resizing each end in clampOffset, which keeps the
 * image from being moved further than it overhangs.
 */
#include "kavro_uploader/ui/browser/zoom_image_view.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace kavro::ui {
namespace {
constexpr qreal kMinZoom = 0.8;
constexpr qreal kMaxZoom = 2.5;
}  // namespace

ZoomImageView::ZoomImageView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("previewImage"));
    setCursor(Qt::OpenHandCursor);
    setFocusPolicy(Qt::NoFocus);  // the arrow keys belong to the dialog
}

void ZoomImageView::setImage(const QImage& image) {
    image_ = image;
    // A new image starts fitted and centred, whatever the last one was zoomed or dragged to.
    zoom_ = 1.0;
    offset_ = {};
    update();
}

qreal ZoomImageView::fitScale() const {
    // Avoids dividing by the zero size of a null image.
    if (image_.isNull() || width() <= 0 || height() <= 0) return 1.0;
    // The smaller ratio keeps both sides inside: a 1000 × 500 image in a 400 × 300 view gives
    // min(0.4, 0.6) = 0.4 and is drawn 400 × 200.
    return std::min(qreal(width()) / image_.width(), qreal(height()) / image_.height());
}

QRectF ZoomImageView::imageRect() const {
    const qreal scale = fitScale() * zoom_;
    const QSizeF size(image_.width() * scale, image_.height() * scale);
    const QPointF centre = QRectF(rect()).center() + offset_;
    return {centre - QPointF(size.width() / 2, size.height() / 2), size};
}

void ZoomImageView::clampOffset() {
    // Along each axis the image may move only as far as it overhangs the view.
    const QRectF shown = imageRect();
    // An 800 × 400 image in a 400 × 300 view may move 200 sideways and 50 up or down. An axis that
    // does not overhang gets 0, which centres it.
    const qreal spareX = std::max<qreal>(0, (shown.width() - width()) / 2);
    const qreal spareY = std::max<qreal>(0, (shown.height() - height()) / 2);
    offset_.setX(std::clamp(offset_.x(), -spareX, spareX));
    offset_.setY(std::clamp(offset_.y(), -spareY, spareY));
}

void ZoomImageView::zoomBy(qreal factor, QPointF anchor) {
    if (image_.isNull() || factor <= 0) return;
    const qreal next = std::clamp(zoom_ * factor, kMinZoom, kMaxZoom);
    // Taken after the clamp, so the offset follows the zoom really made: 2.0 times 1.5 stops at
    // 2.5 and applies 1.25. At a bound it is 1 and the image stays put.
    const qreal applied = next / zoom_;
    // Keep the point under the anchor where it is.
    const QPointF centre = QRectF(rect()).center() + offset_;
    // With 1.25 applied, a point 100 right of the centre would land at 125, so the centre moves 25
    // left.
    offset_ += (anchor - centre) * (1 - applied);
    zoom_ = next;
    // Needs the new zoom_, since the overhang depends on it. Near an edge this limit wins over
    // holding the anchor still.
    clampOffset();
    update();
}

void ZoomImageView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(imageRect(), image_);
}

void ZoomImageView::wheelEvent(QWheelEvent* event) {
    // Qt reports 120 for one notch of a common wheel. The power makes steps multiply, so one notch
    // up and one down cancel out.
    const qreal steps = event->angleDelta().y() / 120.0;
    if (steps != 0) zoomBy(std::pow(1.15, steps), event->position());
    event->accept();
}

void ZoomImageView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    dragging_ = true;
    dragFrom_ = event->position();
    setCursor(Qt::ClosedHandCursor);
}

void ZoomImageView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) return;
    offset_ += event->position() - dragFrom_;
    // Moves on even when the clamp holds the image back, so reversing a drag past the edge takes
    // effect at once.
    dragFrom_ = event->position();
    clampOffset();
    update();
}

void ZoomImageView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        dragging_ = false;
        setCursor(Qt::OpenHandCursor);
    }
}

void ZoomImageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The offset is in pixels and the fitted size has just changed, so an old offset may exceed
    // the new overhang.
    clampOffset();
}

bool ZoomImageView::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The gesture gives a relative change: 0.1 becomes a factor of 1.1. zoomBy ignores a
            // factor of 0 or less.
            zoomBy(1 + gesture->value(), gesture->position());
            return true;
        }
    }
    return QWidget::event(event);
}

}  // namespace kavro::ui
