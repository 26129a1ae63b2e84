/*
 * Draws text wrapped to a limited number of lines, ending in an ellipsis when the rest does not
 * fit. layoutLines does the breaking for both painting and heightForWidth, so the two agree for
 * the same width. It runs anew on each call; nothing is cached.
 */
#include "kavro_uploader/ui/workspace/clipped_text.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

namespace kavro::ui {

// A limit below 1 is raised to 1, so layoutLines always has a last line to elide.
ClippedText::ClippedText(const QString& text, int maxLines, QWidget* parent)
    : QWidget(parent), text_(text), maxLines_(std::max(1, maxLines)) {
    // Ignored makes a layout disregard the hinted width, so a long text cannot widen its
    // surroundings.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ClippedText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

void ClippedText::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

QStringList ClippedText::layoutLines(int width) const {
    QStringList lines;
    if (width <= 0 || text_.isEmpty()) return lines;
    const QFontMetrics metrics = fontMetrics();
    // Line breaks in outside text never add lines beyond the limit.
    QString flat = text_;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int start = 0;
    while (lines.size() < maxLines_) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // The last permitted line takes all remaining text and elides it. With a limit of 2, the
        // first line comes from the layout and the second from everything after it; with a limit
        // of 1, the whole text is elided at once.
        if (lines.size() == maxLines_ - 1) {
            lines.append(metrics.elidedText(flat.mid(start), Qt::ElideRight, width));
            break;
        }
        lines.append(flat.mid(line.textStart(), line.textLength()).trimmed());
        start = line.textStart() + line.textLength();
    }
    layout.endLayout();
    return lines;
}

QStringList ClippedText::visibleLines() const { return layoutLines(width()); }

QSize ClippedText::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    return {metrics.horizontalAdvance(text_) + 2, metrics.height() * (maxLines_ > 1 ? 1 : 1)};
}

QSize ClippedText::minimumSizeHint() const { return {0, fontMetrics().height()}; }

int ClippedText::heightForWidth(int width) const {
    // Empty text still counts as one line.
    const int lines = std::max<int>(1, static_cast<int>(layoutLines(width).size()));
    return fontMetrics().height() * lines;
}

void ClippedText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    const QStringList lines = visibleLines();
    const int lineHeight = fontMetrics().height();
    const int total = lineHeight * static_cast<int>(lines.size());
    // Two lines of 20 in a height of 60 start at 10; without AlignVCenter they start at the top.
    int y = (alignment_ & Qt::AlignVCenter) ? (height() - total) / 2 : 0;
    for (const QString& line : lines) {
        p.drawText(QRect(0, y, width(), lineHeight), static_cast<int>((alignment_ & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter), line);
        y += lineHeight;
    }
}

void ClippedText::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometry();
}

}  // namespace kavro::ui
