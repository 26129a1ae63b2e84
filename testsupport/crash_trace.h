#pragma once
// A test program that dies of a signal prints where, so that a crash seen
// once in a long run can be read from its log: the crashing thread's frames
// (module and offset; addr2line turns them into lines), then the signal's
// default action, so that the exit status and any core dump stay as they were.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace kavro::test {

namespace detail {
inline void printCrash(int signal) {
    const char* name = strsignal(signal);
    (void)!::write(STDERR_FILENO, "\n*** test program died of ", 26);
    (void)!::write(STDERR_FILENO, name, std::strlen(name));
    (void)!::write(STDERR_FILENO, "; the crashing thread:\n", 23);
    void* frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}
}  // namespace detail

inline void traceCrashes() {
    void* frames[1];
    ::backtrace(frames, 1);  // loads libgcc now, not inside the handler
    struct sigaction action {};
    action.sa_handler = &detail::printCrash;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signal, &action, nullptr);
}

}  // namespace kavro::test
