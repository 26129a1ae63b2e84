/*
 * Paints a sample photo with the watermark on top and turns mouse drags into signals. A drag does
 * not touch model_: the owner gets markMoved or markResized, works out new values and hands them
 * back through setModel(), which schedules the repaint. paintEvent() stacks three pixmaps, photo,
 * mark and handle, each built on first use and kept until its inputs change. Painting and hit
 * testing both ask watermarkMarkGeometry() with the same model_ values, so what can be grabbed is
 * what was last laid out.
 */
#include "kavro_uploader/ui/settings/watermark_preview.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "kavro_uploader/ui/settings/settings_icons.h"
#include "kavro_uploader/ui/settings/settings_images.h"
#include "kavro_uploader/ui/settings/watermark_geometry.h"
#include "kavro_uploader/ui/theme.h"

namespace kavro::ui {
namespace {

constexpr double kCornerRadius = 18;
constexpr double kMarkRadius = 7;
constexpr double kMarkPadding = 4;

// Draws `text` as large as fits into `box` (white, heaviest, spaced, with a
// soft shadow).
void drawFittedText(QPainter& p, const QRectF& box, const QString& text) {
    QFont font;
    font.setPixelSize(40);
    font.setWeight(QFont::Black);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    const QFontMetricsF metrics(font);
    // Both measures are at least 1, so the divisions below hold even for a text with no width.
    const double textWidth = std::max(1.0, metrics.horizontalAdvance(text));
    const double textHeight = std::max(1.0, metrics.height());
    // The tighter side decides: text measuring 200 x 50 in a 100 x 30 box gives min(0.5, 0.6) =
    // 0.5.
    const double factor = std::min(box.width() / textWidth, box.height() / textHeight);
    if (factor <= 0) return;
    p.save();
    p.translate(box.center());
    p.scale(factor, factor);
    p.setFont(font);
    // The painter's origin is now the centre of the box, so the text rectangle is laid out around
    // (0, 0). The shadow offsets below are in these unscaled units and therefore grow and shrink
    // with the text.
    const QRectF local(-textWidth / 2, -textHeight / 2, textWidth, textHeight);
    p.setPen(QColor(0, 0, 0, 70));
    p.drawText(local.translated(0, 2.5), Qt::AlignCenter, text);
    p.setPen(QColor(0, 0, 0, 110));
    p.drawText(local.translated(0, 1.2), Qt::AlignCenter, text);
    p.setPen(Qt::white);
    p.drawText(local, Qt::AlignCenter, text);
    p.restore();
}

}  // namespace

WatermarkPreview::WatermarkPreview(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("watermarkPreview"));
    setMouseTracking(false);
    setCursor(Qt::OpenHandCursor);
    setMaximumWidth(int(kMaxWatermarkPreviewWidth));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

int WatermarkPreview::heightForWidth(int width) const { return int(std::lround(width * 4.0 / 3.0)); }

QSize WatermarkPreview::sizeHint() const { return QSize(420, 560); }

// No layer is dropped here. Opacity and position are applied while painting, and markLayer()
// compares its key to see whether the mark itself must be redrawn.
void WatermarkPreview::setModel(const WatermarkPreviewModel& model) {
    model_ = model;
    update();
}

// The layer has to be cleared by hand: backgroundLayer() compares only sizes, so a new photo in an
// unchanged widget would otherwise not appear.
void WatermarkPreview::setBackground(const QImage& photo) {
    photo_ = photo;
    background_ = QPixmap();
    update();
}

void WatermarkPreview::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    background_ = QPixmap();
}

// The layer is sized in device pixels, for instance 630 x 840 for a 420 x 560 widget at a ratio of
// 1.5. Setting the ratio on the pixmap lets the drawing below keep using widget coordinates.
const QPixmap& WatermarkPreview::backgroundLayer() {
    const qreal dpr = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    if (!background_.isNull() && background_.size() == pixels) return background_;
    background_ = QPixmap(pixels);
    background_.setDevicePixelRatio(dpr);
    // Opaque, with the card's colour in the rounded corners: blitting it
    // is a plain copy, not a blend.
    background_.fill(theme::scheme().surfaceContainer);
    QPainter p(&background_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    p.setClipPath(clip);
    if (photo_.isNull()) {
        p.fillRect(rect(), QColor(60, 48, 40));
    } else {
        // Cover the area: scale to the larger factor and crop the overflow.
        const double factor = std::max(double(width()) / photo_.width(), double(height()) / photo_.height());
        const QSizeF drawn(photo_.width() * factor, photo_.height() * factor);
        // The offset is negative on the overflowing axis: a 1000 x 1000 photo in a 420 x 560
        // widget is drawn 560 x 560 from x = -70, losing 70 on each side.
        const QRectF target((width() - drawn.width()) / 2, (height() - drawn.height()) / 2, drawn.width(),
                            drawn.height());
        p.drawImage(target, photo_);
    }
    return background_;
}

// Returns the mark at full opacity; paintEvent() fades it as a whole. That keeps opacity out of
// the key, so moving that slider or dragging the mark reuses the pixmap, while a new size redraws
// it.
const QPixmap& WatermarkPreview::markLayer(QSize size) {
    const qreal dpr = devicePixelRatioF();
    const QString text = model_.text.trimmed();
    const qint64 logoKey = model_.logo ? model_.logo->cacheKey() : 0;
    // The text counts only for the text kind, so a change of text does not redraw a logo mark. The
    // image's cacheKey() stands for the logo's pixels without comparing them.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5")
                            .arg(size.width())
                            .arg(size.height())
                            .arg(int(model_.kind))
                            .arg(model_.kind == WatermarkContentKind::text ? text : QString())
                            .arg(logoKey);
    if (key == markKey_ && !mark_.isNull()) return mark_;
    markKey_ = key;
    mark_ = QPixmap((QSizeF(size) * dpr).toSize());
    mark_.setDevicePixelRatio(dpr);
    mark_.fill(Qt::transparent);
    QPainter p(&mark_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The half-pixel inset keeps the centre of the outline inside the pixmap; on the very edge,
    // half of the stroke would be cut off.
    const QRectF box(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
    p.setPen(QPen(theme::scheme().primary, 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box, kMarkRadius, kMarkRadius);
    const QRectF inner = box.adjusted(kMarkPadding, kMarkPadding, -kMarkPadding, -kMarkPadding);
    // The insets take 9 off each dimension (1 for the box, 8 for padding), so a mark 9 wide or
    // high shows just its outline.
    if (inner.width() <= 0 || inner.height() <= 0) return mark_;
    if (model_.kind == WatermarkContentKind::text) {
        drawFittedText(p, inner, text.isEmpty() ? QStringLiteral("YOUR STUDIO") : text);
    } else if (model_.logo && !model_.logo->isNull()) {
        // Contained in the box; a very thin logo keeps at least a pixel.
        const QSize fitted = fitWithin(model_.logo->size(), (inner.size() * dpr).toSize());
        // The fit was computed in device pixels to use the screen's full resolution; dividing by
        // dpr returns to the painter's logical units.
        const QSizeF shown = fitted.isEmpty() ? QSizeF(1, 1) : QSizeF(fitted) / dpr;
        const QSizeF drawn(std::max(1.0 / dpr, shown.width()), std::max(1.0 / dpr, shown.height()));
        p.drawImage(QRectF(inner.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn), *model_.logo);
    } else {
        QFont font;
        font.setPixelSize(std::max(8, int(inner.height() * 0.22)));
        font.setWeight(QFont::Black);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(inner, Qt::AlignCenter, QStringLiteral("YOUR LOGO"));
    }
    return mark_;
}

// Built once at a fixed ratio of 2: 44 x 44 pixels, drawn as 22 x 22. The 14-wide glyph sits at 4
// because (22 - 14) / 2 = 4.
const QPixmap& WatermarkPreview::handleLayer() {
    if (!handle_.isNull()) return handle_;
    const qreal dpr = 2.0;
    handle_ = QPixmap(int(22 * dpr), int(22 * dpr));
    handle_.setDevicePixelRatio(dpr);
    handle_.fill(Qt::transparent);
    QPainter p(&handle_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(12, 20, 16), 2));
    p.setBrush(theme::scheme().primary);
    p.drawRoundedRect(QRectF(1, 1, 20, 20), kMarkRadius, kMarkRadius);
    p.drawPixmap(QPointF(4, 4), settingsGlyphPixmap(SettingsGlyph::Expand, 14, QColor(12, 20, 16)));
    return handle_;
}

void WatermarkPreview::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(0, 0, backgroundLayer());
    const WatermarkMarkGeometry g = watermarkMarkGeometry(QSizeF(size()), model_.kind, model_.scale,
                                                          model_.positionX, model_.positionY);
    // Rounds outwards to whole pixels, since the mark layer needs an integer size, while drawing
    // still starts at the exact fractional corner.
    const QRect markRect = g.mark.toAlignedRect();
    if (markRect.width() >= 2 && markRect.height() >= 2) {
        p.setOpacity(clampWatermarkOpacity(model_.opacity));
        p.drawPixmap(g.mark.topLeft(), markLayer(markRect.size()));
        p.setOpacity(1.0);
    }
    p.drawPixmap(g.handle.topLeft(), handleLayer());
}

void WatermarkPreview::mousePressEvent(QMouseEvent* event) {
    const WatermarkMarkGeometry g = watermarkMarkGeometry(QSizeF(size()), model_.kind, model_.scale,
                                                          model_.positionX, model_.positionY);
    const QPointF at = event->position();
    // The handle is tested first, so where it overlaps the mark a press resizes instead of moving.
    drag_ = g.handle.contains(at) ? Drag::Resize : g.mark.contains(at) ? Drag::Move : Drag::None;
    last_ = at;
    if (drag_ != Drag::None) setCursor(Qt::ClosedHandCursor);
    event->accept();
}

void WatermarkPreview::mouseMoveEvent(QMouseEvent* event) {
    if (drag_ == Drag::None || width() <= 0 || height() <= 0) return;
    const QPointF at = event->position();
    // Each event reports only the step since the previous one, and the owner adds the steps up.
    // Moving 21 pixels right in a 420-wide preview emits 0.05. Resizing looks at the horizontal
    // step alone.
    const QPointF delta = at - last_;
    last_ = at;
    if (drag_ == Drag::Move) emit markMoved(delta.x() / width(), delta.y() / height());
    else emit markResized(delta.x() / width());
    event->accept();
}

void WatermarkPreview::mouseReleaseEvent(QMouseEvent* event) {
    drag_ = Drag::None;
    setCursor(Qt::OpenHandCursor);
    event->accept();
}

}  // namespace kavro::ui
