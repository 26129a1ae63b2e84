#include "platform/sandbox_exec/launch.h"

#include "platform/sandbox_exec/landlock.h"
#include "platform/sandbox_exec/policy.h"
#include "platform/sandbox_exec/seccomp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace kavro::launcher {

namespace {

constexpr off_t kMaxProfileBytes = 65536;

std::string readProfile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw PolicyError(std::string("cannot open the profile: ") + std::strerror(errno));
    }
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxProfileBytes;
    if (ok) {
        text.resize(static_cast<std::size_t>(st.st_size));
        ok = ::read(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    ::close(fd);
    if (!ok) {
        throw PolicyError("cannot read the profile");
    }
    return text;
}

}  // namespace

int Launch(int argc, char** argv) {
    try {
        if (argc < 4 || std::strcmp(argv[1], "-f") != 0) {
            throw PolicyError("usage: sandbox-exec -f PROFILE PROGRAM [ARGUMENTS...]");
        }
        const Policy policy = ParsePolicy(readProfile(argv[2]));
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            throw PolicyError("cannot set no_new_privs");
        }
        EnforceLandlock(policy);
        // Nothing the caller left open reaches the decoder besides standard streams.
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        EnforceSeccomp(::getpid());
        ::execve(argv[3], argv + 3, environ);
        throw PolicyError(std::string("cannot run ") + argv[3] + ": " + std::strerror(errno));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sandbox-exec: %s\n", error.what());
        return 125;
    }
}

}  // namespace kavro::launcher
