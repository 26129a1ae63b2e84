#pragma once
// A collection download's place in the recipient view's queue: it completes
// when that download ends, whatever the outcome, and the next one starts.
#include <QObject>
#include <QCoroTask>
#include <memory>

namespace kavro::ui {

class DownloadTurn : public QObject {
    Q_OBJECT
public:
    bool isDone() const { return done_; }
    void complete() {
        if (done_) return;
        done_ = true;
        emit completed();
    }

signals:
    void completed();

private:
    bool done_ = false;
};

// Waits for `previous` (a DownloadTurn; none counts as completed).
QCoro::Task<void> awaitTurn(std::shared_ptr<QObject> previous);

}  // namespace kavro::ui
