#pragma once
// A one-shot timer that fires once at a moment of a clock, however far
// ahead: it waits in steps of at most `step` and measures what is left
// against the clock after each step, so a deadline months away fires at the
// deadline, never at once and never not at all.
#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

namespace kavro::ui {

class DeadlineTimer : public QObject {
    Q_OBJECT
public:
    DeadlineTimer(QDateTime deadline, std::function<QDateTime()> clock, std::chrono::milliseconds step,
                  QObject* parent = nullptr);

    const QDateTime& deadline() const { return deadline_; }
    bool isActive() const { return timer_.isActive(); }
    // How many waits it has armed so far (one for a near deadline).
    int steps() const { return steps_; }

signals:
    void fired();

private:
    void arm();

    QDateTime deadline_;
    std::function<QDateTime()> clock_;
    std::chrono::milliseconds step_;
    QTimer timer_;
    int steps_ = 0;
};

}  // namespace kavro::ui
