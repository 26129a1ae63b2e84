#include "kavro_uploader/ui/keyboard/modal_focus.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

#include "kavro_uploader/ui/keyboard/focus_return.h"
#include "kavro_uploader/ui/keyboard/scroll_stops.h"

namespace kavro::ui {

namespace {

bool takesKeyboardFocus(const QWidget* w, const QWidget* area) {
    return (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(area);
}

// The first widget inside `area`, in the order Tab follows, that takes the
// keyboard and passes `wanted`: the window's whole focus chain, once round
// from `area`, since a widget added to it later (a view swapped in) joins
// the chain at its end.
template <typename Wanted>
QWidget* firstInFocusChain(QWidget* area, Wanted wanted) {
    for (QWidget* next = area->nextInFocusChain(); next && next != area; next = next->nextInFocusChain())
        if (area->isAncestorOf(next) && takesKeyboardFocus(next, area) && wanted(next)) return next;
    return nullptr;
}

}  // namespace

QWidget* firstTabStop(QWidget* area) {
    updateScrollStops(area);
    return firstInFocusChain(area, [](QWidget*) { return true; });
}

QWidget* firstUsefulControl(QWidget* area) {
    if (QWidget* control = firstInFocusChain(area, [](QWidget* w) { return !isPlainScrollArea(w); })) return control;
    return firstTabStop(area);
}

std::vector<QWidget*> tabStopsIn(QWidget* area, const QWidget* keep) {
    std::vector<QWidget*> stops;
    for (QWidget* w = area->nextInFocusChain(); w && w != area; w = w->nextInFocusChain())
        if (area->isAncestorOf(w) && (w == keep || takesKeyboardFocus(w, area))) stops.push_back(w);
    return stops;
}

bool isTextField(const QWidget* w) {
    if (const auto* line = qobject_cast<const QLineEdit*>(w)) return !line->isReadOnly();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(w)) return !plain->isReadOnly();
    if (const auto* rich = qobject_cast<const QTextEdit*>(w)) return !rich->isReadOnly();
    return false;
}

QWidget* firstTextField(QWidget* area) { return firstInFocusChain(area, isTextField); }

ModalFocus::ModalFocus(QWidget* window, std::function<QWidget*()> topDialog, std::function<bool(QWidget*)> isBusy,
                       FocusReturn* focusReturn)
    : QObject(window), window_(window), topDialog_(std::move(topDialog)), isBusy_(std::move(isBusy)),
      focusReturn_(focusReturn) {
    connect(qApp, &QApplication::focusChanged, this, &ModalFocus::focusChanged);
}

void ModalFocus::focusInto(QWidget* dialog) {
    QWidget* target = dialog->focusWidget();
    if (!target || target == dialog || !dialog->isAncestorOf(target) || !takesKeyboardFocus(target, dialog))
        target = firstUsefulControl(dialog);
    if (!target) target = dialog;
    if (focusReturn_) focusReturn_->standIn(target);
    else target->setFocus(Qt::OtherFocusReason);
}

void ModalFocus::focusChanged(QWidget* old, QWidget* now) {
    QWidget* dialog = topDialog_ ? topDialog_() : nullptr;
    if (!dialog || !window_ || !dialog->isVisible()) return;
    const QWidget* window = window_->window();
    // A dialog at work disabled or hid the control the keyboard was on: the
    // keyboard waits on the dialog itself, not on whichever control Qt
    // found next, until the dialog is ready and places it.
    if (old && dialog->isAncestorOf(old) && (!old->isEnabled() || !old->isVisible()) && isBusy_ && isBusy_(dialog) &&
        now != dialog && (!now || dialog->isAncestorOf(now))) {
        if (focusReturn_) focusReturn_->standIn(dialog);
        else dialog->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (now) {
        // Another window (a file panel, a popup list) has it, or the dialog.
        if (now->window() != window || now == dialog || dialog->isAncestorOf(now)) return;
        focusInto(dialog);
        return;
    }
    // The dialog's focused control was disabled or hidden and Qt found no
    // other one in it: the dialog itself keeps the keys.
    if (old && dialog->isAncestorOf(old) && QApplication::activeWindow() == window) focusInto(dialog);
}

}  // namespace kavro::ui
