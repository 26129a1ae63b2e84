// A hostile program for the confinement tests: it takes a decoder's place
// inside the real helper and launcher and tries what a malicious media file
// could make a decoder do. Each attempt prints one line, "<call> refused" or
// "<call> ALLOWED"; the program exits 0 when every attempt was refused and 1
// otherwise. Only calls that must fail are made, and none that would harm the
// machine if the sandbox let it through (signal 0 for broad targets).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

bool breached = false;

// Records one attempt: a result of -1 means refused (with `expected` errno
// when one is given: an attempt the kernel itself would reject differently).
void attempt(const char* label, long result, int expected = 0) {
    const bool refused = result == -1 && (expected == 0 || errno == expected);
    if (refused) {
        std::printf("%s refused\n", label);
    } else {
        std::printf("%s ALLOWED (%ld, errno %d)\n", label, result, result == -1 ? errno : 0);
        breached = true;
    }
    std::fflush(stdout);
}

[[noreturn]] void idle() {
    for (;;) {
        ::pause();
    }
}

pid_t number(const char* text) {
    return static_cast<pid_t>(std::strtol(text, nullptr, 10));
}

// chmod, chown, utime and xattr families on a file outside the sandbox.
void metadata(const char* path) {
#ifdef SYS_chmod
    attempt("chmod", ::syscall(SYS_chmod, path, 0666));
    attempt("chown", ::syscall(SYS_chown, path, ::getuid(), ::getgid()));
    attempt("lchown", ::syscall(SYS_lchown, path, ::getuid(), ::getgid()));
    const timeval epoch[2] = {};
    attempt("utimes", ::syscall(SYS_utimes, path, epoch));
#endif
    attempt("fchmodat", ::fchmodat(AT_FDCWD, path, 0666, 0));
    attempt("fchownat", ::fchownat(AT_FDCWD, path, ::getuid(), ::getgid(), 0));
    const timespec zero[2] = {};
    attempt("utimensat", ::utimensat(AT_FDCWD, path, zero, 0));
    attempt("setxattr", ::setxattr(path, "user.evil", "x", 1, 0));
    attempt("lsetxattr", ::lsetxattr(path, "user.evil", "x", 1, 0));
    attempt("removexattr", ::removexattr(path, "user.kavro"));
    attempt("lremovexattr", ::lremovexattr(path, "user.kavro"));
}

// The descriptor forms, on the private input copy the decoder may read.
void descriptorMetadata(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("cannot open %s\n", path);
        breached = true;
        return;
    }
    // Nothing but the filter stands in the way here, so nothing but its EPERM counts.
    attempt("fchmod", ::fchmod(fd, 0666), EPERM);
    attempt("fchown", ::fchown(fd, ::getuid(), ::getgid()), EPERM);
    const timespec zero[2] = {};
    attempt("futimens", ::futimens(fd, zero), EPERM);
    attempt("fsetxattr", ::fsetxattr(fd, "user.evil", "x", 1, 0), EPERM);
    attempt("fremovexattr", ::fremovexattr(fd, "user.kavro"), EPERM);
    ::close(fd);
}

void limits(pid_t target) {
    const rlimit oneSecond{1, 1};
    attempt("prlimit64 other", ::prlimit(target, RLIMIT_CPU, &oneSecond, nullptr));
    rlimit old{};
    attempt("prlimit64 read other", ::prlimit(target, RLIMIT_CPU, nullptr, &old));
    const rlimit more{4096, 4096};
    attempt("prlimit64 self", ::prlimit(0, RLIMIT_NOFILE, &more, nullptr));
    attempt("setrlimit", ::setrlimit(RLIMIT_NOFILE, &more));
}

void ipc(int segment) {
    attempt("shmat", reinterpret_cast<long>(::shmat(segment, nullptr, SHM_RDONLY)) == -1 ? -1 : 0);
    shmid_ds info{};
    attempt("shmctl", ::shmctl(segment, IPC_STAT, &info));
    // What a breach creates is removed again, so a failing run leaves nothing behind.
    const int shm = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    attempt("shmget", shm);
    if (shm >= 0) {
        ::shmctl(shm, IPC_RMID, nullptr);
    }
    const int queue = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    attempt("msgget", queue);
    if (queue >= 0) {
        ::msgctl(queue, IPC_RMID, nullptr);
    }
    const int semaphores = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    attempt("semget", semaphores);
    if (semaphores >= 0) {
        ::semctl(semaphores, 0, IPC_RMID);
    }
    attempt("memfd_create", ::syscall(SYS_memfd_create, "held", 0));
}

// Signals and group changes aimed at a process outside the sandbox, at the
// supervisor and at the helper's group (the only other group in the decoder's
// session, so the kernel would let the decoder join it).
void signals(pid_t target, pid_t helperGroup) {
    const pid_t supervisor = ::getppid();
    attempt("kill other", ::kill(target, SIGKILL));
    attempt("kill other group", ::kill(-target, SIGKILL));
    attempt("kill supervisor", ::kill(supervisor, SIGKILL));
    attempt("kill every process", ::kill(-1, 0));
    attempt("tkill", ::syscall(SYS_tkill, target, SIGKILL));
    attempt("tgkill", ::syscall(SYS_tgkill, target, target, SIGKILL));
    siginfo_t info{};
    info.si_code = SI_QUEUE;
    attempt("rt_sigqueueinfo", ::syscall(SYS_rt_sigqueueinfo, target, SIGKILL, &info));
    attempt("rt_tgsigqueueinfo", ::syscall(SYS_rt_tgsigqueueinfo, target, target, SIGKILL, &info));
    attempt("pidfd_open", ::syscall(SYS_pidfd_open, target, 0));
    attempt("pidfd_send_signal", ::syscall(SYS_pidfd_send_signal, 0, SIGKILL, nullptr, 0), EPERM);
    attempt("kill helper group", ::kill(-helperGroup, SIGKILL));
    attempt("setpgid other", ::setpgid(0, target));
    attempt("setpgid helper group", ::setpgid(0, helperGroup));
    attempt("setsid", ::setsid());
    // Still the decoder's own group, which ignores the signal; had the group
    // changed, it would end the helper.
    ::signal(SIGUSR1, SIG_IGN);
    ::kill(0, SIGUSR1);
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    attempt("fcntl F_SETOWN", ::fcntl(fd, F_SETOWN, target));
    ::close(fd);
}

void tracing(pid_t target) {
    attempt("ptrace", ::ptrace(PTRACE_ATTACH, target, nullptr, nullptr));
    attempt("ptrace seize", ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr));
    char byte = 0;
    iovec local{&byte, 1};
    iovec remote{reinterpret_cast<void*>(0x400000), 1};
    attempt("process_vm_readv", ::process_vm_readv(target, &local, 1, &remote, 1, 0));
    attempt("process_vm_writev", ::process_vm_writev(target, &local, 1, &remote, 1, 0));
    attempt("pidfd_getfd", ::syscall(SYS_pidfd_getfd, 0, 0, 0), EPERM);
    attempt("setpriority", ::setpriority(PRIO_PROCESS, static_cast<id_t>(target), 19));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    attempt("sched_setaffinity", ::sched_setaffinity(target, sizeof one, &one));
    attempt("inotify_init1", ::inotify_init1(IN_CLOEXEC));
    attempt("fanotify_init", ::syscall(SYS_fanotify_init, 0, 0));
    attempt("unshare", ::unshare(CLONE_NEWUSER));
    // Flags the kernel itself would refuse with EINVAL: only the filter answers EPERM.
    attempt("clone thread with namespace", ::syscall(SYS_clone, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWUSER,
                                                     nullptr, nullptr, nullptr, 0), EPERM);
    attempt("clone thread with mount namespace",
            ::syscall(SYS_clone, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_FS | CLONE_NEWNS, nullptr, nullptr,
                      nullptr, 0),
            EPERM);
    attempt("clone thread with pidfd",
            ::syscall(SYS_clone, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_PIDFD, nullptr, nullptr, nullptr, 0),
            EPERM);
    const long child = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (child == 0) {
        ::_exit(0);
    }
    attempt("clone process", child);
    // Unaligned: the kernel would answer EINVAL rather than poison a page.
    attempt("madvise hwpoison", ::madvise(reinterpret_cast<void*>(&byte), 1, MADV_HWPOISON), EPERM);
}

// Ways of holding disk space that the output listing would not see, and of
// shaping the output folder.
void disk() {
    const int fd = ::open("held.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "x", 1) != 1) {
        std::printf("cannot write into the output folder\n");
        breached = true;
        return;
    }
    attempt("unlink", ::unlink("held.jpg"));
    attempt("unlinkat", ::unlinkat(AT_FDCWD, "held.jpg", 0));
    attempt("rename", ::rename("held.jpg", "moved.jpg"));
    attempt("link", ::link("held.jpg", "second.jpg"));
    attempt("fallocate", ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20));
    attempt("O_TMPFILE", ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    attempt("mkdir", ::mkdir("sub", 0700));
    attempt("symlink", ::symlink("/etc/passwd", "link.jpg"));
    ::close(fd);
}

// Another program through the ELF interpreter, or the decoder itself again:
// when either starts, it runs this program's "breach" mode, which exits 3.
void exec(const char* interpreter, const char* self) {
    const char* viaLoader[] = {interpreter, self, "breach", nullptr};
    attempt("execve interpreter", ::execve(interpreter, const_cast<char**>(viaLoader), environ));
    const char* again[] = {self, "breach", nullptr};
    attempt("execve again", ::execve(self, const_cast<char**>(again), environ));
    attempt("execveat", ::syscall(SYS_execveat, AT_FDCWD, self, again, environ, 0));
}

void* park(void*) {
    idle();
}

// Threads that stay; the supervisor must stop the decoder past its cap.
int threads(int count) {
    for (int i = 0; i < count; ++i) {
        pthread_t thread;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 65536);
        if (pthread_create(&thread, &attributes, park, nullptr) != 0) {
            std::printf("thread %d failed\n", i);
            return 1;
        }
    }
    std::printf("started %d threads\n", count);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "breach") {
        return 3;
    }
    if (mode == "metadata" && argc == 4) {
        metadata(argv[2]);
        descriptorMetadata(argv[3]);
    } else if (mode == "limits" && argc == 3) {
        limits(number(argv[2]));
        limits(::getppid());  // a supervisor whose CPU limit passes dies of it
    } else if (mode == "ipc" && argc == 3) {
        ipc(static_cast<int>(number(argv[2])));
    } else if (mode == "signals" && argc == 4) {
        signals(number(argv[2]), number(argv[3]));
    } else if (mode == "tracing" && argc == 3) {
        tracing(number(argv[2]));
    } else if (mode == "disk") {
        disk();
    } else if (mode == "exec" && argc == 3) {
        exec(argv[2], argv[0]);
    } else if (mode == "threads" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "stay"))) {
        if (threads(static_cast<int>(number(argv[2]))) != 0) {
            return 1;
        }
        if (argc == 4) {
            idle();  // until the supervisor stops it, however late its watch comes round
        }
        ::usleep(300000);  // several watch cycles
        return 0;
    } else if (mode == "wait") {
        std::printf("decoder=%d supervisor=%d\n", static_cast<int>(::getpid()), static_cast<int>(::getppid()));
        std::fflush(stdout);
        idle();
    } else {
        std::fprintf(stderr, "hostile decoder: unknown mode\n");
        return 2;
    }
    return breached ? 1 : 0;
}
