#pragma once
// The keyboard focus mark: a ring in the accent colour drawn just outside
// the control that has focus, while the user works with the keyboard. Drawn
// outside the control, against the surface around it, it shows the same on
// every button style (filled, outlined, text) and on drawn controls that
// have no focus look of their own. Text fields keep their own focused border
// and lists their mark on the keyboard's row.
#include <QObject>
#include <QPointer>
#include <QWidget>

class QPainter;
class QRectF;

namespace kavro::ui {

class FocusRingFrame;

// The ring's stroke, in its colour, on `rect`: also how a list marks the row
// or button of a row that the keyboard is on.
void paintKeyboardRing(QPainter& painter, const QRectF& rect, qreal radius);

class KeyboardFocusRing : public QObject {
    Q_OBJECT
public:
    explicit KeyboardFocusRing(QObject* parent = nullptr);
    ~KeyboardFocusRing() override;

    // The control the ring is drawn around, if any.
    QWidget* target() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();

    // The last input came from the keyboard (the mouse hides the ring, as a
    // pointer shows well enough where the user is).
    bool keyboard_ = false;
    QPointer<FocusRingFrame> frame_;
};

}  // namespace kavro::ui
