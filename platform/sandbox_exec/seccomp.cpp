#include "platform/sandbox_exec/seccomp.h"

#include "platform/sandbox_exec/policy.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/audit.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <string>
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

constexpr std::uint32_t kArgLow0 = offsetof(seccomp_data, args[0]);

constexpr std::uint32_t errnoAction(int error) {
    return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

class Program {
public:
    void load(std::uint32_t offset) { _code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void ret(std::uint32_t action) { _code.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
    // if A == value: run `block` (which must return on every path); else skip it.
    template <typename Block>
    void whenEqual(std::uint32_t value, Block block) {
        const std::size_t jump = _code.size();
        _code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
        block();
        _code[jump].jf = static_cast<std::uint8_t>(_code.size() - jump - 1);
    }
    void returnIfEqual(std::uint32_t value, std::uint32_t action) {
        whenEqual(value, [&] { ret(action); });
    }
    // Syscall `nr` passes only when its first argument is one of `allowed`.
    void firstArgumentOneOf(std::uint32_t nr, const std::vector<std::uint32_t>& allowed) {
        whenEqual(nr, [&] {
            load(kArgLow0);
            for (const std::uint32_t value : allowed) {
                returnIfEqual(value, SECCOMP_RET_ALLOW);
            }
            ret(errnoAction(EPERM));
        });
    }
    void returnIfAtLeast(std::uint32_t value, std::uint32_t action) {
        _code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, 0, 1));
        ret(action);
    }
    void returnUnlessEqual(std::uint32_t value, std::uint32_t action) {
        _code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0));
        ret(action);
    }
    void jumpIfSet(std::uint32_t bits) {  // next instruction when set, the one after otherwise
        _code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
    }
    std::vector<sock_filter> take() { return std::move(_code); }

private:
    std::vector<sock_filter> _code;
};

}  // namespace

std::vector<sock_filter> DecoderFilter(pid_t self) {
    Program q;
    // Any other architecture (a 32-bit entry point, say) ends the process.
    q.load(offsetof(seccomp_data, arch));
    q.returnUnlessEqual(kArch, SECCOMP_RET_KILL_PROCESS);
    q.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    q.returnIfAtLeast(__X32_SYSCALL_BIT, SECCOMP_RET_KILL_PROCESS);
#endif
    // New processes: fork-style clones fail; threads pass. clone3 hides its
    // flags in memory, so it reports ENOSYS and the C library falls back to clone.
#ifdef __NR_fork
    q.returnIfEqual(__NR_fork, errnoAction(EPERM));
#endif
#ifdef __NR_vfork
    q.returnIfEqual(__NR_vfork, errnoAction(EPERM));
#endif
    q.returnIfEqual(__NR_clone3, errnoAction(ENOSYS));
    q.whenEqual(__NR_clone, [&] {
        q.load(kArgLow0);
        q.jumpIfSet(CLONE_THREAD);
        q.ret(SECCOMP_RET_ALLOW);
        q.ret(errnoAction(EPERM));
    });
    // No network of any kind.
    q.returnIfEqual(__NR_socket, errnoAction(EACCES));
    // io_uring performs socket and file operations this filter never sees.
    for (const long nr : {__NR_io_uring_setup, __NR_io_uring_enter, __NR_io_uring_register}) {
        q.returnIfEqual(static_cast<std::uint32_t>(nr), errnoAction(ENOSYS));
    }
    for (const long nr : {__NR_ptrace, __NR_process_vm_readv, __NR_process_vm_writev, __NR_pidfd_open,
                          __NR_pidfd_send_signal, __NR_pidfd_getfd, __NR_tkill, __NR_unshare, __NR_setns,
                          __NR_init_module, __NR_finit_module, __NR_delete_module, __NR_kexec_load,
                          __NR_kexec_file_load, __NR_reboot, __NR_bpf, __NR_perf_event_open, __NR_userfaultfd,
                          __NR_keyctl, __NR_add_key, __NR_request_key, __NR_swapon, __NR_swapoff}) {
        q.returnIfEqual(static_cast<std::uint32_t>(nr), errnoAction(EPERM));
    }
    // Signals only to the decoder itself and to its own process group.
    const auto pid = static_cast<std::uint32_t>(self);
    const auto group = static_cast<std::uint32_t>(-self);
    q.firstArgumentOneOf(__NR_kill, {0u, pid, group});
    q.firstArgumentOneOf(__NR_tgkill, {pid});
    q.firstArgumentOneOf(__NR_rt_sigqueueinfo, {pid});
    q.firstArgumentOneOf(__NR_rt_tgsigqueueinfo, {pid});
    q.ret(SECCOMP_RET_ALLOW);
    return q.take();
}

void EnforceSeccomp(pid_t self) {
    if (kArch == 0) {
        throw PolicyError("no system-call filter for this architecture");
    }
    std::vector<sock_filter> code = DecoderFilter(self);
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
        throw PolicyError(std::string("cannot install the system-call filter: ") + std::strerror(errno));
    }
}

}  // namespace kavro::launcher
