#include "kavro_uploader/ui/focus_return.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

namespace kavro::ui {

namespace {

bool takesKeyboardFocus(const QWidget* w) {
    return w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus);
}

}  // namespace

FocusReturn::FocusReturn(QWidget* owner, std::function<QWidget*()> activeArea)
    : QObject(owner), activeArea_(std::move(activeArea)) {
    connect(qApp, &QApplication::focusChanged, this, &FocusReturn::focusChanged);
}

FocusReturn::~FocusReturn() { setWatching(false); }

void FocusReturn::request(const QString& name) {
    pending_ = name;
    fallback_ = QApplication::focusWidget();
    if (name.isEmpty() || tryFocus()) {
        cancel();
        return;
    }
    setWatching(true);
}

void FocusReturn::cancel() {
    pending_.clear();
    fallback_ = nullptr;
    setWatching(false);
}

void FocusReturn::standIn(QWidget* standIn) {
    focusing_ = true;
    standIn->setFocus(Qt::OtherFocusReason);
    focusing_ = false;
    if (!pending_.isEmpty()) fallback_ = standIn;
}

void FocusReturn::setWatching(bool watching) {
    if (watching == watching_) return;
    watching_ = watching;
    // Only while something is pending: the filter sees every event.
    if (watching) qApp->installEventFilter(this);
    else qApp->removeEventFilter(this);
}

bool FocusReturn::tryFocus() {
    QWidget* area = activeArea_ ? activeArea_() : nullptr;
    if (!area || !area->isVisible()) return false;
    for (QWidget* w : area->findChildren<QWidget*>(pending_)) {
        if (!takesKeyboardFocus(w)) continue;
        focusing_ = true;
        w->setFocus(Qt::OtherFocusReason);
        focusing_ = false;
        return w->hasFocus();
    }
    return false;
}

void FocusReturn::focusChanged(QWidget* old, QWidget* now) {
    if (focusing_) return;
    QWidget* area = activeArea_ ? activeArea_() : nullptr;
    // The focused control was hidden or taken out by a rebuild: Qt has moved
    // focus on by itself, and the control's successor should get it back.
    if (old && !old->isVisible()) {
        if (old == fallback_) {
            fallback_ = now;
        } else if (area && area->isAncestorOf(old) && !old->objectName().isEmpty()) {
            request(old->objectName());
            if (!pending_.isEmpty()) fallback_ = now;
        }
        return;
    }
    if (!pending_.isEmpty() && now && now != fallback_.data()) cancel();
}

bool FocusReturn::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
            // The user has moved on, with a key that reached a control: a
            // window sees the repeats of a held key too, which reach nothing.
            if (watched->isWidgetType()) cancel();
            break;
        case QEvent::MouseButtonPress:
            // The user has moved on.
            cancel();
            break;
        case QEvent::Show:
            if (watched->isWidgetType() && watched->objectName() == pending_) {
                // Once the show, and the layout it starts, are through.
                QTimer::singleShot(0, this, [this] {
                    if (!pending_.isEmpty() && tryFocus()) cancel();
                });
            }
            break;
        default: break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace kavro::ui
