// Test helper: takes the instance lock at argv[1] through the host's code,
// starts a child the way App starts its decoder runs (QProcess), prints the
// child's process id and waits to be killed.
#include <QCoreApplication>
#include <QProcess>
#include <cstdio>

#include "host/instance_lock.h"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc < 2 || kavro::host::takeInstanceLock(argv[1]) < 0) return 2;
    QProcess child;
    child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
    if (!child.waitForStarted()) return 3;
    std::printf("%lld\n", static_cast<long long>(child.processId()));
    std::fflush(stdout);
    return application.exec();
}
