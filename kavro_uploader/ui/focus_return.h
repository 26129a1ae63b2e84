#pragma once
// Brings the keyboard focus back to a control that a rebuild replaced. The
// screens rebuild whole panels from state, so the control that had focus
// (or that opened a dialog) is often a new widget of the same object name by
// the time focus should go back to it. Qt meanwhile moves focus to the next
// control in the chain, which is usually the window's first one.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

namespace kavro::ui {

class FocusReturn : public QObject {
    Q_OBJECT
public:
    // `activeArea` answers where focus may go back to: the top dialog or
    // page, so a control below an open dialog never takes it.
    FocusReturn(QWidget* owner, std::function<QWidget*()> activeArea);
    ~FocusReturn() override;

    // Focuses the control named `name` in the active area, now or once one
    // shows, unless the user presses a key or a mouse button first or focus
    // is placed elsewhere meanwhile.
    void request(const QString& name);
    void cancel();
    const QString& pending() const { return pending_; }

    // Focuses `standIn` for the time being; a pending return still happens
    // once its control shows.
    void standIn(QWidget* standIn);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void focusChanged(QWidget* old, QWidget* now);
    bool tryFocus();
    void setWatching(bool watching);

    std::function<QWidget*()> activeArea_;
    QString pending_;
    // Where Qt put focus when the control went away; its own loss is no news.
    QPointer<QWidget> fallback_;
    bool watching_ = false;
    bool focusing_ = false;
};

}  // namespace kavro::ui
