#include "kavro_uploader/ui/keyboard/held_keys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWindow>
#include <QCoroSignal>
#include <algorithm>
#include <vector>

#include "kavro_uploader/ui/keyboard/modal_focus.h"

namespace kavro::ui {

namespace {

// A repeat's release and press leave the server together: a press that has
// not come this long after its release (of the event loop's own time) will
// not.
constexpr std::chrono::milliseconds kReleaseSettles(100);
// The longest a held key goes without a repeat: the slowest first repeat
// that desktops' keyboard settings offer.
constexpr std::chrono::milliseconds kLongestRepeatGap(2000);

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
    check_.setSingleShot(true);
    check_.setTimerType(Qt::PreciseTimer);
    connect(&check_, &QTimer::timeout, this, &HeldKeys::check);
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
        placeChanged();
        // Another application has the keyboard: the releases go there.
        if (!window) forgetAll();
    });
    connect(qApp, &QApplication::focusChanged, this, &HeldKeys::keyboardMoved);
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
    if (!pressed(key)) {
        key->accept();
        return true;
    }
    // Until its delivery is through (the event loop comes round), a move of
    // the keyboard is this press's own.
    moving_ = physicalKey(key);
    const quint64 serial = ++movingSerial_;
    QMetaObject::invokeMethod(
        this,
        [this, serial] {
            if (movingSerial_ == serial) moving_.reset();
        },
        Qt::QueuedConnection);
    return false;
}

void HeldKeys::keyboardMoved() {
    for (auto& [key, hold] : holds_) {
        if (!hold.held) continue;
        // A held Tab or arrow moving on through the controls, cards made
        // for it as it goes included, is still where its hold began.
        if (!hold.action && moving_ == key) continue;
        hold.place = 0;
    }
}

bool HeldKeys::pressed(const QKeyEvent* event) {
    Hold& hold = holds_[physicalKey(event)];
    const quint64 at = event->timestamp();
    const bool paired = event->isAutoRepeat() || (at != 0 && at == hold.releasedAt);
    // Down with no release since: a repeat from a server that sends presses
    // alone, when it comes within a repeat's time; where this key's repeats
    // came as pairs, its release was lost and this is a new press.
    const bool unreleased =
        hold.down && !hold.pairs && (at == 0 || at - hold.pressedAt < quint64(kLongestRepeatGap.count()));
    const bool repeat = paired || unreleased;
    hold.down = true;
    hold.held = true;
    hold.pressedAt = at;
    hold.lastSeen = Clock::now();
    scheduleCheck();
    if (!repeat) {
        hold.action = isActionKey(event->key());
        hold.key = event->key();
        hold.pairs = false;
        hold.place = place_;
        return true;
    }
    if (paired) hold.pairs = true;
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
    hold.lastSeen = Clock::now();
    // Whether it ends the hold shows once no repeat's press follows it.
    scheduleCheck();
}

void HeldKeys::scheduleCheck() {
    // The earliest moment a hold may be over: a release settled, or a key
    // down that has gone quiet.
    std::optional<Clock::time_point> due;
    for (const auto& [key, hold] : holds_) {
        if (!hold.held) continue;
        const Clock::time_point at = hold.lastSeen + (hold.down ? kLongestRepeatGap : kReleaseSettles);
        if (!due || at < *due) due = at;
    }
    if (!due) {
        check_.stop();
        return;
    }
    checkDue_ = *due;
    checkDeferred_ = false;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    check_.start(std::max(wait, std::chrono::milliseconds(0)));
}

void HeldKeys::check() {
    const Clock::time_point now = Clock::now();
    // The event loop comes round late: what arrived meanwhile (a repeat's
    // press) may wait behind this check. It gets its turn first.
    if (!checkDeferred_ && now - checkDue_ > kReleaseSettles) {
        checkDeferred_ = true;
        check_.start(kReleaseSettles);
        return;
    }
    const bool wasHeld = actionKeyHeld();
    std::vector<int> ended;
    for (auto& [key, hold] : holds_) {
        if (!hold.held) continue;
        // Released with no repeat since; or its presses stopped and no
        // release came (it went to a window that a modal one blocks).
        if ((!hold.down && now - hold.lastSeen >= kReleaseSettles) ||
            (hold.down && now - hold.lastSeen >= kLongestRepeatGap))
            ended.push_back(end(hold));
    }
    if (wasHeld && !actionKeyHeld()) emit actionKeysReleased();
    for (int key : ended) emit holdEnded(key);
    scheduleCheck();
}

int HeldKeys::end(Hold& hold) {
    hold.down = false;
    hold.held = false;
    return hold.key;
}

void HeldKeys::forgetAll() {
    const bool wasHeld = actionKeyHeld();
    std::vector<int> ended;
    for (auto& [key, hold] : holds_)
        if (hold.held) ended.push_back(end(hold));
    check_.stop();
    if (wasHeld) emit actionKeysReleased();
    for (int key : ended) emit holdEnded(key);
}

}  // namespace kavro::ui
