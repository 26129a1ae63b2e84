#pragma once
// The watermark editor's live preview: the model photo, the mark at its
// place and opacity, and the resize handle. Dragging the mark reports
// movements as fractions of the area; dragging the handle reports width
// changes. Drawing reuses cached layers, so a drag repaints with two blits
// and a border.
#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QString>
#include <QWidget>
#include <optional>

#include "kavro_uploader/workspace_models.h"

namespace kavro::ui {

struct WatermarkPreviewModel {
    WatermarkContentKind kind = WatermarkContentKind::logo;
    QString text;                 // as typed; trimmed when drawn
    std::optional<QImage> logo;   // none: "YOUR LOGO"
    double opacity = 0.72;
    double scale = 0.22;
    double positionX = 0.82;
    double positionY = 0.86;
};

class WatermarkPreview : public QWidget {
    Q_OBJECT
public:
    explicit WatermarkPreview(QWidget* parent = nullptr);

    void setModel(const WatermarkPreviewModel& model);
    const WatermarkPreviewModel& model() const { return model_; }
    // The model photo (tests and benchmarks hand one in directly).
    void setBackground(const QImage& photo);
    bool hasBackground() const { return !photo_.isNull(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

signals:
    void markMoved(double dxFraction, double dyFraction);
    void markResized(double dScale);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    enum class Drag { None, Move, Resize };
    const QPixmap& backgroundLayer();
    const QPixmap& markLayer(QSize size);
    const QPixmap& handleLayer();

    WatermarkPreviewModel model_;
    QImage photo_;
    QPixmap background_;
    QPixmap mark_;
    QString markKey_;
    QPixmap handle_;
    Drag drag_ = Drag::None;
    QPointF last_;
};

}  // namespace kavro::ui
