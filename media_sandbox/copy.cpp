#include "media_sandbox/copy.h"

#include "media_sandbox/fd.h"
#include "media_sandbox/media_error.h"

#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kavro::sandbox {

namespace {

// Files under /proc, /sys and /dev are the system's, not media: some look like
// regular files (a process's environment, say). Judged by where the opened
// file really is, so no link along the way hides it; an unknown location fails.
bool inKernelFolder(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
        return true;
    }
    const std::string_view location(target, static_cast<std::size_t>(n));
    for (const std::string_view folder : {"/proc/", "/sys/", "/dev/"}) {
        if (location.starts_with(folder)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void Copy(const std::filesystem::path& source, const std::filesystem::path& destination, std::uint64_t limit) {
    // Non-blocking so that a named pipe is refused instead of waiting for a writer;
    // reads from a regular file are unaffected.
    Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)
        || static_cast<std::uint64_t>(st.st_size) > limit || inKernelFolder(in.get())) {
        throw MediaError("Unsafe or oversized input/output");
    }
    Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) {
        throw MediaError("Cannot create private media copy");
    }
    std::vector<char> buffer(1048576, 0);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            throw MediaError("Cannot read media copy");
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(n);
        // Checked while reading, so a file that grows after the size test is cut off.
        if (total > limit) {
            throw MediaError("Media copy exceeds limit");
        }
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(n)) {
            const ssize_t w = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(n) - written);
            if (w < 1) {
                throw MediaError("Cannot write media copy");
            }
            written += static_cast<std::size_t>(w);
        }
    }
}

}  // namespace kavro::sandbox
