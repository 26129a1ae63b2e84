/*
 * Provides a label that shortens its own text, the browser's button makers and the thumbnail
 * painter. The label keeps the full text apart from the shown text and cuts it again after a new
 * text or a resize, so widening it brings words back. The painter works on the caller's QPainter
 * and restores its state at the end. Colours come from the theme, except the thumbnail's accent,
 * which the caller passes in.
 */
#include "kavro_uploader/ui/browser/browser_widgets.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

// At least one line is kept, so a maxLines of 0 or less gives a one-line label.
ElidedLabel::ElidedLabel(const QString& objectName, int maxLines, QWidget* parent)
    : QLabel(parent), maxLines_(std::max(1, maxLines)) {
    setObjectName(objectName);
    setTextFormat(Qt::PlainText);
    setWordWrap(maxLines_ > 1);
    // Layouts ignore the preferred width: a long name takes the room it is given instead of asking
    // for more, which relayout() relies on when it cuts to the present width.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    full_ = text;
    setToolTip(QString());
    relayout();
}

QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

// The height follows the lines relayout() last produced, which are joined by line breaks, so a
// two-line label showing one short line asks for one.
QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const int lines = text().count(QLatin1Char('\n')) + 1;
    return {metrics.horizontalAdvance(full_), metrics.lineSpacing() * std::min(lines, maxLines_)};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    relayout();
}

void ElidedLabel::relayout() {
    const int width = std::max(1, contentsRect().width());
    const QFontMetrics metrics = fontMetrics();
    if (maxLines_ == 1) {
        setText(metrics.elidedText(full_, Qt::ElideRight, width));
        return;
    }
    // Fill whole lines, then cut the last one.
    QTextLayout layout(full_, font());
    layout.beginLayout();
    QStringList lines;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // With maxLines_ at 2, the first line is kept whole and the second takes all the remaining
        // text, so the ellipsis shows when a third line would have been needed.
        if (lines.size() == maxLines_ - 1) {
            lines << metrics.elidedText(full_.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        lines << full_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    setText(lines.join(QLatin1Char('\n')));
    updateGeometry();
}

QToolButton* makeIconButton(Icon icon, const QString& tooltip, const QString& objectName, QWidget* parent,
                            int size) {
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setIcon(makeIcon(icon, theme::scheme().onSurface, size));
    button->setIconSize(QSize(size, size));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QPushButton* makeIconTextButton(Icon icon, const QString& text, const QString& objectName, bool filled,
                                 QWidget* parent) {
    QPushButton* button = filled ? makeFilledButton(text, objectName, parent) : makeTextButton(text, objectName, parent);
    const QColor colour = filled ? theme::scheme().onPrimary : theme::scheme().primary;
    button->setIcon(makeIcon(icon, colour, 18));
    button->setIconSize(QSize(18, 18));
    return button;
}

void paintThumbnail(QPainter& painter, const QRectF& rect, const std::optional<QImage>& image,
                    const QString& category, QColor accent, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(rect, radius, radius);
    painter.setClipPath(clip);
    if (image && !image->isNull()) {
        // Cover: the image's centred part with the rectangle's aspect ratio.
        const qreal scale = std::max(rect.width() / image->width(), rect.height() / image->height());
        // A 400 by 200 image in a 100 by 100 rectangle gives a scale of 0.5, a shown part of 200
        // by 200 and a left edge at 100: the sides are cut, not the height.
        const QSizeF shown(rect.width() / scale, rect.height() / scale);
        const QRectF source(QPointF((image->width() - shown.width()) / 2, (image->height() - shown.height()) / 2), shown);
        painter.drawImage(rect, *image, source);
    } else {
        QColor tint = accent;
        tint.setAlphaF(0.10f);
        painter.fillRect(rect, tint);
        QColor border = accent;
        border.setAlphaF(0.35f);
        painter.setClipping(false);
        painter.setPen(QPen(border, 1));
        painter.setBrush(Qt::NoBrush);
        // A 1 wide pen straddles its path, so the path is moved in by half to keep the border
        // inside the rectangle.
        painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        const Icon icon =
            category == QLatin1String("raw_videos") ? Icon::Videocam : Icon::Image;
        const QPixmap glyph = iconPixmap(icon, 24, accent, painter.device()->devicePixelRatioF());
        painter.drawPixmap(QPointF(rect.center().x() - 12, rect.center().y() - 12), glyph);
    }
    painter.restore();
}

QString buttonText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

QColor accentColor() { return theme::scheme().primary; }

}  // namespace kavro::ui
