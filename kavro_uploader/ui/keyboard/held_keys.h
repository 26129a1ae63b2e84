#pragma once
// A key held down is one press. The X server sends a held key's repeats as
// a release and a press with the same time stamp (as presses alone for a
// client that asked), and Qt marks a press as a repeat only when the press
// is already queued while it reads the release, so many repeats arrive
// looking like new presses. One filter, ahead of every window of the
// application, tells them apart: a press is a repeat when Qt marks it so,
// when it carries the time stamp of the release just before it, or when no
// release came since the key's last press (unless the key's repeats came as
// pairs, whose release was then lost: a window that a modal one blocks
// drops its keys before any filter sees them).
//
// A hold ends once a release is not followed by its repeat's press. The
// two leave the server together but may reach the application apart on a
// busy machine, so the release is judged a while after it arrived, and
// again should the event loop only come round later than that (the press
// may be waiting behind it). A hold whose presses stop and whose release
// never comes ends too, once no repeat has come for longer than a repeat
// ever takes.
//
// - The keys that act (Return, Enter, Space, Escape) act on the first press
//   of a hold alone; their repeats reach nothing, so a hold can neither
//   press a control twice nor press one of a dialog or window that its first
//   press opened or closed. Where they type (Space in a text field, Return
//   in a text box of several lines) they repeat as letters do.
// - Every other key repeats as in every toolkit (an arrow keeps moving
//   through a list, Backspace keeps deleting, a letter keeps typing), but
//   only where the hold began: once a dialog, page or window opened or
//   closed during the hold, its repeats reach nothing.
// - The same once the keyboard moved during a hold by anything but the
//   hold's own presses (a form swapped into a dialog in place, focusing its
//   field; a reply placing the keyboard; a click): it is somewhere the hold
//   never was. A key that acts never moves the keyboard on by itself, so for
//   it any move ends the hold's reach.
#include <QObject>
#include <QTimer>
#include <QCoroTask>
#include <chrono>
#include <optional>
#include <unordered_map>

class QKeyEvent;

namespace kavro::ui {

class HeldKeys : public QObject {
    Q_OBJECT
public:
    // The application's one filter, installed on first use.
    static HeldKeys* instance();

    // Whether `event` repeats a key held down: Qt's own mark, or a repeat
    // recognised here that was let through (a control that acts once per
    // hold on a key that otherwise repeats asks this).
    static bool isRepeat(const QKeyEvent* event);

    // A dialog, page or window opened or closed: keys held from before
    // reach nothing more.
    void placeChanged();

    // Whether a key that acts is held down now.
    bool actionKeyHeld() const;
    // Completes once no key that acts is held down, or after `limit`. A
    // window the application shows that this filter cannot reach (a file
    // panel of the desktop's own) waits for it, so that a hold never lands
    // in it.
    QCoro::Task<void> actionKeysUp(std::chrono::milliseconds limit = std::chrono::seconds(10));

signals:
    void actionKeysReleased();
    // The hold of `key` (a Qt key code) has ended: its release was not
    // followed by a repeat.
    void holdEnded(int key);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit HeldKeys(QObject* parent);
    using Clock = std::chrono::steady_clock;
    struct Hold {
        bool down = false;       // pressed, and no release since
        bool held = false;       // down, or released too recently to tell a repeat's release
        bool action = false;     // a key that acts
        int key = 0;             // Qt's code of the key its hold began with
        bool pairs = false;      // its repeats came as a release and a press with one time stamp
        quint64 releasedAt = 0;  // the time stamp of its last release
        quint64 pressedAt = 0;   // the time stamp of its last press
        Clock::time_point lastSeen;  // when its last press or release arrived here
        quint64 place = 0;       // where its hold began; 0 once the keyboard moved away from there
    };
    // Whether the press goes on to the controls.
    bool pressed(const QKeyEvent* event);
    void released(const QKeyEvent* event);
    void scheduleCheck();
    void check();
    // Ends a hold; its key.
    int end(Hold& hold);
    void forgetAll();
    void keyboardMoved();

    std::unordered_map<quint64, Hold> holds_;
    quint64 place_ = 1;
    QTimer check_;
    Clock::time_point checkDue_;
    bool checkDeferred_ = false;
    // The repeat being delivered now, once let through.
    const QKeyEvent* deliveredRepeat_ = nullptr;
    quint64 deliveredRepeatAt_ = 0;
    // The key whose press is being delivered, until the event loop comes
    // round: the keyboard moving meanwhile is that press's own doing.
    std::optional<quint64> moving_;
    quint64 movingSerial_ = 0;
};

}  // namespace kavro::ui
