#pragma once
// A rounded surface tinted with a category's colour (or the Instagram
// gradient) and bordered with it; the panel's cards, drop zone and area
// background are drawn this way.
#include <QColor>
#include <QLinearGradient>
#include <QWidget>
#include <optional>

namespace kavro::ui {

class TintedFrame : public QWidget {
    Q_OBJECT
public:
    explicit TintedFrame(QWidget* parent = nullptr);

    // `fill` is the opacity of the tint; a border of `borderWidth` in the
    // colour at `borderOpacity` (0: none). Neutral: the card colour instead.
    void setTint(QColor color, std::optional<QLinearGradient> gradient, double fill, double borderOpacity,
                 qreal borderWidth = 1);
    void setNeutral(qreal borderWidth = 1);
    void setRadius(qreal radius);

    QColor tintColor() const { return color_; }
    bool isNeutral() const { return neutral_; }
    qreal borderWidth() const { return borderWidth_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
    std::optional<QLinearGradient> gradient_;
    double fill_ = 0;
    double borderOpacity_ = 0;
    qreal borderWidth_ = 1;
    qreal radius_ = 18;
    bool neutral_ = true;
};

}  // namespace kavro::ui
