#include "kavro_uploader/ui/keyboard/held_keys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWindow>
#include <QCoroSignal>

#include "kavro_uploader/ui/keyboard/modal_focus.h"

namespace kavro::ui {

namespace {

// A repeat's release and press leave the server together, so a press of
// the same key that has not come this long after a release will not.
constexpr std::chrono::milliseconds kReleaseSettles(50);

bool isActionKey(int key) {
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
        case Qt::Key_Select:
        case Qt::Key_Escape: return true;
        default: return false;
    }
}

// Whether `key` types into the control that has the keyboard (a space in a
// field, a new line in a text box) rather than acting.
bool typesHere(int key) {
    const QWidget* w = QApplication::focusWidget();
    if (!w || !isTextField(w)) return false;
    if (key == Qt::Key_Space) return true;
    // A new line: in a text box, not in a field of one line.
    return (key == Qt::Key_Return || key == Qt::Key_Enter) && !qobject_cast<const QLineEdit*>(w);
}

// The physical key where the platform names it (Shift does not make it
// another key), else Qt's key code.
quint64 physicalKey(const QKeyEvent* event) {
    if (event->nativeScanCode() != 0) return (quint64(1) << 32) | event->nativeScanCode();
    return quint64(uint(event->key()));
}

QPointer<HeldKeys>& theInstance() {
    static QPointer<HeldKeys> instance;
    return instance;
}

}  // namespace

HeldKeys* HeldKeys::instance() {
    QPointer<HeldKeys>& instance = theInstance();
    if (!instance && qApp) instance = new HeldKeys(qApp);
    return instance;
}

HeldKeys::HeldKeys(QObject* parent) : QObject(parent) {
    releaseCheck_.setSingleShot(true);
    releaseCheck_.setInterval(kReleaseSettles);
    connect(&releaseCheck_, &QTimer::timeout, this, &HeldKeys::confirmReleases);
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
        placeChanged();
        // Another application has the keyboard: the releases go there.
        if (!window) forgetAll();
    });
    qApp->installEventFilter(this);
}

bool HeldKeys::isRepeat(const QKeyEvent* event) {
    if (event->isAutoRepeat()) return true;
    const HeldKeys* self = theInstance();
    return self && self->deliveredRepeat_ == event && event->timestamp() == self->deliveredRepeatAt_;
}

void HeldKeys::placeChanged() { ++place_; }

bool HeldKeys::actionKeyHeld() const {
    for (const auto& [key, hold] : holds_)
        if (hold.held && hold.action) return true;
    return false;
}

QCoro::Task<void> HeldKeys::actionKeysUp(std::chrono::milliseconds limit) {
    if (!actionKeyHeld()) co_return;
    co_await qCoro(this, &HeldKeys::actionKeysReleased, limit);
}

bool HeldKeys::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // Keys from the platform reach a window before any control: each is
    // judged once, there.
    if ((type != QEvent::KeyPress && type != QEvent::KeyRelease) || !watched->isWindowType()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    deliveredRepeat_ = nullptr;
    if (type == QEvent::KeyRelease) {
        released(key);
        return false;
    }
    if (pressed(key)) return false;
    key->accept();
    return true;
}

bool HeldKeys::pressed(const QKeyEvent* event) {
    Hold& hold = holds_[physicalKey(event)];
    const quint64 at = event->timestamp();
    const bool repeat = event->isAutoRepeat() || hold.down || (at != 0 && at == hold.releasedAt);
    hold.down = true;
    hold.held = true;
    if (!repeat) {
        hold.action = isActionKey(event->key());
        hold.place = place_;
        return true;
    }
    if (isActionKey(event->key()) && !typesHere(event->key())) return false;
    if (hold.place != place_) return false;
    if (at != 0) {
        deliveredRepeat_ = event;
        deliveredRepeatAt_ = at;
    }
    return true;
}

void HeldKeys::released(const QKeyEvent* event) {
    Hold& hold = holds_[physicalKey(event)];
    hold.down = false;
    hold.releasedAt = event->timestamp();
    // Whether it ends the hold shows once no repeat's press follows it.
    releaseCheck_.start();
}

void HeldKeys::confirmReleases() {
    const bool wasHeld = actionKeyHeld();
    for (auto& [key, hold] : holds_)
        if (!hold.down) hold.held = false;
    if (wasHeld && !actionKeyHeld()) emit actionKeysReleased();
}

void HeldKeys::forgetAll() {
    const bool wasHeld = actionKeyHeld();
    for (auto& [key, hold] : holds_) {
        hold.down = false;
        hold.held = false;
    }
    if (wasHeld) emit actionKeysReleased();
}

}  // namespace kavro::ui
