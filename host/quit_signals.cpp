#include "host/quit_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "kavro_common/debug_print.h"

namespace kavro::host {
namespace {

constexpr std::array<int, 3> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

// Read by the handler: a lock-free atomic is safe to read there.
std::atomic<int> writeEnd{-1};
std::array<struct sigaction, kQuitSignals.size()> previous{};

void onQuitSignal(int signal) {
    const int saved = errno;
    const auto number = static_cast<unsigned char>(signal);
    const int fd = writeEnd.load(std::memory_order_relaxed);
    if (fd >= 0 && ::write(fd, &number, 1) < 0) {
        // A full pipe already holds a request to quit.
    }
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        debugPrint(QStringLiteral("Kavro Haven: cannot listen for SIGTERM, SIGINT and SIGHUP"));
        return;
    }
    readEnd_ = fds[0];
    writeEnd.store(fds[1]);
    notifier_ = new QSocketNotifier(readEnd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::readPipe);

    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
        ::sigaction(kQuitSignals[i], nullptr, &previous[i]);
        // A signal the starter chose to ignore stays ignored: `nohup` keeps
        // the app through the terminal's hang-up, a shell's background job
        // through Ctrl+C.
        if (previous[i].sa_handler == SIG_IGN) continue;
        ::sigaction(kQuitSignals[i], &action, nullptr);
    }
}

QuitSignals::~QuitSignals() {
    if (!notifier_) return;
    for (std::size_t i = 0; i < kQuitSignals.size(); ++i) ::sigaction(kQuitSignals[i], &previous[i], nullptr);
    ::close(writeEnd.exchange(-1));
    ::close(readEnd_);
}

void QuitSignals::readPipe() {
    unsigned char numbers[64];
    ssize_t n;
    int last = 0;
    while ((n = ::read(readEnd_, numbers, sizeof numbers)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) last = numbers[n - 1];
    if (last == 0) return;
    emit received(last);
    QCoreApplication::quit();
}

}  // namespace kavro::host
