#include "kavro_uploader/ui/keyboard/focus_return.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "kavro_uploader/ui/keyboard/keyboard_start.h"
#include "kavro_uploader/ui/keyboard/modal_focus.h"

namespace kavro::ui {

namespace {

const char* const kScopeProperty = "kavroFocusScope";

bool isControl(const QWidget* w) { return w && (w->focusPolicy() & Qt::TabFocus); }

// Dialogs keep their own rules for a control that turns off while they
// work: the keyboard waits on the dialog itself (modal_focus.h).
bool inDialog(const QWidget* w) {
    for (const QWidget* p = w; p; p = p->parentWidget())
        if (p->property("kavroDialog").toBool()) return true;
    return false;
}

QWidget* scopeOf(QWidget* control) {
    for (QWidget* p = control->parentWidget(); p; p = p->parentWidget())
        if (p->property(kScopeProperty).toBool()) return p;
    return control->parentWidget();
}

// The control of the same scope that Tab would reach next from `control`,
// else the one it would reach before it.
QWidget* neighbourOf(QWidget* control) {
    QWidget* scope = scopeOf(control);
    if (!scope || !scope->isVisible()) return nullptr;
    std::vector<QWidget*> stops = tabStopsIn(scope, control);
    const auto at = std::find(stops.begin(), stops.end(), control);
    if (at == stops.end()) return nullptr;
    // Out of the list, `next` is the stop after it; at the end, the one before it is.
    const auto next = stops.erase(at);
    if (stops.empty()) return nullptr;
    return next != stops.end() ? *next : stops.back();
}

}  // namespace

void markFocusScope(QWidget* scope) { scope->setProperty(kScopeProperty, true); }

FocusReturn::FocusReturn(QWidget* owner, std::function<QWidget*()> activeArea)
    : QObject(owner), owner_(owner), activeArea_(std::move(activeArea)) {
    connect(qApp, &QApplication::focusChanged, this, &FocusReturn::focusChanged);
}

FocusReturn::~FocusReturn() { setWatching(false); }

void FocusReturn::returnTo(QWidget* control, const QString& name) {
    cancel();
    belongsTo(control);
    QWidget* area = activeArea_ ? activeArea_() : nullptr;
    if (control && area && area->isAncestorOf(control) && control->isVisible() && isControl(control)) {
        if (control->isEnabled()) {
            focusing_ = true;
            control->setFocus(Qt::OtherFocusReason);
            focusing_ = false;
            return;
        }
        pending_ = name;
        fallback_ = QApplication::focusWidget();
        setWatching(true);
        waitBeside(control);
        return;
    }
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
    disconnect(screenGone_);
    setWatching(false);
}

void FocusReturn::belongsTo(QWidget* control) {
    // The return ends with its control's screen: a successor of the same
    // name on the next screen (the workspace after signing in again) is
    // another control.
    if (QWidget* screen = control ? screenOf(control) : nullptr)
        screenGone_ = connect(screen, &QObject::destroyed, this, &FocusReturn::cancel);
}

void FocusReturn::standIn(QWidget* standIn) {
    focusing_ = true;
    standIn->setFocus(Qt::OtherFocusReason);
    focusing_ = false;
    if (!pending_.isEmpty()) fallback_ = standIn;
}

void FocusReturn::waitBeside(QWidget* control) {
    // Not in a dialog: while it works, its own rules place the keyboard.
    if (inDialog(control)) return;
    if (QWidget* neighbour = neighbourOf(control)) standIn(neighbour);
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
    QWidget* off = nullptr;
    for (QWidget* w : area->findChildren<QWidget*>(pending_)) {
        if (!isControl(w) || !w->isVisible()) continue;
        if (!w->isEnabled()) {
            off = w;
            continue;
        }
        focusing_ = true;
        w->setFocus(Qt::OtherFocusReason);
        focusing_ = false;
        // The window may be inactive (a panel over it): it then gets the
        // keyboard back on this control.
        return w->window()->focusWidget() == w;
    }
    if (off) waitBeside(off);
    return false;
}

void FocusReturn::focusChanged(QWidget* old, QWidget* now) {
    // The control holding the keyboard, for when it is deleted under it.
    if (isControl(now)) current_ = now;
    if (focusing_) return;
    QWidget* area = activeArea_ ? activeArea_() : nullptr;
    if (old && old == current_.data() && !old->objectName().isEmpty() && area && area->isAncestorOf(old)) {
        // Deleted controls let go of the keyboard on their way out, looking
        // as they did; only afterwards is it known that they are gone.
        QPointer<QWidget> control(old);
        QPointer<QWidget> fallback(now);
        QTimer::singleShot(0, this, [this, control, name = old->objectName(), fallback] {
            afterRemoval(control, name, fallback);
        });
    }
    if (old && (!old->isVisible() || !old->isEnabled())) {
        lost(old, now);
        return;
    }
    // Focus placed from one control on another meanwhile: that is where it
    // belongs. Moves from a page, a spinner or a dialog are Qt's own, as
    // what held the keyboard went; so are those into another window (a
    // file panel over this one).
    if (!pending_.isEmpty() && isControl(now) && now != fallback_.data() && isControl(old) && owner_ &&
        now->window() == owner_->window())
        cancel();
}

void FocusReturn::lost(QWidget* control, QWidget* now) {
    if (control == fallback_) {
        fallback_ = now;
        return;
    }
    QWidget* area = activeArea_ ? activeArea_() : nullptr;
    if (!area || !area->isAncestorOf(control) || control->objectName().isEmpty() || !isControl(control)) return;
    // The control was hidden, or turned off (outside dialogs), under the
    // keyboard: Qt has moved focus on by itself. A control that is off
    // waits beside it (found by name); a hidden one beside its place.
    if (control->isVisible() && inDialog(control)) return;
    request(control->objectName());
    if (!pending_.isEmpty()) belongsTo(control);
    if (!pending_.isEmpty() && !control->isVisible()) waitBeside(control);
}

void FocusReturn::afterRemoval(QPointer<QWidget> control, const QString& name, QPointer<QWidget> fallback) {
    if (control || !pending_.isEmpty() || !owner_) return;
    // Gone with the keyboard on it: unless something took the keyboard
    // since, it goes to the control's successor once one shows.
    QWidget* focused = owner_->window()->focusWidget();
    if (focused && focused != fallback.data() && isControl(focused)) return;
    request(name);
}

bool FocusReturn::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress: {
            // The user has moved on, with a key that reached a control of
            // this window: the window itself sees the repeats of a held key,
            // which reach nothing, and keys in another window (a file panel
            // over this one) are no move here.
            auto* target = qobject_cast<QWidget*>(watched);
            if (owner_ && target && target->window() == owner_->window()) cancel();
            break;
        }
        case QEvent::Show:
        case QEvent::EnabledChange:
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
