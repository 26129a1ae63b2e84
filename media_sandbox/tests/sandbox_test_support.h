#pragma once

// Real processes for the helper's and the launcher's tests: a process runner,
// temporary folders and a private app folder with copies (never links) of the
// helper, the launcher and a stand-in decoder.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kavro::sandbox::test {

namespace fs = std::filesystem;

struct ProcessResult {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Whether other users can reach `path`: every folder on the way lets them pass.
inline bool othersCanReach(const fs::path& path) {
    for (fs::path p = fs::absolute(path);; p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0)) {
            return false;
        }
        if (p == p.root_path()) {
            return true;
        }
    }
}

// The helpers and tools of the built app folder where an ordinary user can run
// them: the build folder itself, or, in a checkout inside a private folder (a
// root user's home), copies in a temporary folder open to everyone, made once
// per test program and removed when it ends.
class ReachableContents {
public:
    ReachableContents() : _path(fs::path(KAVRO_BUILD_DIR) / "Kavro Haven" / "Contents") {
        if (::getuid() != 0 || othersCanReach(_path)) {
            return;
        }
        std::string pattern = (fs::temp_directory_path() / "kavro-contents-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0755) != 0) {
            throw std::runtime_error("mkdtemp");
        }
        _copy = pattern;
        fs::create_directory(_copy / "Contents", _path);
        for (const char* part : {"Helpers", "Resources"}) {
            fs::copy(_path / part, _copy / "Contents" / part, fs::copy_options::recursive);
        }
        _path = _copy / "Contents";
    }
    ReachableContents(const ReachableContents&) = delete;
    ReachableContents& operator=(const ReachableContents&) = delete;
    ~ReachableContents() {
        std::error_code ec;
        if (!_copy.empty()) {
            fs::remove_all(_copy, ec);
        }
    }
    const fs::path& path() const { return _path; }

private:
    fs::path _path;
    fs::path _copy;
};

inline fs::path buildContents() {
    static const ReachableContents contents;
    return contents.path();
}
inline fs::path buildHelper() {
    return buildContents() / "Helpers" / "kavro_media_sandbox";
}
inline fs::path buildLauncher() {
    return buildContents() / "Helpers" / "sandbox-exec";
}
inline fs::path buildTools() {
    return buildContents() / "Resources" / "native_tools";
}

// Who runs the helper in a refusal test: the current user and, when that is
// root (as in CI), an ordinary user too. An ordinary user cannot become root,
// so there the root case is left to CI.
struct Identity {
    std::string name;
    uid_t uid;
    gid_t gid;
};

inline std::vector<Identity> testIdentities() {
    if (::getuid() == 0) {
        return {{"root", 0, 0}, {"user", 65534, 65534}};  // nobody, nogroup
    }
    return {{"user", ::getuid(), ::getgid()}};
}

// In a freshly forked child: become `as`; ends the child on failure.
inline void becomeIdentity(const Identity& as) {
    if (as.uid == ::getuid()) {
        return;
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(as.gid, as.gid, as.gid) != 0
        || ::setresuid(as.uid, as.uid, as.uid) != 0) {
        ::_exit(122);
    }
}

// Hands a test folder and everything in it to `as`.
inline void handTo(const fs::path& root, const Identity& as) {
    if (as.uid == ::getuid()) {
        return;
    }
    ::lchown(root.c_str(), as.uid, as.gid);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ::lchown(entry.path().c_str(), as.uid, as.gid);
    }
}

// An argument the child replaces with its own process id: the helper's, once
// it runs (it leads its own group then).
inline constexpr const char* kChildPid = "{pid}";

// Starts argv[0] with the given environment (nullptr: this process's) and
// working folder, as `as` when given; collects both output streams until the
// process ends.
inline ProcessResult runProcess(const std::vector<std::string>& args, const std::vector<std::string>* env = nullptr,
                                const fs::path& cwd = {}, const Identity* as = nullptr) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    std::vector<std::string> envCopy = env != nullptr ? *env : std::vector<std::string>{};
    std::vector<char*> argv;
    std::vector<std::string> argsCopy = args;
    for (auto& a : argsCopy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envCopy) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            ::_exit(120);
        }
        if (as != nullptr) {
            becomeIdentity(*as);
        }
        std::string self = std::to_string(::getpid());
        for (char*& argument : argv) {
            if (argument != nullptr && std::strcmp(argument, kChildPid) == 0) {
                argument = self.data();
            }
        }
        ::execve(argv[0], argv.data(), env != nullptr ? envp.data() : environ);
        ::_exit(121);
    }
    ::close(out[1]);
    ::close(err[1]);
    ProcessResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

inline std::string errorLine(const std::string& text) {
    return "Protected media processing failed: " + text + "\n";
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kavro-sandbox-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        _path = fs::canonical(pattern);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(_path, ec);
    }
    const fs::path& path() const { return _path; }
    fs::path operator/(const std::string& name) const { return _path / name; }

    // A fresh private workspace folder inside this one.
    fs::path workspace(const std::string& suffix = "run") const {
        const fs::path ws = _path / ("kavro-media-" + suffix);
        fs::create_directories(ws);
        return ws;
    }

private:
    fs::path _path;
};

inline void writeText(const fs::path& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw std::runtime_error("cannot write " + path.string());
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

inline std::string readText(const fs::path& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return text;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        text.append(buffer, n);
    }
    std::fclose(f);
    return text;
}

// A private copy of the app folder whose tools are a test program (the
// stand-in decoder unless another is given) and whose launcher is the built
// one unless another is given (none: an empty path).
class TestApp {
public:
    TestApp(const TempDir& dir, const fs::path& decoder, const fs::path& launcher) {
        _contents = dir / "App" / "Contents";
        fs::create_directories(_contents / "Helpers");
        fs::create_directories(tools());
        fs::copy_file(buildHelper(), helper());
        if (!launcher.empty()) {
            fs::copy_file(launcher, _contents / "Helpers" / "sandbox-exec");
        }
        for (const char* name : {"ffmpeg", "qlmanage"}) {
            fs::copy_file(decoder, tools() / name);
        }
    }
#ifdef KAVRO_FAKE_DECODER
    explicit TestApp(const TempDir& dir, bool withLauncher = true)
        : TestApp(dir, KAVRO_FAKE_DECODER, withLauncher ? buildLauncher() : fs::path()) {}
#endif
    fs::path contents() const { return _contents; }
    fs::path helper() const { return _contents / "Helpers" / "kavro_media_sandbox"; }
    fs::path tools() const { return _contents / "Resources" / "native_tools"; }
    fs::path decoder() const { return tools() / "ffmpeg"; }

    // The helper with the given options, "--", then the decoder arguments.
    ProcessResult run(const std::vector<std::string>& options, const std::vector<std::string>& arguments = {},
                      const std::vector<std::string>* env = nullptr, const Identity* as = nullptr) const {
        std::vector<std::string> args = {helper().string()};
        args.insert(args.end(), options.begin(), options.end());
        args.emplace_back("--");
        args.insert(args.end(), arguments.begin(), arguments.end());
        return runProcess(args, env, {}, as);
    }

private:
    fs::path _contents;
};

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kavro::sandbox::test
