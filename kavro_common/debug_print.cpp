/*
 * Writes diagnostic lines at a limited rate to standard error, or to a sink if one is set.
 * debugPrint queues a line and calls drain, which writes from the front until the one-second
 * window's budget is spent. A timer then calls drain again for the rest.
 */
#include "kavro_common/debug_print.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <deque>

namespace kavro {
namespace {

constexpr qint64 kBudgetPerSecond = 12 * 1024;  // characters a second before lines queue

struct Throttle {
    std::deque<QString> queue;
    QElapsedTimer window;
    qint64 spent = 0;
    bool timerPending = false;
    void (*sink)(const QString&) = nullptr;
};

Throttle& throttle() {
    static Throttle t;
    return t;
}

void write(const QString& line) {
    auto& t = throttle();
    if (t.sink) {
        t.sink(line);
        return;
    }
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fputc('\n', stderr);
}

void drain() {
    auto& t = throttle();
    // Cleared first because drain is also the timer's callback: left set, it would stop the next
    // timer and keep later lines queued.
    t.timerPending = false;
    if (!t.window.isValid() || t.window.elapsed() >= 1000) {
        t.window.restart();
        t.spent = 0;
    }
    // Checked before a line's length is added: at 12,287 spent a 500-character line still goes
    // out, and an overlong line cannot block the queue.
    while (!t.queue.empty() && t.spent < kBudgetPerSecond) {
        t.spent += t.queue.front().size();
        write(t.queue.front());
        t.queue.pop_front();
    }
    if (!t.queue.empty() && !t.timerPending && QCoreApplication::instance()) {
        t.timerPending = true;
        // 300 ms into the window the delay is 700 ms; the cap keeps it at least 1 ms.
        QTimer::singleShot(1000 - std::min<qint64>(t.window.elapsed(), 999), QCoreApplication::instance(), drain);
    } else if (!t.queue.empty() && !QCoreApplication::instance()) {
        // No event loop to wait on: write the rest now rather than lose it.
        while (!t.queue.empty()) {
            write(t.queue.front());
            t.queue.pop_front();
        }
    }
}

}  // namespace

void debugPrint(const QString& line) {
    QString single = line;
    single.replace(QLatin1Char('\n'), QLatin1Char(' '));
    throttle().queue.push_back(single);
    if (!throttle().timerPending) drain();
}

void setDebugPrintSink(void (*sink)(const QString& line)) { throttle().sink = sink; }

}  // namespace kavro
