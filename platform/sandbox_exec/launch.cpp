#include "platform/sandbox_exec/launch.h"

#include "platform/sandbox_exec/landlock.h"
#include "platform/sandbox_exec/policy.h"
#include "platform/sandbox_exec/seccomp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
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

// Where the copy of the program's path may go: above the first 4 GiB and
// inside the smallest user address space each architecture runs with.
constexpr std::uintptr_t kPlacementLow = std::uintptr_t{1} << 32;
#if defined(__aarch64__)
constexpr std::uintptr_t kPlacementHigh = std::uintptr_t{1} << 38;
#else
constexpr std::uintptr_t kPlacementHigh = std::uintptr_t{1} << 46;
#endif

// A copy of the program's path at a random address, down to the byte. The
// system-call filter lets execve start only the path at this address; the
// program that replaces the launcher cannot learn it, so it cannot start
// anything (guessing it takes far longer than any decoder may run).
const char* placeProgramPath(const char* path) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t length = std::strlen(path) + 1;
    const std::size_t size = (length + 2 * page - 1) / page * page;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint64_t random[2];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            break;
        }
        const std::uintptr_t slots = (kPlacementHigh - kPlacementLow - size) / page;
        const std::uintptr_t base = kPlacementLow + static_cast<std::uintptr_t>(random[0] % slots) * page;
        void* at = ::mmap(reinterpret_cast<void*>(base), size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (at == MAP_FAILED) {
            continue;  // taken: try elsewhere
        }
        if (reinterpret_cast<std::uintptr_t>(at) != base) {
            ::munmap(at, size);  // a kernel that treats the address as a hint
            continue;
        }
        char* text = static_cast<char*>(at) + random[1] % (size - length + 1);
        std::memcpy(text, path, length);
        return text;
    }
    throw PolicyError("cannot place the program path");
}

}  // namespace

int Launch(int argc, char** argv, LaunchSettings settings) {
    try {
        if (argc < 4 || std::strcmp(argv[1], "-f") != 0) {
            throw PolicyError("usage: sandbox-exec -f PROFILE PROGRAM [ARGUMENTS...]");
        }
        const Policy policy = ParsePolicy(readProfile(argv[2]));
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            throw PolicyError("cannot set no_new_privs");
        }
        // The filter lets signals reach the decoder's own group, so that group
        // must be the decoder's alone (the helper's supervisor made it so already).
        if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) {
            throw PolicyError("cannot lead a process group");
        }
        const char* program = placeProgramPath(argv[3]);
        EnforceLandlock(policy, settings.landlockScopes);
        // Nothing the caller left open reaches the decoder besides standard streams.
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        EnforceSeccomp(::getpid(), program);
        ::execve(program, argv + 3, environ);
        throw PolicyError(std::string("cannot run ") + argv[3] + ": " + std::strerror(errno));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sandbox-exec: %s\n", error.what());
        return 125;
    }
}

}  // namespace kavro::launcher
