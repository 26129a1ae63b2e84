#pragma once
// The single-instance lock: one lock file per user, held with an exclusive
// advisory lock for the life of the process. Plain POSIX, so it runs before
// anything of the GUI starts.
#include <string>

namespace kavro::host {

// The per-user folder of the lock file and the hand-off socket:
// $XDG_RUNTIME_DIR when it is a folder of this user closed to everyone else,
// else "kavro-temp-<uid>" in the temporary folder (made 0700), else, when
// another user holds that name, "Kavro Haven/instance" in the user's data
// folder (made 0700). Never a folder shared between users; empty when no such
// folder can be had.
std::string instanceFolder();

// "<folder>/<bundle id>.lock" and "<folder>/<bundle id>.socket"; empty when
// the folder is. The socket is bound and reached through LocalSocketAddress,
// which keeps its address short wherever the folder lies.
std::string lockFilePath(const std::string& folder, const std::string& bundleId);
std::string handoffSocketPath(const std::string& folder, const std::string& bundleId);

// Opens the lock file read-write (created 0600, never through a link) and
// takes its exclusive lock without waiting. Returns the descriptor that
// holds the lock, or -1 when the file cannot be opened or another process
// holds the lock. The descriptor is close-on-exec: a program this process
// starts (a decoder run, a browser) must not keep the lock after it exits.
// `heldElsewhere` tells whether another process holds the lock (as opposed to
// a file that cannot be opened).
int takeInstanceLock(const std::string& path, bool* heldElsewhere = nullptr);

}  // namespace kavro::host
