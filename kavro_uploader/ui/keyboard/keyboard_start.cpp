#include "kavro_uploader/ui/keyboard/keyboard_start.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "kavro_uploader/ui/keyboard/focus_return.h"
#include "kavro_uploader/ui/keyboard/modal_focus.h"
#include "kavro_uploader/ui/keyboard/scroll_stops.h"

namespace kavro::ui {

namespace {

const char* const kScreenProperty = "kavroScreen";
const char* const kStartProperty = "kavroKeyboardStart";

// Where the keyboard starts in what `root` shows: the start its screen
// marks, else `root` itself.
QWidget* startAreaIn(QWidget* root) {
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->property(kStartProperty).toBool() && w->isVisible()) return w;
    return root;
}

}  // namespace

void markScreen(QWidget* screen) { screen->setProperty(kScreenProperty, true); }

QWidget* screenOf(const QWidget* w) {
    for (QWidget* p = const_cast<QWidget*>(w); p; p = p->parentWidget())
        if (p->property(kScreenProperty).toBool()) return p;
    return nullptr;
}

void markKeyboardStart(QWidget* area) { area->setProperty(kStartProperty, true); }

KeyboardStart::KeyboardStart(QWidget* owner, std::function<QWidget*()> firstRoute, std::function<bool()> routeOpen,
                             FocusReturn* focusReturn)
    : QObject(owner),
      owner_(owner),
      firstRoute_(std::move(firstRoute)),
      routeOpen_(std::move(routeOpen)),
      focusReturn_(focusReturn) {
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (placing_ || !owner_) return;
        // Placed on a control meanwhile (by the user, or by the screen): there it stays.
        if (asked_ && now && now->window() == owner_->window() && keyboardIsUseful()) asked_ = nullptr;
        schedule();
    });
    connect(qApp, &QGuiApplication::focusWindowChanged, this, &KeyboardStart::schedule);
    schedule();
}

KeyboardStart::~KeyboardStart() { setWatching(false); }

void KeyboardStart::startIn(QWidget* area) {
    // A view swapped in: a return to a control of the view before is void.
    if (focusReturn_) focusReturn_->cancel();
    asked_ = area;
    setWatching(true);
    schedule();
}

void KeyboardStart::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    // Once the change under way (a view swapped, a control hidden) is through.
    QTimer::singleShot(0, this, &KeyboardStart::check);
}

bool KeyboardStart::keyboardIsUseful() const {
    const QWidget* focused = owner_->window()->focusWidget();
    if (!focused || focused->isWindow() || !(focused->focusPolicy() & Qt::TabFocus)) return false;
    if (!focused->isVisible() || !focused->isEnabled()) return false;
    return !isPlainScrollArea(focused) || scrollAreaIsStop(focused);
}

void KeyboardStart::check() {
    scheduled_ = false;
    QWidget* first = firstRoute_ ? firstRoute_() : nullptr;
    if (!owner_ || !first || (routeOpen_ && routeOpen_())) {
        asked_ = nullptr;
        setWatching(false);
        return;
    }
    QWidget* area = asked_;
    if (!area) {
        // Left alone while the keyboard is on a control, or on its way back to one.
        if (keyboardIsUseful() || (focusReturn_ && !focusReturn_->pending().isEmpty())) {
            setWatching(false);
            return;
        }
        area = startAreaIn(first);
    }
    QWidget* control = area->isVisible() ? firstUsefulControl(area) : nullptr;
    if (!control) {
        setWatching(true);  // until one shows
        return;
    }
    asked_ = nullptr;
    setWatching(false);
    placing_ = true;
    control->setFocus(Qt::OtherFocusReason);
    placing_ = false;
}

void KeyboardStart::setWatching(bool watching) {
    if (watching == watching_) return;
    watching_ = watching;
    // Only while waiting: the filter sees every event.
    if (watching) qApp->installEventFilter(this);
    else qApp->removeEventFilter(this);
}

bool KeyboardStart::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::EnabledChange:
            if (watched->isWidgetType() && owner_ && owner_->isAncestorOf(static_cast<QWidget*>(watched))) schedule();
            break;
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
            // The user has moved on, with input that reached a control of
            // this window (a held key's repeats that reach nothing stop at
            // the window itself).
            if (asked_ && watched->isWidgetType() && owner_ &&
                static_cast<QWidget*>(watched)->window() == owner_->window())
                asked_ = nullptr;
            break;
        default: break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace kavro::ui
