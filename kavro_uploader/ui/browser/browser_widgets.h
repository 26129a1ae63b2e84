#pragma once
// Small pieces shared by the browser, the file preview and the recipient
// view: a one-line label that elides, an icon button, and the thumbnail
// painting (cover crop or placeholder) that tiles and thumbnails share.
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <optional>

#include "kavro_uploader/ui/icons.h"

class QPainter;

namespace kavro::ui {

// Plain text cut with an ellipsis to `maxLines` lines of the width it gets.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& objectName, int maxLines = 1, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void relayout();
    QString full_;
    int maxLines_;
};

// An icon-only button with a tooltip (also its accessible name).
QToolButton* makeIconButton(Icon icon, const QString& tooltip, const QString& objectName,
                            QWidget* parent = nullptr, int size = 20);
// A text button with a leading icon, in the text or filled style.
QPushButton* makeIconTextButton(Icon icon, const QString& text, const QString& objectName, bool filled,
                                 QWidget* parent = nullptr);

// The thumbnail of a file in `rect` with corners rounded by `radius`: the
// image cropped to cover it, or the placeholder (accent tint, thin border and
// a 24 video camera for RAW videos, an image symbol otherwise).
void paintThumbnail(QPainter& painter, const QRectF& rect, const std::optional<QImage>& image,
                    const QString& category, QColor accent, qreal radius = 10);

// `text` for a button label: an ampersand stays an ampersand instead of
// marking a keyboard shortcut.
QString buttonText(QString text);

// The accent colour of the application (the theme's seed).
QColor accentColor();

}  // namespace kavro::ui
