/*
 * Runs one media decoder in a child process and stops it when it breaks a limit or its caller goes
 * away. Guard forks; the child goes through startDecoder, which restricts itself and then executes
 * the launcher, while the parent watches time, memory, threads and the output folder. Guard
 * returns the decoder's own status, or 124 for a lost caller or timeout, 125 for a failed start,
 * 127 for output and 128 for memory or threads.
 */
#include "media_sandbox/guard.h"

#include "media_sandbox/fd.h"
#include "media_sandbox/self.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kavro::sandbox {

namespace fs = std::filesystem;

// Sets the soft and hard limit together, so an unprivileged process cannot raise it again. Failure
// ends the calling process at once, which is why this belongs in the child and not in the
// supervisor.
void Limit(int resource, rlim_t value) {
    const struct rlimit limit {value, value};
    if (::setrlimit(resource, &limit) != 0) {
        ::_exit(125);
    }
}

// Fields that cannot be read keep the defaults of Usage; Guard ignores a negative footprint. A
// process that has exited but is not yet reaped has no Vm lines, so this is a normal case.
Usage ReadUsage(pid_t pid) {
    // Read every 25 ms: one read and a few searches, no stdio.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    const Fd status(::open(path, O_RDONLY | O_CLOEXEC));
    char text[8192];
    const ssize_t n = status.valid() ? ::read(status.get(), text, sizeof text - 1) : -1;
    Usage usage;
    if (n <= 0) {
        return usage;
    }
    text[n] = '\0';
    std::int64_t kib = 0;
    bool found = false;
    // The leading newline ties the match to the start of a line. Resident and swapped memory are
    // added, so swapping out does not hide use: 1000 kB and 24 kB give 1024 * 1024 = 1048576
    // bytes.
    for (const char* field : {"\nVmRSS:", "\nVmSwap:"}) {
        if (const char* at = std::strstr(text, field)) {
            kib += std::strtoll(at + std::strlen(field), nullptr, 10);
            found = true;
        }
    }
    if (found) {
        usage.footprint = kib * 1024;
    }
    if (const char* at = std::strstr(text, "\nThreads:")) {
        usage.threads = std::strtoll(at + std::strlen("\nThreads:"), nullptr, 10);
    }
    return usage;
}

// A sparse file counts at its full size, and space allocated well past the end of a file counts as
// allocated. Ordinary block rounding does not: 10000 bytes in 12288 allocated count as 10000 while
// the 2288 extra stay within kBookkeepingBytes.
std::uint64_t OutputBytesOf(std::uint64_t size, std::uint64_t allocatedBytes) {
    return allocatedBytes > size + kBookkeepingBytes ? allocatedBytes : size;
}

// Anything that cannot be checked counts as over the limit: an unreadable folder, a failed stat,
// or an entry that is not a regular file, subfolders and links included.
bool OutputWithinLimits(const fs::path& outputFolder) {
    DIR* dir = ::opendir(outputFolder.c_str());
    if (dir == nullptr) {
        return false;
    }
    // Borrowed from dir and closed by closedir, so it must not be put into an Fd.
    const int dirFd = ::dirfd(dir);
    bool ok = true;
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
    while (ok) {
        // readdir returns null both at the end and on error; only errno tells them apart, so it
        // has to be cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            ok = errno == 0;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        struct stat st {};
        if (++entries > kMaxOutputEntries || ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(st.st_mode)) {
            ok = false;
            break;
        }
        bytes += OutputBytesOf(static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks) * 512);
        ok = bytes <= kMaxOutputBytes;
    }
    ::closedir(dir);
    return ok;
}

// Follows the shell's convention: a decoder killed by signal 9 gives 137, while a normal exit code
// is passed on unchanged.
int StatusOf(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        return 128 + WTERMSIG(waitStatus);
    }
    return WEXITSTATUS(waitStatus);
}

namespace {

// Runs only in the forked child and never returns. Each failed step exits with 125, which Guard
// passes on through StatusOf.
[[noreturn]] void startDecoder(pid_t supervisor, int lifetime, const Options& options, const fs::path& launcher,
                               const fs::path& profile, const fs::path& outputFolder) {
    // The decoder never outlives its supervisor: the kernel kills it when the
    // supervisor dies (the setting survives the launcher's execve), and a
    // supervisor already gone before this line shows in the parent's pid.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != supervisor) {
        ::_exit(125);
    }
    ::close(lifetime);
    // Gives the decoder a group of its own, so that Guard can kill it together with the children
    // that stay in that group.
    if (::setpgid(0, 0) != 0) {
        ::_exit(125);
    }
    Limit(RLIMIT_CORE, 0);
    Limit(RLIMIT_FSIZE, 536870912);
    Limit(RLIMIT_CPU, 60);
    Limit(RLIMIT_NOFILE, 128);

    // Replaces the inherited environment entirely. Temporary and home files are directed to the
    // output folder, where OutputWithinLimits counts them.
    std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "TMPDIR=" + outputFolder.string() + "/",
        "HOME=" + outputFolder.string(),
        "LANG=C",
        "LC_ALL=C",
        "TZ=UTC",
    };
    std::vector<std::string> arguments = {launcher.string(), "-f", profile.string(), options.tool.string()};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    // These arrays hold pointers into the strings above, so neither string vector may change after
    // this point.
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0) {
        ::_exit(125);
    }
    if (devNull != STDIN_FILENO) {
        ::close(devNull);
    }
    if (::chdir(outputFolder.c_str()) != 0) {
        ::_exit(125);
    }
    ::execve(launcher.c_str(), argv.data(), envp.data());
    ::_exit(125);
}

// Uses the steady clock so that a change of the system time neither shortens nor extends the
// timeout.
int monotonicMs(std::chrono::steady_clock::time_point start) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

int Guard(int lifetime, const Options& options, const fs::path& profile, const fs::path& outputFolder) {
    pollfd caller{lifetime, POLLIN, 0};
    if (::poll(&caller, 1, 0) > 0 && (caller.revents & (POLLHUP | POLLERR)) != 0) {
        return 124;  // the caller is already gone: start nothing
    }
    // Everything the decoder process needs is computed before the fork.
    const fs::path launcher = Launcher();
    const pid_t supervisor = ::getpid();
    const pid_t decoder = ::fork();
    if (decoder < 0) {
        return 125;
    }
    if (decoder == 0) {
        startDecoder(supervisor, lifetime, options, launcher, profile, outputFolder);
    }
    ::setpgid(decoder, decoder);  // also from this side, so the group exists before any kill
    const auto start = std::chrono::steady_clock::now();

    int waitStatus = 0;
    if (::waitpid(decoder, &waitStatus, WNOHANG) == decoder) {
        return StatusOf(waitStatus);
    }
    // The decoder's end also wakes the poll, so a finished decoder is not kept
    // waiting for the rest of its cycle; without pidfds the 25 ms cycle alone serves.
    const Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, decoder, 0)));
    int violation = 0;
    // The limits are tested before the status is collected, so when the decoder's end wakes the
    // poll, its final output is still checked and too much of it gives 127 instead of the
    // decoder's own code.
    for (;;) {
        pollfd watched[2] = {{lifetime, POLLIN, 0}, {exited.get(), POLLIN, 0}};
        const int polled = ::poll(watched, exited.valid() ? 2 : 1, kWatchIntervalMs);
        if (polled > 0 && (watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            violation = 124;
            break;
        }
        if (static_cast<std::uint32_t>(monotonicMs(start)) >= options.timeoutMs) {
            violation = 124;
            break;
        }
        const Usage usage = ReadUsage(decoder);
        if ((usage.footprint >= 0 && static_cast<std::uint64_t>(usage.footprint) > kMaxFootprintBytes)
            || usage.threads > kMaxDecoderThreads) {
            violation = 128;
            break;
        }
        if (!OutputWithinLimits(outputFolder)) {
            violation = 127;
            break;
        }
        if (::waitpid(decoder, &waitStatus, WNOHANG) == decoder) {
            return StatusOf(waitStatus);
        }
    }
    ::kill(-decoder, SIGKILL);
    ::kill(decoder, SIGKILL);
    // Waits for the killed decoder so that no zombie remains, retrying if a signal interrupts. Its
    // status would only show the kill, so the violation is returned instead.
    while (::waitpid(decoder, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    return violation;
}

}  // namespace kavro::sandbox
