// Cold start of the host to its first painted connect screen, against the
// start of a bare Qt window with one label (the floor any Qt program pays),
// each started anew 5 times under the same X server, run by run. The moment
// of painting comes from Qt's own painting log, read by both the same way.
// The host asks its compiled-in service address, which need not answer: the
// connect screen paints before any reply. No session bus is offered, so the
// keyring answers at once that it is missing. Prints both medians, their
// ratio and the machine's load, which moves both.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/xvfb_server.h"

extern char** environ;

namespace {

constexpr int kRuns = 5;

// Starts `program` afresh and returns the milliseconds until Qt logs that it
// draws the widget named `widget`; -1 when that never happens. Spawned
// directly and read through a pipe: nothing of the measuring side sits in
// the way of the start.
double timeToFirstPaint(const QString& display, const QString& program, const QStringList& args, const QString& widget) {
    QTemporaryDir runtime;
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.widgets.painting=true"));
    std::vector<std::string> envStrings, argStrings{program.toStdString()};
    for (const QString& entry : env.toStringList()) envStrings.push_back(entry.toStdString());
    for (const QString& a : args) argStrings.push_back(a.toStdString());
    std::vector<char*> envp, argv;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) qFatal("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string name = "name=\"" + widget.toStdString() + "\"";
    QElapsedTimer clock;
    clock.start();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    double elapsed = -1;
    std::string pending;
    pollfd p{fds[0], POLLIN, 0};
    char buffer[65536];
    while (spawned == 0 && elapsed < 0 && clock.elapsed() < 20000 && ::poll(&p, 1, 20000) > 0) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, size_t(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.find("Drawing ") != std::string::npos && line.find(name) != std::string::npos) {
                elapsed = double(clock.nsecsElapsed()) / 1e6;
                break;
            }
        }
    }
    ::close(fds[0]);
    if (spawned == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Let the X server and the kernel finish tearing the last start down, so
    // that it does not weigh on the next one.
    ::usleep(500 * 1000);
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int helloWindow(int argc, char** argv) {
    QApplication application(argc, argv);
    QLabel label(QStringLiteral("Hello"));
    label.setObjectName(QStringLiteral("hello"));
    label.resize(1600, 1000);
    label.show();
    return application.exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--hello") return helloWindow(argc, argv);
    QCoreApplication application(argc, argv);
    const QString host = QStringLiteral(KAVRO_HOST_EXE);
    const QString self = QCoreApplication::applicationFilePath();
    kavro::test::XvfbServer x(1920, 1080);  // the default window size's screen
    // One start of each first, so that both read their libraries from memory.
    timeToFirstPaint(x.display(), host, {}, QStringLiteral("connectScreen"));
    timeToFirstPaint(x.display(), self, {QStringLiteral("--hello")}, QStringLiteral("hello"));
    std::vector<double> ours, floor;
    for (int i = 0; i < kRuns; ++i) {
        ours.push_back(timeToFirstPaint(x.display(), host, {}, QStringLiteral("connectScreen")));
        floor.push_back(timeToFirstPaint(x.display(), self, {QStringLiteral("--hello")}, QStringLiteral("hello")));
        if (ours.back() < 0 || floor.back() < 0) {
            std::fprintf(stderr, "a start never painted\n");
            return 1;
        }
    }
    std::printf("host start to the painted connect screen: median %.1f ms of %d starts\n", median(ours), kRuns);
    std::printf("bare Qt hello window (floor):             median %.1f ms of %d starts\n", median(floor), kRuns);
    std::printf("ratio: %.2f\n", median(ours) / median(floor));
    QFile load(QStringLiteral("/proc/loadavg"));
    if (load.open(QIODevice::ReadOnly)) std::printf("load average: %s", load.readLine().constData());
    return 0;
}
