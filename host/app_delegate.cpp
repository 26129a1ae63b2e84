#include "host/app_delegate.h"

#include <QCoreApplication>
#include <QString>

#include "host/activation.h"
#include "host/instance_lock.h"
#include "kavro_common/debug_print.h"

namespace kavro::host {
namespace {

// How long a second launch keeps trying to reach the running instance: one
// that holds the lock but is still starting up listens within moments, and a
// busy one has its connection queued by the system at once. A lock file that
// cannot be opened says nothing of a running instance: one short try then.
constexpr int kHandoffTimeoutMs = 5000;
constexpr int kUnopenedLockTimeoutMs = 400;

}  // namespace

AppDelegate::AppDelegate(std::string bundleId, std::string folder)
    : bundleId_(std::move(bundleId)), folder_(std::move(folder)) {
    takeLock();
}

AppDelegate::AppDelegate(std::string bundleId) : AppDelegate(std::move(bundleId), instanceFolder()) {}

void AppDelegate::takeLock() {
    if (folder_.empty()) {
        // Quitting here would keep the application from ever starting.
        debugPrint(QStringLiteral("Kavro Haven: no private folder for the single-instance lock; starting without it"));
        return;
    }
    instanceLockFile = takeInstanceLock(lockFilePath(folder_, bundleId_), &heldElsewhere_);
    // A lock file that cannot be opened counts as a second instance too.
    duplicateInstance = instanceLockFile < 0;
}

std::string AppDelegate::handoffSocketPath() const { return host::handoffSocketPath(folder_, bundleId_); }

int AppDelegate::applicationWillFinishLaunching(int argc, char** argv) const {
    if (bundleId_.empty()) return 0;
    QCoreApplication core(argc, argv);
    const int timeoutMs = heldElsewhere_ ? kHandoffTimeoutMs : kUnopenedLockTimeoutMs;
    if (requestActivation(QString::fromStdString(handoffSocketPath()), timeoutMs)) return 0;
    debugPrint(heldElsewhere_
                   ? QStringLiteral("Kavro Haven is already running but did not answer the request to come forward")
                   : QStringLiteral("Kavro Haven: the single-instance lock file cannot be opened; not starting"));
    return 0;
}

}  // namespace kavro::host
