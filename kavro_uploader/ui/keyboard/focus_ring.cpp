#include "kavro_uploader/ui/keyboard/focus_ring.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <algorithm>
#include <cstdlib>

#include "kavro_uploader/ui/theme.h"

namespace kavro::ui {

namespace {

constexpr int kGap = 2;    // between the control and the ring
constexpr int kWidth = 2;  // the ring's stroke
constexpr int kOutset = kGap + kWidth;

// Text fields show focus by their own border (and a caret); lists by the
// mark on the row the keyboard is on, which a ring round the whole list
// would only double.
bool marksItsOwnFocus(const QWidget* w) {
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w)) return true;
    if (qobject_cast<const QAbstractItemView*>(w)) return true;
    if (const auto* edit = qobject_cast<const QTextEdit*>(w)) return !edit->isReadOnly();
    return qobject_cast<const QPlainTextEdit*>(w) != nullptr;
}

}  // namespace

void paintKeyboardRing(QPainter& painter, const QRectF& rect, qreal radius) {
    painter.setPen(QPen(theme::scheme().primary, kWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(rect, radius, radius);
}

// A sibling above the control, as large as the control plus the ring, that
// moves, resizes and hides with it. It never takes input.
class FocusRingFrame : public QWidget {
public:
    FocusRingFrame() {
        setObjectName(QStringLiteral("keyboardFocusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
    }
    ~FocusRingFrame() override {
        if (target_) target_->removeEventFilter(this);
    }

    QWidget* target() const { return target_; }

    void setTarget(QWidget* target) {
        if (target == target_) {
            place();
            return;
        }
        if (target_) target_->removeEventFilter(this);
        target_ = target;
        if (!target_ || !target_->parentWidget()) {
            hide();
            return;
        }
        if (parentWidget() != target_->parentWidget()) setParent(target_->parentWidget());
        target_->installEventFilter(this);
        place();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == target_) {
            switch (event->type()) {
                case QEvent::Move:
                case QEvent::Resize:
                case QEvent::Show:
                case QEvent::Hide:
                case QEvent::ZOrderChange: place(); break;
                case QEvent::ParentChange: setTarget(nullptr); break;
                default: break;
            }
        }
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent*) override {
        if (!target_) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF ring = QRectF(ringRect_).adjusted(kWidth / 2.0, kWidth / 2.0, -kWidth / 2.0, -kWidth / 2.0);
        // Round around pills and round icons; around anything else a corner
        // small enough to clear square corners.
        const bool round = target_->property("kavroKind").toString() == QStringLiteral("filled") ||
                           (std::abs(target_->width() - target_->height()) <= 4 && target_->height() <= 56);
        paintKeyboardRing(p, ring, round ? ring.height() / 2.0 : 7.0);
    }

private:
    void place() {
        if (!target_ || !target_->isVisible() || !parentWidget()) {
            hide();
            return;
        }
        // Kept inside the parent: a control at its parent's edge gets the
        // ring over its own border there rather than a ring cut off.
        const QRect wanted = target_->geometry().adjusted(-kOutset, -kOutset, kOutset, kOutset);
        const QRect area = wanted.intersected(parentWidget()->rect());
        setGeometry(area);
        ringRect_ = QRect(QPoint(0, 0), area.size());
        raise();
        show();
        update();
    }

    QPointer<QWidget> target_;
    QRect ringRect_;
};

KeyboardFocusRing::KeyboardFocusRing(QObject* parent) : QObject(parent) {
    qApp->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this] { follow(); });
}

KeyboardFocusRing::~KeyboardFocusRing() {
    qApp->removeEventFilter(this);
    delete frame_.data();
}

QWidget* KeyboardFocusRing::target() const { return frame_ ? frame_->target() : nullptr; }

bool KeyboardFocusRing::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && !keyboard_) {
        keyboard_ = true;
        follow();
    } else if (event->type() == QEvent::MouseButtonPress && keyboard_) {
        keyboard_ = false;
        follow();
    }
    return QObject::eventFilter(watched, event);
}

void KeyboardFocusRing::follow() {
    QWidget* focused = keyboard_ ? QApplication::focusWidget() : nullptr;
    // Only controls, the stops of Tab: a page, dialog or list holding focus
    // for its keys is none.
    if (focused && (focused->isWindow() || !(focused->focusPolicy() & Qt::TabFocus) || marksItsOwnFocus(focused)))
        focused = nullptr;
    if (!focused) {
        if (frame_) frame_->setTarget(nullptr);
        return;
    }
    // The frame lives among the control's siblings and dies with them.
    if (!frame_) frame_ = new FocusRingFrame;
    frame_->setTarget(focused);
}

}  // namespace kavro::ui
