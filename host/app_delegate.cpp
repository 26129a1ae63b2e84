#include "host/app_delegate.h"

#include <QCoreApplication>
#include <QString>

#include "host/activation.h"
#include "host/instance_lock.h"

namespace kavro::host {
namespace {

// A second launch exits well within a second even when the first instance is
// busy or gone.
constexpr int kHandoffTimeoutMs = 400;

}  // namespace

AppDelegate::AppDelegate(std::string bundleId, std::string folder)
    : bundleId_(std::move(bundleId)), folder_(std::move(folder)) {
    takeLock();
}

AppDelegate::AppDelegate(std::string bundleId) : AppDelegate(std::move(bundleId), instanceFolder()) {}

void AppDelegate::takeLock() {
    instanceLockFile = takeInstanceLock(lockFilePath(folder_, bundleId_));
    // A lock file that cannot be opened counts as a second instance too.
    duplicateInstance = instanceLockFile < 0;
}

std::string AppDelegate::handoffSocketPath() const { return host::handoffSocketPath(folder_, bundleId_); }

int AppDelegate::applicationWillFinishLaunching(int argc, char** argv) const {
    if (bundleId_.empty()) return 0;
    QCoreApplication core(argc, argv);
    requestActivation(QString::fromStdString(handoffSocketPath()), kHandoffTimeoutMs);
    return 0;
}

}  // namespace kavro::host
