#pragma once
// Keeps the keyboard inside the dialog on top of the navigator, as a modal
// window would. Dialogs are drawn inside the main window (over a dimmed
// barrier), so Qt's window modality does not reach them: Tab and Shift+Tab
// are kept inside by making each dialog a Qt sub-window, whose focus chain
// Qt itself confines, and this watcher brings back focus that lands anywhere
// else in the window (the window activated again after a file panel, Qt
// moving focus on from a control that went away).
#include <QObject>
#include <QPointer>
#include <functional>
#include <vector>

class QWidget;

namespace kavro::ui {

class FocusReturn;

class ModalFocus : public QObject {
    Q_OBJECT
public:
    // `window` is the widget whose window the dialogs live in; `topDialog`
    // answers the dialog on top, or none when a page or nothing is;
    // `isBusy` whether a dialog is at work (its controls held disabled).
    ModalFocus(QWidget* window, std::function<QWidget*()> topDialog, std::function<bool(QWidget*)> isBusy,
               FocusReturn* focusReturn);

    // Puts focus into `dialog`: where it last was there, else its first
    // control that Tab reaches, else the dialog itself (which then takes
    // its keys, Escape included).
    void focusInto(QWidget* dialog);

private:
    void focusChanged(QWidget* old, QWidget* now);

    QPointer<QWidget> window_;
    std::function<QWidget*()> topDialog_;
    std::function<bool(QWidget*)> isBusy_;
    QPointer<FocusReturn> focusReturn_;
};

// The first control inside `area` that Tab would reach, if any.
QWidget* firstTabStop(QWidget* area);
// The same, passing over scroll areas (a stop only so that the keys can
// scroll them) while a control follows: where the keyboard starts.
QWidget* firstUsefulControl(QWidget* area);
// The controls inside `area` that Tab would reach now, in the order Tab
// follows: the window's whole focus chain, once round from `area`, so that
// one placed elsewhere in it (setTabOrder) comes where it stands. `keep`,
// when inside `area`, stands in its place whatever its state.
std::vector<QWidget*> tabStopsIn(QWidget* area, const QWidget* keep = nullptr);
// Whether `w` is a text field the user can type in (of one line or several).
bool isTextField(const QWidget* w);
// The first text field inside `area` that the user can type in and Tab
// would reach, if any.
QWidget* firstTextField(QWidget* area);

}  // namespace kavro::ui
