/*
 * Starts an X server process for the lifetime of one object. The constructor blocks while it
 * spawns the server with the write end of a pipe and reads the display number back from the other
 * end. It keeps the pid for the destructor and the display name for callers, so what display()
 * returns is of use only while the object lives. A failed start is thrown as std::runtime_error.
 */
#pragma once
// An Xvfb of a chosen size on a free display (the server picks it and names
// it through -displayfd), stopped when the object goes away: tests that need
// a real X server start their own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kavro::test {

class XvfbServer {
public:
    XvfbServer(int width, int height) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        // The child inherits the write end under this same number, which is why only the read end
        // is marked close-on-exec.
        const std::string displayFd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd", displayFd, "-screen", "0", screen, "-nolisten", "tcp"};
        // These pointers lead into the strings of `args`, which must stay unchanged until the
        // spawn; the list ends with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            throw std::runtime_error("Xvfb could not start");
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // The number may arrive in pieces, so reading goes on until the newline. With the parent's
        // write end closed, a server that exits early gives end of file here instead of using up
        // the wait. The 10000 ms limit holds for each poll, not for the whole loop.
        while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
            char buffer[16];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, size_t(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb reported no display");
        // "99\n" becomes ":99".
        display_ = ":" + number.substr(0, number.find('\n'));
    }
    // Waiting after the signal reaps the child, so no zombie stays behind.
    ~XvfbServer() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would signal and reap the same pid a second time.
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    QString display() const { return QString::fromStdString(display_); }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace kavro::test
