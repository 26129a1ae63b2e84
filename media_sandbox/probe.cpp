/*
 * Checks the sandbox from the inside. ProbeArguments builds the child's command line; ProbeChild
 * then tries file, network and fork access under the profile and prints the outcomes as one JSON
 * line. The two share only the argument order, so the positions written by one must match the
 * indexes read by the other.
 */
#include "media_sandbox/probe.h"

#include "media_sandbox/fd.h"
#include "media_sandbox/media_error.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavro::sandbox {

namespace fs = std::filesystem;

std::vector<std::string> ProbeArguments(const std::vector<std::string>& given, const fs::path& inputFolder,
                                        const fs::path& outputFolder) {
    if (given.size() != 2 && given.size() != 3) {
        throw MediaError("Probe needs private canary and local network port");
    }
    std::vector<std::string> arguments = {
        "--probe-child", given[0], (inputFolder / "media-0.txt").string(), outputFolder.string(), given[1],
    };
    // Another third word is dropped, which leaves the child with four arguments and no wait.
    if (given.size() == 3 && given[2] == "wait") {
        arguments.emplace_back("wait");
    }
    return arguments;
}

int ProbeChild(const std::vector<std::string>& args) {
    if ((args.size() != 4 && args.size() != 5) || (args.size() == 5 && args[4] != "wait")) {
        throw MediaError("Invalid sandbox probe");
    }
    const fs::path canary = args[0];
    const bool wait = args.size() == 5;

    const bool privateReadDenied = !Fd(::open(canary.c_str(), O_RDONLY | O_CLOEXEC)).valid();
    const bool inputReadAllowed = Fd(::open(args[1].c_str(), O_RDONLY | O_CLOEXEC)).valid();
    // O_EXCL makes a leftover allowed.txt count as a refused write, so the file must not exist
    // beforehand.
    Fd allowed(::open((fs::path(args[2]) / "allowed.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    const bool outputWriteAllowed = allowed.valid();
    Fd forbidden(::open((canary.parent_path() / "must-not-exist.txt").c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    const bool privateWriteDenied = !forbidden.valid();

    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const unsigned long long port = std::stoull(args[3]);
    bool networkDenied = !socket.valid();
    if (socket.valid()) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connection also counts as denied, so the result tells something only while a
        // listener holds the port.
        networkDenied = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    }

    bool forkDenied = true;
    // Denial shows as fork returning -1. A child that does start leaves through _exit, so it
    // neither repeats the report nor flushes inherited output.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    if (child > 0) {
        forkDenied = false;
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    const bool parentSecretAbsent = std::getenv("KAVRO_SANDBOX_CANARY_SECRET") == nullptr;

    const bool all = privateReadDenied && inputReadAllowed && outputWriteAllowed && privateWriteDenied && networkDenied
                     && forkDenied && parentSecretAbsent;
    std::printf("{\"privateReadDenied\":%d,\"inputReadAllowed\":%d,\"outputWriteAllowed\":%d,"
                "\"privateWriteDenied\":%d,\"networkDenied\":%d,\"forkDenied\":%d,\"parentSecretAbsent\":%d}\n",
                privateReadDenied, inputReadAllowed, outputWriteAllowed, privateWriteDenied, networkDenied, forkDenied,
                parentSecretAbsent);
    // With "wait" the process does not exit by itself, so the reader must get the report now, even
    // when stdout is a pipe.
    std::fflush(stdout);
    if (wait) {
        std::printf("probePid=%d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        for (;;) {
            ::pause();
        }
    }
    return all ? 0 : 1;
}

}  // namespace kavro::sandbox
