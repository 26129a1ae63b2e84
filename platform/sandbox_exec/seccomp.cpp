#include "platform/sandbox_exec/seccomp.h"

#include "platform/sandbox_exec/policy.h"

#include <asm/ioctls.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace kavro::launcher {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArch = 0;  // unknown: refuse rather than guess
#endif

// Both supported architectures are little-endian: the low word of an
// argument comes first.
constexpr std::uint32_t argLow(int n) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * n);
}
constexpr std::uint32_t argHigh(int n) {
    return argLow(n) + 4;
}

constexpr std::uint32_t errnoAction(int error) {
    return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}
constexpr std::uint32_t kDeny = errnoAction(EPERM);

// The kernel's flag that makes an unnamed file (Debian 12's C library folds
// O_DIRECTORY into its O_TMPFILE).
constexpr std::uint32_t kTmpFileFlag = 020000000;

// What pthread_create passes to clone; any other bit (a new process, a
// namespace, tracing, a pidfd, an exit signal) is refused.
constexpr std::uint32_t kThreadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD
                                       | CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID
                                       | CLONE_CHILD_SETTID | CLONE_DETACHED;

class Program {
public:
    void load(std::uint32_t offset) { _code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void ret(std::uint32_t action) { _code.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }

    // if A == nr: run the checks `block` adds, then allow; else skip it all.
    // Each check ends in a denial, so the block returns on every path and the
    // accumulator still holds the call's number when it is skipped.
    template <typename Block>
    void rule(long nr, Block block) {
        const std::size_t jump = _code.size();
        _code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 0));
        block();
        ret(SECCOMP_RET_ALLOW);
        _code[jump].jf = static_cast<std::uint8_t>(_code.size() - jump - 1);
    }
    void allow(long nr) { returnIfEqual(static_cast<std::uint32_t>(nr), SECCOMP_RET_ALLOW); }
    void returnIfEqual(std::uint32_t value, std::uint32_t action) {
        _code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
        ret(action);
    }
    void returnIfAtLeast(std::uint32_t value, std::uint32_t action) {
        _code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, 0, 1));
        ret(action);
    }
    void returnUnlessEqual(std::uint32_t value, std::uint32_t action) {
        _code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0));
        ret(action);
    }

    // Checks for use inside a rule: each denies the call unless it holds.
    void requireOneOf(std::uint32_t offset, std::initializer_list<std::uint32_t> values) {
        load(offset);
        std::uint8_t remaining = static_cast<std::uint8_t>(values.size());
        for (const std::uint32_t value : values) {
            --remaining;
            _code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, static_cast<std::uint8_t>(remaining + 1), 0));
        }
        ret(kDeny);
    }
    void requireEqual(std::uint32_t offset, std::uint32_t value) { requireOneOf(offset, {value}); }
    void requireClear(std::uint32_t offset, std::uint32_t bits) {
        load(offset);
        _code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
        ret(kDeny);
    }
    void requireSet(std::uint32_t offset, std::uint32_t bits) {
        load(offset);
        _code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 1, 0));
        ret(kDeny);
    }

    std::vector<sock_filter> take() { return std::move(_code); }

private:
    std::vector<sock_filter> _code;
};

// How the list was made: the bundled ffmpeg and dcraw_emu and our sips and
// qlmanage ran under `strace -f` through the probe, preview, media-process and
// image-tool tests (JPEG, PNG, WebP, HEIF and TIFF stills, DNG and CR2 RAW
// files, MP4, MOV, M4V, MKV, AVI and 3GP clips, cut and garbage files of each
// kind), and every call each program made after its own execve, the dynamic
// loader's included, was taken. Calls whose arguments can reach beyond the
// decoder itself are narrowed to what was seen. A few companions are allowed
// besides, for paths the recordings did not take; each reads ids or time,
// sleeps, or works on the caller's own descriptors, memory or signal state.
void allowRecorded(Program& q) {
    for (const long nr : {
#ifdef __NR_access
             static_cast<long>(__NR_access),
#endif
#ifdef __NR_arch_prctl
             static_cast<long>(__NR_arch_prctl),
#endif
#ifdef __NR_readlink
             static_cast<long>(__NR_readlink),
#endif
             static_cast<long>(__NR_brk), static_cast<long>(__NR_close), static_cast<long>(__NR_exit),
             static_cast<long>(__NR_exit_group), static_cast<long>(__NR_futex), static_cast<long>(__NR_get_mempolicy),
             static_cast<long>(__NR_getdents64), static_cast<long>(__NR_getpid), static_cast<long>(__NR_getrandom),
             static_cast<long>(__NR_getrusage), static_cast<long>(__NR_getuid), static_cast<long>(__NR_lseek),
             static_cast<long>(__NR_mlock), static_cast<long>(__NR_mmap), static_cast<long>(__NR_mprotect),
             static_cast<long>(__NR_mremap), static_cast<long>(__NR_munmap), static_cast<long>(__NR_newfstatat),
             static_cast<long>(__NR_pread64), static_cast<long>(__NR_read), static_cast<long>(__NR_rseq),
             static_cast<long>(__NR_rt_sigaction), static_cast<long>(__NR_rt_sigprocmask),
             static_cast<long>(__NR_sched_getaffinity), static_cast<long>(__NR_set_mempolicy),
             static_cast<long>(__NR_set_robust_list), static_cast<long>(__NR_set_tid_address),
             static_cast<long>(__NR_statfs), static_cast<long>(__NR_sysinfo), static_cast<long>(__NR_write)}) {
        q.allow(nr);
    }
}

void allowCompanions(Program& q) {
    for (const long nr : {
#ifdef __NR_dup2
             static_cast<long>(__NR_dup2),
#endif
#ifdef __NR_pause
             static_cast<long>(__NR_pause),
#endif
#ifdef __NR_poll
             static_cast<long>(__NR_poll),
#endif
#ifdef __NR_stat
             static_cast<long>(__NR_stat), static_cast<long>(__NR_lstat),
#endif
#ifdef __NR_time
             static_cast<long>(__NR_time),
#endif
             static_cast<long>(__NR_rt_sigreturn), static_cast<long>(__NR_restart_syscall),
             static_cast<long>(__NR_sigaltstack), static_cast<long>(__NR_gettid), static_cast<long>(__NR_getppid),
             static_cast<long>(__NR_geteuid), static_cast<long>(__NR_getgid), static_cast<long>(__NR_getegid),
             static_cast<long>(__NR_uname), static_cast<long>(__NR_getcwd), static_cast<long>(__NR_fstat),
             static_cast<long>(__NR_statx), static_cast<long>(__NR_faccessat), static_cast<long>(__NR_faccessat2),
             static_cast<long>(__NR_readlinkat), static_cast<long>(__NR_readv), static_cast<long>(__NR_writev),
             static_cast<long>(__NR_pwrite64), static_cast<long>(__NR_dup), static_cast<long>(__NR_dup3),
             static_cast<long>(__NR_munlock), static_cast<long>(__NR_clock_gettime),
             static_cast<long>(__NR_clock_getres), static_cast<long>(__NR_gettimeofday),
             static_cast<long>(__NR_nanosleep), static_cast<long>(__NR_clock_nanosleep),
             static_cast<long>(__NR_sched_yield), static_cast<long>(__NR_ppoll)}) {
        q.allow(nr);
    }
}

}  // namespace

std::vector<sock_filter> DecoderFilter(pid_t self, const void* program) {
    Program q;
    // Any other architecture (a 32-bit entry point, say) ends the process.
    q.load(offsetof(seccomp_data, arch));
    q.returnUnlessEqual(kArch, SECCOMP_RET_KILL_PROCESS);
    q.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    q.returnIfAtLeast(__X32_SYSCALL_BIT, SECCOMP_RET_KILL_PROCESS);
#endif
    allowRecorded(q);
    allowCompanions(q);

    const auto pid = static_cast<std::uint32_t>(self);
    // Exactly one program start: the launcher's own, from its private copy of
    // the path. The decoder's memory never holds that address, so neither the
    // decoder nor the ELF interpreter it could name can start anything.
    const auto address = reinterpret_cast<std::uintptr_t>(program);
    q.rule(__NR_execve, [&] {
        q.requireEqual(argLow(0), static_cast<std::uint32_t>(address));
        q.requireEqual(argHigh(0), static_cast<std::uint32_t>(address >> 32));
    });
    // Threads only; clone3 hides its flags in memory, so it reports ENOSYS and
    // the C library falls back to clone, whose flags the kernel reads as 32 bits.
    q.returnIfEqual(__NR_clone3, errnoAction(ENOSYS));
    q.rule(__NR_clone, [&] {
        q.requireClear(argLow(0), ~kThreadFlags);
        q.requireSet(argLow(0), CLONE_THREAD);
    });
    // Files with names only: an unnamed file would hold disk space that the
    // output watch cannot see.
    q.rule(__NR_openat, [&] { q.requireClear(argLow(2), kTmpFileFlag); });
#ifdef __NR_open
    q.rule(__NR_open, [&] { q.requireClear(argLow(1), kTmpFileFlag); });
#endif
    // Resource limits may be read, never set (as root the decoder could raise
    // its own), and only its own.
    q.rule(__NR_prlimit64, [&] {
        q.requireOneOf(argLow(0), {0u, pid});
        q.requireEqual(argLow(2), 0);
        q.requireEqual(argHigh(2), 0);
    });
#ifdef __NR_getrlimit
    q.allow(__NR_getrlimit);
#endif
    // Signals only to the decoder, its own threads and its own process group
    // (which it cannot leave: setpgid and setsid are refused).
    q.rule(__NR_kill, [&] { q.requireOneOf(argLow(0), {0u, pid, static_cast<std::uint32_t>(-self)}); });
    q.rule(__NR_tgkill, [&] { q.requireEqual(argLow(0), pid); });
    q.rule(__NR_rt_sigqueueinfo, [&] { q.requireEqual(argLow(0), pid); });
    q.rule(__NR_rt_tgsigqueueinfo, [&] { q.requireEqual(argLow(0), pid); });
    // Descriptor flags and duplicates; no owners (signals) and no locks.
    q.rule(__NR_fcntl, [&] {
        q.requireOneOf(argLow(1), {F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_DUPFD, F_DUPFD_CLOEXEC});
    });
    // Terminal queries only (isatty and the window size).
    q.rule(__NR_ioctl, [&] { q.requireOneOf(argLow(1), {TCGETS, TIOCGWINSZ}); });
    // Advice about the decoder's own memory; nothing that reaches shared pages.
    q.rule(__NR_madvise, [&] {
        q.requireOneOf(argLow(2), {MADV_NORMAL, MADV_RANDOM, MADV_SEQUENTIAL, MADV_WILLNEED, MADV_DONTNEED, MADV_FREE,
                                   MADV_HUGEPAGE, MADV_NOHUGEPAGE, MADV_DONTDUMP, MADV_DODUMP});
    });
    q.rule(__NR_prctl, [&] { q.requireOneOf(argLow(0), {PR_CAPBSET_READ, PR_GET_NAME, PR_SET_NAME}); });
    q.ret(kDeny);
    return q.take();
}

void EnforceSeccomp(pid_t self, const void* program) {
    if (kArch == 0) {
        throw PolicyError("no system-call filter for this architecture");
    }
    std::vector<sock_filter> code = DecoderFilter(self, program);
    const sock_fprog filter{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
        throw PolicyError(std::string("cannot install the system-call filter: ") + std::strerror(errno));
    }
}

}  // namespace kavro::launcher
