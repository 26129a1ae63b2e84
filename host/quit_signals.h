#pragma once
// SIGTERM (a desktop logout, `systemctl stop`), SIGINT (Ctrl+C in a
// terminal) and SIGHUP (the terminal went away) end the application as
// closing its window does: transfers stop, the temporary folders go, the
// kept sign-in stays as it was and the exit status is the usual one.
//
// A signal handler may only do what is safe at any moment, so the handler
// writes the signal's number into a pipe and does nothing else; a socket
// notifier reads the pipe on the event loop and asks the application to
// quit there.
#include <QObject>

class QSocketNotifier;

namespace kavro::host {

class QuitSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; the application object must exist. Only one
    // may exist at a time.
    explicit QuitSignals(QObject* parent = nullptr);
    // Gives the signals their default action back: once the event loop has
    // ended, a second Ctrl+C ends a slow exit at once.
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // Whether the handlers are in place (the pipe could be made).
    bool isListening() const { return notifier_ != nullptr; }

signals:
    // The signal that asked the application to quit, just before it does.
    void received(int signal);

private:
    void readPipe();

    int readEnd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kavro::host
