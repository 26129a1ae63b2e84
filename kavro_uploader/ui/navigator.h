#pragma once
// The navigator: a stack of pages and dialogs inside the main window, above
// one first route (the gate chain). Pages cover everything below them;
// dialogs float over a dimmed barrier and, while on top, keep the keyboard
// to themselves (modal_focus.h). Every pushed route is awaited for its
// result, so no nested event loop is ever needed.
#include <QAbstractButton>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <QCoroTask>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace kavro::ui {

class FocusReturn;
class KeyboardStart;
class ModalFocus;
class SnackBar;

namespace detail {

// Carries a route's result to whoever awaits it, and outlives the route.
class RouteCompletion : public QObject {
    Q_OBJECT
public:
    void complete(const QVariant& value);
    bool isDone() const { return done_; }
    const QVariant& value() const { return value_; }
signals:
    void completed();

private:
    bool done_ = false;
    QVariant value_;
};

}  // namespace detail

// A pushed page or dialog. Finishing it removes it from the navigator and
// hands `result` to the awaiting caller; closing it from outside (the close-
// every-page action, destruction) hands an invalid QVariant.
//
// The keyboard, as in the platform's own dialogs: Return and keypad Enter
// press the focused button; with the focus in a text field or anywhere else
// they press the route's primary action, when it shows and is enabled.
// Escape cancels a dialog unless it is busy. A dialog opens typing into its
// first text field; without one, on its safe action (where the primary
// action destroys something), else on its primary action, else on its first
// control.
class Route : public QWidget {
    Q_OBJECT
public:
    enum class Kind { Page, Dialog };

    explicit Route(Kind kind, QWidget* parent = nullptr);
    ~Route() override;

    Kind kind() const { return kind_; }

    // Dialogs: whether a click on the barrier may close it.
    void setDismissible(bool dismissible) { dismissible_ = dismissible; }
    bool isDismissible() const { return dismissible_; }

    // A busy route refuses Escape, barrier clicks and its own close buttons
    // (`requestDismiss`); only the navigator's close-every-page still closes it.
    void setBusy(bool busy);
    bool isBusy() const { return busy_; }

    // The button that Return presses from a text field or anywhere but a
    // button; none by default. A route that changes views may change it.
    void setPrimaryAction(QAbstractButton* button) { primary_ = button; }
    QAbstractButton* primaryAction() const { return primary_; }
    // The choice a dialog opens on when its primary action destroys
    // something (signing out, deleting, blocking).
    void setSafeAction(QAbstractButton* button) { safe_ = button; }
    QAbstractButton* safeAction() const { return safe_; }

    void finish(const QVariant& result = {});
    // The user's wish to close by a click outside; refused while busy or not
    // dismissible.
    bool requestDismiss();
    // Escape: refused only while busy.
    bool requestCancel();
    bool isFinished() const { return finished_; }

signals:
    void finished(const QVariant& result);
    void busyChanged(bool busy);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class Navigator;
    Kind kind_;
    bool dismissible_ = true;
    bool busy_ = false;
    bool finished_ = false;
    QPointer<QAbstractButton> primary_;
    QPointer<QAbstractButton> safe_;
    std::shared_ptr<detail::RouteCompletion> completion_ = std::make_shared<detail::RouteCompletion>();
};

class Navigator : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget* parent = nullptr);
    ~Navigator() override;

    // The first route: never popped, shown when nothing is pushed.
    void setFirst(QWidget* first);
    QWidget* first() const { return first_; }

    // Shows `route` on top (the navigator takes ownership) and completes with
    // its result once it finishes. Callers check that they still exist after
    // awaiting.
    QCoro::Task<QVariant> push(Route* route);

    template <typename T>
    QCoro::Task<std::optional<T>> pushFor(Route* route);

    // Closes every page and dialog above the first route, busy ones included.
    void popToFirst();

    // While set, nothing opens above the first route: a pushed route finishes
    // at once with no result, as if dismissed, and no open panel opens over
    // the window (open panels already shown close as a cancel). For a first
    // route that nothing of the application may cover (the required-update
    // screen), whatever work below it is still running.
    void setRefusingRoutes(bool refusing);
    bool isRefusingRoutes() const { return refusingRoutes_; }

    int depth() const { return static_cast<int>(stack_.size()); }
    Route* top() const;

    // The navigator that `widget` is shown in (the nearest ancestor), if any.
    static Navigator* of(const QWidget* widget);
    // The same, or for a window that holds a navigator, that navigator.
    static Navigator* around(const QWidget* widget);

    // A short notice at the bottom of the window; a newer one replaces it.
    void showSnackBar(const QString& text, std::chrono::milliseconds duration = std::chrono::seconds(4));
    SnackBar* snackBar() const { return snackBar_; }

    // The dialog or page on top, else the first route: where focus belongs.
    QWidget* activeArea() const;

    // A view swapped in place under no page or dialog (a collection's page,
    // the landing): the keyboard to its first useful control once it shows
    // one (keyboard_start.h).
    void startKeyboardIn(QWidget* area);

signals:
    void stackChanged();
    void refusingRoutesChanged(bool refusing);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Entry {
        QPointer<Route> route;
        QPointer<QWidget> holder;  // the route itself, or its dialog barrier
        // The control that had focus when the route opened (its opener);
        // focus goes back to it, or to its successor of the same name when
        // a rebuild replaced it meanwhile.
        QPointer<QWidget> focusBefore;
        QString focusBeforeName;
    };
    void remove(Route* route, const QVariant& result);
    void focusOpening(Route* route);
    void returnFocus(const Entry& entry);
    void relayout();
    void updateVisibility();

    QPointer<QWidget> first_;
    std::vector<Entry> stack_;
    SnackBar* snackBar_ = nullptr;
    bool refusingRoutes_ = false;
    FocusReturn* focusReturn_ = nullptr;
    ModalFocus* modalFocus_ = nullptr;
    KeyboardStart* keyboardStart_ = nullptr;
};

// Shows `text` in the snack bar of the navigator around `widget`.
void showSnackBar(const QWidget* widget, const QString& text,
                  std::chrono::milliseconds duration = std::chrono::seconds(4));

namespace detail {
QCoro::Task<QVariant> awaitCompletion(std::shared_ptr<RouteCompletion> completion);
}

template <typename T>
QCoro::Task<std::optional<T>> Navigator::pushFor(Route* route) {
    const QVariant value = co_await push(route);
    if (!value.isValid() || !value.canConvert<T>()) co_return std::nullopt;
    co_return value.value<T>();
}

}  // namespace kavro::ui
