#pragma once
// The process's side of the application: takes the single-instance lock when
// it is made, before anything of the GUI starts, and for a second launch
// hands off to the running instance instead of starting.
#include <string>

namespace kavro::host {

class AppDelegate {
public:
    // `folder` is the per-user folder of the lock (instanceFolder() by default);
    // without one the instance runs without the lock rather than not at all.
    explicit AppDelegate(std::string bundleId, std::string folder);
    explicit AppDelegate(std::string bundleId);

    // The open lock file; -1 when none is held. It stays open, and the lock
    // held, until the process ends.
    int instanceLockFile = -1;
    // The lock file could not be opened, or another process holds its lock.
    bool duplicateInstance = false;

    std::string handoffSocketPath() const;

    // For a duplicate: asks the running instance to bring its window forward,
    // trying for a few seconds while it may still be starting, and returns the
    // exit status, 0 whether or not anyone answered. Creates no window: only a
    // core application object exists meanwhile.
    int applicationWillFinishLaunching(int argc, char** argv) const;

    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }

private:
    void takeLock();

    std::string bundleId_;
    std::string folder_;
    bool heldElsewhere_ = false;  // a running instance holds the lock
};

}  // namespace kavro::host
