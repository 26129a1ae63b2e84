#include "host/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kavro::host {
namespace {

// A folder that only this user can enter, list or change.
bool isPrivateFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// `path` made 0700 when missing, with its missing parents; whether it is then
// a private folder of this user.
bool privateFolderAt(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    ::mkdir(path.c_str(), 0700);
    return isPrivateFolder(path);
}

}  // namespace

std::string instanceFolder() {
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (isPrivateFolder(runtime)) return runtime;
    std::string temp = environment("TMPDIR");
    if (temp.empty() || temp.front() != '/') temp = "/tmp";
    while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
    const std::string shared = temp + "/kavro-temp-" + std::to_string(::geteuid());
    if (privateFolderAt(shared)) return shared;
    // Another user made that name first (a folder or a link): a folder in this
    // user's own data folder, where nobody else can create anything.
    std::string data = environment("XDG_DATA_HOME");
    if (data.empty() || data.front() != '/') {
        const std::string home = environment("HOME");
        data = home.empty() || home.front() != '/' ? std::string() : home + "/.local/share";
    }
    const std::string own = data.empty() ? std::string() : data + "/Kavro Haven/instance";
    return privateFolderAt(own) ? own : std::string();
}

std::string lockFilePath(const std::string& folder, const std::string& bundleId) {
    return folder.empty() ? std::string() : folder + "/" + bundleId + ".lock";
}

std::string handoffSocketPath(const std::string& folder, const std::string& bundleId) {
    return folder.empty() ? std::string() : folder + "/" + bundleId + ".socket";
}

int takeInstanceLock(const std::string& path, bool* heldElsewhere) {
    if (heldElsewhere) *heldElsewhere = false;
    if (path.empty()) return -1;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (heldElsewhere) *heldElsewhere = errno == EWOULDBLOCK;
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kavro::host
