#pragma once
// A pan-and-zoom view of one image: shown whole (fit, never cropped) with
// smooth filtering; the wheel or a pinch zooms around the pointer between
// 0.8 and 2.5 times the fitted size, and dragging pans within the image.
#include <QImage>
#include <QPointF>
#include <QWidget>

namespace kavro::ui {

class ZoomImageView : public QWidget {
    Q_OBJECT
public:
    explicit ZoomImageView(QWidget* parent = nullptr);
    void setImage(const QImage& image);
    qreal zoom() const { return zoom_; }
    QPointF offset() const { return offset_; }
    // Multiplies the zoom around `anchor` (widget coordinates), within bounds.
    void zoomBy(qreal factor, QPointF anchor);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    qreal fitScale() const;
    QRectF imageRect() const;
    void clampOffset();

    QImage image_;
    qreal zoom_ = 1.0;   // relative to the fitted size
    QPointF offset_;     // of the image's centre from the view's centre
    QPointF dragFrom_;
    bool dragging_ = false;
};

}  // namespace kavro::ui
