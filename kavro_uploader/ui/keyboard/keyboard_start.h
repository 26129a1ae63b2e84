#pragma once
// Where the keyboard starts. A screen of the gate chain (the workspace once
// loaded, the connect screen once it offers a new code) opens with the
// keyboard on its first useful control: the first that Tab reaches in the
// part of the screen marked as its start (the workspace's body, past its app
// bar), passing over scroll areas, whenever nothing useful has it and no
// return to a control is under way. So does a view that a screen swaps in place when asked
// (a private collection's page, the landing from Home). It never starts on
// a control left from the screen before: the keyboard's return to a control
// after an action ends with that control's screen (signing out and in
// again lands nowhere near "Sign out").
#include <QObject>
#include <QPointer>
#include <functional>

class QWidget;

namespace kavro::ui {

class FocusReturn;

// Marks `screen` as one screen of the gate chain.
void markScreen(QWidget* screen);
// The screen that `w` belongs to, if any.
QWidget* screenOf(const QWidget* w);
// Marks `area` as where the keyboard starts in the screen around it.
void markKeyboardStart(QWidget* area);

class KeyboardStart : public QObject {
    Q_OBJECT
public:
    // `firstRoute` answers what shows under the pages and dialogs (the gate
    // chain), `routeOpen` whether a page or dialog is open over it: those
    // place the keyboard themselves.
    KeyboardStart(QWidget* owner, std::function<QWidget*()> firstRoute, std::function<bool()> routeOpen,
                  FocusReturn* focusReturn);
    ~KeyboardStart() override;

    // The keyboard to the first useful control of `area` (a view just
    // swapped in), once it shows one, unless the user places it first.
    void startIn(QWidget* area);
    // Looks again, once the change under way is through (a page or dialog
    // closed).
    void schedule();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void check();
    bool keyboardIsUseful() const;
    void setWatching(bool watching);

    QPointer<QWidget> owner_;
    std::function<QWidget*()> firstRoute_;
    std::function<bool()> routeOpen_;
    QPointer<FocusReturn> focusReturn_;
    QPointer<QWidget> asked_;  // an area asked for by `startIn`
    bool scheduled_ = false;
    bool watching_ = false;
    bool placing_ = false;
};

}  // namespace kavro::ui
