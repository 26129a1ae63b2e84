#include "kavro_uploader/ui/navigator.h"

#include <QApplication>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QCoroSignal>
#include <algorithm>
#include <cmath>

#include "kavro_uploader/ui/keyboard/focus_return.h"
#include "kavro_uploader/ui/keyboard/held_keys.h"
#include "kavro_uploader/ui/keyboard/key_regions.h"
#include "kavro_uploader/ui/keyboard/keyboard_start.h"
#include "kavro_uploader/ui/keyboard/modal_focus.h"
#include "kavro_uploader/ui/keyboard/scroll_stops.h"
#include "kavro_uploader/ui/snack_bar.h"

namespace kavro::ui {

namespace detail {

void RouteCompletion::complete(const QVariant& value) {
    if (done_) return;
    done_ = true;
    value_ = value;
    emit completed();
}

QCoro::Task<QVariant> awaitCompletion(std::shared_ptr<RouteCompletion> completion) {
    if (!completion->isDone()) co_await qCoro(completion.get(), &RouteCompletion::completed);
    co_return completion->value();
}

}  // namespace detail

namespace {

// How much one dialog dims what lies below it (of 255).
constexpr int kDimAlpha = 138;

// Dims what lies below a dialog and centres the dialog; a click on the dim
// area is a request to dismiss.
class DialogBarrier : public QWidget {
public:
    DialogBarrier(QWidget* parent, Route* route) : QWidget(parent), route_(route) {
        setObjectName(QStringLiteral("dialogBarrier"));
        auto* layout = new QGridLayout(this);
        layout->setContentsMargins(24, 24, 24, 24);
        layout->addWidget(route, 0, 0, Qt::AlignCenter);
        // Qt keeps Tab and Shift+Tab inside a sub-window's own controls, as
        // it does inside a modal window. Set after the layout has parented
        // the route: parenting resets a widget's type.
        route->setWindowFlags(Qt::SubWindow);
    }

    // The dimming as deep as `layers` dialogs one over another; none at 0.
    void setDimLayers(int layers) {
        const double through = std::pow(1.0 - kDimAlpha / 255.0, std::max(layers, 0));
        const int alpha = static_cast<int>(std::lround(255.0 * (1.0 - through)));
        if (alpha == alpha_) return;
        alpha_ = alpha;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (alpha_ > 0) QPainter(this).fillRect(rect(), QColor(0, 0, 0, alpha_));
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (route_ && !route_->geometry().contains(event->position().toPoint())) route_->requestDismiss();
        event->accept();
    }

private:
    QPointer<Route> route_;
    int alpha_ = kDimAlpha;
};

}  // namespace

Route::Route(Kind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
    setAttribute(Qt::WA_StyledBackground, true);
    if (kind_ == Kind::Dialog) setProperty("kavroDialog", true);
    else setProperty("kavroPage", true);
}

Route::~Route() {
    if (!completion_->isDone()) {
        // Resume the awaiting caller from the event loop, never from inside
        // this destructor.
        auto completion = completion_;
        QTimer::singleShot(0, completion.get(), [completion] { completion->complete({}); });
    }
}

void Route::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    emit busyChanged(busy);
}

void Route::finish(const QVariant& result) {
    if (finished_) return;
    finished_ = true;
    emit finished(result);
    completion_->complete(result);
}

namespace {

bool isEnter(const QKeyEvent* event) {
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
           (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

bool canPress(const QAbstractButton* button, const QWidget* area) {
    return button && button->isEnabled() && button->isVisibleTo(area) && area->isAncestorOf(button);
}

// Return and keypad Enter on the focused button press it as Space does, so
// that a button which refuses Space (a tile locked during a run) refuses
// them too. Taken before the button sees the key: Qt's buttons outside a
// QDialog let it pass on to their dialog.
class EnterOnButtons : public QObject {
public:
    explicit EnterOnButtons(Navigator* navigator) : QObject(navigator), navigator_(navigator) {
        qApp->installEventFilter(this);
    }
    ~EnterOnButtons() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || watched != QApplication::focusWidget()) return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        const auto* key = static_cast<QKeyEvent*>(event);
        if (!button || !isEnter(key) || !navigator_ || !navigator_->isAncestorOf(button)) return false;
        if (HeldKeys::isRepeat(key)) return true;  // held down: one press
        QPointer<QAbstractButton> guard(button);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(button, &press);
        if (!guard) return true;
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(button, &release);
        return true;
    }

private:
    QPointer<Navigator> navigator_;
};

}  // namespace

void Route::keyPressEvent(QKeyEvent* event) {
    if (!isEnter(event)) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Enter that no control took, on its way up from the focused one: the
    // primary action, while this route is the one on top (a list whose
    // Enter just closed this dialog, or opened one over it, presses
    // nothing more). Kept here either way: it is no business of what lies
    // below.
    event->accept();
    Navigator* navigator = Navigator::of(this);
    if (isFinished() || !navigator || navigator->top() != this || HeldKeys::isRepeat(event)) return;
    if (canPress(primary_, this)) primary_->click();
}

bool Route::requestDismiss() {
    if (kind_ == Kind::Dialog && !dismissible_) return false;
    return requestCancel();
}

bool Route::requestCancel() {
    if (finished_ || busy_) return false;
    finish({});
    return true;
}

Navigator::Navigator(QWidget* parent) : QWidget(parent), snackBar_(new SnackBar(this)) {
    setObjectName(QStringLiteral("navigator"));
    setFocusPolicy(Qt::NoFocus);
    focusReturn_ = new FocusReturn(this, [this] { return activeArea(); });
    new EnterOnButtons(this);
    // A key held since before a route opened or closed reaches nothing of it.
    connect(this, &Navigator::stackChanged, HeldKeys::instance(), &HeldKeys::placeChanged);
    new ScrollStops(this);
    modalFocus_ = new ModalFocus(
        this,
        [this]() -> QWidget* {
            Route* route = top();
            return route && route->kind() == Route::Kind::Dialog ? route : nullptr;
        },
        [](QWidget* dialog) {
            auto* route = qobject_cast<Route*>(dialog);
            return route && route->isBusy();
        },
        focusReturn_);
    keyboardStart_ = new KeyboardStart(
        this, [this] { return first_.data(); }, [this] { return !stack_.empty(); }, focusReturn_);
    connect(this, &Navigator::stackChanged, keyboardStart_, &KeyboardStart::schedule);
}

Navigator::~Navigator() {
    // Focus moves about while the widgets below go; nothing may ask this
    // half-destroyed navigator where it belongs.
    delete keyboardStart_;
    keyboardStart_ = nullptr;
    delete modalFocus_;
    modalFocus_ = nullptr;
    delete focusReturn_;
    focusReturn_ = nullptr;
    // Awaiting callers learn that their routes closed.
    for (auto& entry : stack_) {
        // Routes die with this widget's children, after `stack_` is gone:
        // their handlers here must not run then.
        if (entry.route) disconnect(entry.route, nullptr, this, nullptr);
        if (entry.route && !entry.route->finished_) {
            entry.route->finished_ = true;
            auto completion = entry.route->completion_;
            QTimer::singleShot(0, completion.get(), [completion] { completion->complete({}); });
        }
        // Routes still shown are deleted with this widget's children, after
        // the stack is gone: their destruction must not look it up.
        if (entry.route) disconnect(entry.route, nullptr, this, nullptr);
    }
    // So must those of routes already taken off the stack whose deferred
    // deletion has not run yet.
    for (Route* route : findChildren<Route*>()) disconnect(route, nullptr, this, nullptr);
}

void Navigator::setFirst(QWidget* first) {
    if (first_) first_->deleteLater();
    first_ = first;
    if (first_) {
        first_->setParent(this);
        first_->show();
    }
    relayout();
    updateVisibility();
}

QCoro::Task<QVariant> Navigator::push(Route* route) {
    auto completion = route->completion_;
    if (refusingRoutes_) route->finish({});
    if (route->finished_) {
        route->deleteLater();
        return detail::awaitCompletion(completion);
    }
    Entry entry;
    entry.route = route;
    entry.focusBefore = QApplication::focusWidget();
    if (entry.focusBefore) entry.focusBeforeName = entry.focusBefore->objectName();
    if (focusReturn_) focusReturn_->cancel();
    if (route->kind() == Route::Kind::Dialog) {
        entry.holder = new DialogBarrier(this, route);
    } else {
        route->setParent(this);
        entry.holder = route;
    }
    connect(route, &Route::finished, this, [this, route](const QVariant& result) { remove(route, result); });
    connect(route, &QObject::destroyed, this, [this, route] {
        // A route deleted by its owner: drop its entry and its barrier.
        auto it = std::find_if(stack_.begin(), stack_.end(),
                               [route](const Entry& e) { return e.route.data() == route || e.route.isNull(); });
        if (it == stack_.end()) return;
        if (it->holder && it->holder.data() != static_cast<QWidget*>(route)) it->holder->deleteLater();
        stack_.erase(it);
        updateVisibility();
        emit stackChanged();
    });
    stack_.push_back(entry);
    relayout();
    updateVisibility();
    entry.holder->show();
    route->setFocus(Qt::OtherFocusReason);
    focusOpening(route);
    // A route that reads what it shows first has no control to open on yet:
    // once it is ready, the keyboard goes where it would have opened, unless
    // the user has put it somewhere meanwhile.
    connect(route, &Route::busyChanged, this, [this, route](bool busy) {
        if (busy) return;
        QTimer::singleShot(0, route, [this, route] {
            if (top() == route && !route->isFinished() && QApplication::focusWidget() == route) focusOpening(route);
        });
    });
    emit stackChanged();
    return detail::awaitCompletion(completion);
}

void Navigator::focusOpening(Route* route) {
    // A dialog with a text field opens typing into its first one (its text
    // not selected, so a first key adds to it). Else the safe choice of a
    // question about destroying something, else the primary action, else
    // the first control that Tab would reach: a label or icon before it is
    // no place for the keyboard, nor is a body that scrolls while a control
    // follows.
    QWidget* target = nullptr;
    if (route->kind() == Route::Kind::Dialog) {
        target = firstTextField(route);
        if (!target && canPress(route->safeAction(), route)) target = route->safeAction();
        if (!target && canPress(route->primaryAction(), route)) target = route->primaryAction();
    }
    if (target) {
        target->setFocus(Qt::OtherFocusReason);
    } else if (QWidget* first = firstUsefulControl(route)) {
        first->setFocus(Qt::TabFocusReason);
    }
}

void Navigator::remove(Route* route, const QVariant&) {
    auto it = std::find_if(stack_.begin(), stack_.end(), [route](const Entry& e) { return e.route == route; });
    if (it == stack_.end()) return;
    Entry entry = *it;
    stack_.erase(it);
    if (entry.holder) {
        entry.holder->hide();
        entry.holder->deleteLater();
    }
    updateVisibility();
    returnFocus(entry);
    emit stackChanged();
}

void Navigator::returnFocus(const Entry& entry) {
    // Rebuilt while the route was open, or not shown yet: its successor of
    // the same name takes focus when it shows; turned off, its neighbour
    // holds the keyboard until it is on again.
    if (focusReturn_) focusReturn_->returnTo(entry.focusBefore, entry.focusBeforeName);
}

QWidget* Navigator::activeArea() const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
        if (it->route) return it->route;
    return first_;
}

void Navigator::popToFirst() {
    std::vector<QPointer<Route>> routes;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) routes.push_back(it->route);
    for (auto& route : routes) {
        if (route) route->finish({});
    }
}

Route* Navigator::top() const { return stack_.empty() ? nullptr : stack_.back().route.data(); }

void Navigator::startKeyboardIn(QWidget* area) {
    if (keyboardStart_ && stack_.empty()) keyboardStart_->startIn(area);
}

void Navigator::setRefusingRoutes(bool refusing) {
    if (refusingRoutes_ == refusing) return;
    refusingRoutes_ = refusing;
    emit refusingRoutesChanged(refusing);
}

Navigator* Navigator::around(const QWidget* widget) {
    if (!widget) return nullptr;
    if (Navigator* navigator = of(widget)) return navigator;
    if (auto* self = qobject_cast<Navigator*>(const_cast<QWidget*>(widget))) return self;
    return widget->window()->findChild<Navigator*>();
}

Navigator* Navigator::of(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* n = qobject_cast<Navigator*>(const_cast<QWidget*>(w)); n && n != widget) return n;
    }
    return nullptr;
}

void Navigator::showSnackBar(const QString& text, std::chrono::milliseconds duration) {
    snackBar_->showMessage(text, duration);
}

void showSnackBar(const QWidget* widget, const QString& text, std::chrono::milliseconds duration) {
    if (Navigator* navigator = Navigator::of(widget)) navigator->showSnackBar(text, duration);
}

void Navigator::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayout();
}

void Navigator::keyPressEvent(QKeyEvent* event) {
    // Keys that no control took on their way up from the focused one.
    if (event->key() == Qt::Key_F6 && !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))) {
        // Held down, it moves once: the server's repeats that Qt leaves unmarked included.
        if (!HeldKeys::isRepeat(event)) moveToNextKeyRegion(activeArea(), !(event->modifiers() & Qt::ShiftModifier));
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        if (Route* route = top(); route && route->kind() == Route::Kind::Dialog) {
            route->requestCancel();
            event->accept();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void Navigator::relayout() {
    const QRect area = rect();
    if (first_) first_->setGeometry(area);
    for (auto& entry : stack_) {
        if (entry.holder) entry.holder->setGeometry(area);
    }
    snackBar_->reposition();
}

void Navigator::updateVisibility() {
    int coveringPage = -1;
    for (int i = static_cast<int>(stack_.size()) - 1; i >= 0; --i) {
        if (stack_[static_cast<size_t>(i)].route &&
            stack_[static_cast<size_t>(i)].route->kind() == Route::Kind::Page) {
            coveringPage = i;
            break;
        }
    }
    if (first_) first_->setVisible(coveringPage < 0);
    // Only the top dialog's barrier dims, as deep as every dialog shown
    // beneath it together: a dialog under another is dimmed with the page
    // rather than standing out of it half lit.
    DialogBarrier* topBarrier = nullptr;
    int dialogsShown = 0;
    for (size_t i = 0; i < stack_.size(); ++i) {
        const Entry& entry = stack_[i];
        if (!entry.holder) continue;
        const bool shown = static_cast<int>(i) >= coveringPage;
        entry.holder->setVisible(shown);
        entry.holder->raise();
        if (shown && entry.route && entry.route->kind() == Route::Kind::Dialog) {
            auto* barrier = static_cast<DialogBarrier*>(entry.holder.data());
            barrier->setDimLayers(0);
            topBarrier = barrier;
            ++dialogsShown;
        }
    }
    if (topBarrier) topBarrier->setDimLayers(dialogsShown);
    snackBar_->raise();
}

}  // namespace kavro::ui
