#pragma once
// Keeps the keyboard's place across actions. The screens rebuild whole
// panels from state, so the control that had focus (or that opened a
// dialog) is often a new widget of the same object name by the time focus
// should go back to it; a control also turns itself off while its action
// runs (a card's "Download" while the folder chooser is up). Qt meanwhile
// moves focus to the next control in the chain, which may belong to another
// collection, or to none. Here the keyboard goes back to the control that
// had it, found by its object name; while that control is off, it waits on
// the control's nearest neighbour in the same card (a widget marked with
// `markFocusScope`) or, unmarked, the same parent, and comes back once the
// control is on again.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

namespace kavro::ui {

// Marks `scope` (a card, a collection's header) as where a control that
// turns off leaves the keyboard: on its nearest neighbour inside it.
void markFocusScope(QWidget* scope);

class FocusReturn : public QObject {
    Q_OBJECT
public:
    // `activeArea` answers where focus may go back to: the top dialog or
    // page, so a control below an open dialog never takes it.
    FocusReturn(QWidget* owner, std::function<QWidget*()> activeArea);
    ~FocusReturn() override;

    // The keyboard back to `control` (when a rebuild replaced it meanwhile,
    // to its successor named `name`): at once when it takes the keyboard;
    // while it is off, onto its neighbour until it is on again; while no
    // such control shows, once one does. Unless the user presses a key or
    // a mouse button in the window first, or focus is placed on another
    // control meanwhile.
    void returnTo(QWidget* control, const QString& name);
    void request(const QString& name) { returnTo(nullptr, name); }
    void cancel();
    const QString& pending() const { return pending_; }

    // Focuses `standIn` for the time being; a pending return still happens
    // once its control shows.
    void standIn(QWidget* standIn);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void focusChanged(QWidget* old, QWidget* now);
    void lost(QWidget* control, QWidget* now);
    void afterRemoval(QPointer<QWidget> control, const QString& name, QPointer<QWidget> fallback);
    bool tryFocus();
    void belongsTo(QWidget* control);
    void waitBeside(QWidget* control);
    void setWatching(bool watching);

    QPointer<QWidget> owner_;
    std::function<QWidget*()> activeArea_;
    QString pending_;
    // Where the keyboard waits meanwhile (Qt's choice, or the neighbour);
    // its own moves are no news.
    QPointer<QWidget> fallback_;
    // The control that has the keyboard, for when it is deleted under it.
    QPointer<QWidget> current_;
    bool watching_ = false;
    bool focusing_ = false;
    QMetaObject::Connection screenGone_;
};

}  // namespace kavro::ui
