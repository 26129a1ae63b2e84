/*
 * Carries one decoder run from command line to copied results. Main parses and validates, then Run
 * has prepare copy the inputs into a private workspace, swap the caller's paths in the decoder
 * arguments for private ones and write the profile. A forked supervisor runs Guard over the
 * decoder while the helper waits; only exit status 0 leads to copyOut, which brings the results
 * back to the caller's paths. Errors travel as exceptions to Main, which turns them into one line
 * and status 125.
 */
#include "media_sandbox/run.h"

#include "media_sandbox/copy.h"
#include "media_sandbox/fd.h"
#include "media_sandbox/guard.h"
#include "media_sandbox/media_error.h"
#include "media_sandbox/probe.h"
#include "media_sandbox/profile.h"
#include "media_sandbox/self.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavro::sandbox {

namespace {

// extension() keeps the leading dot, so the dot is in the set and in the lists below. Case matters
// there: .JPG is not a result type.
constexpr std::string_view kInputExtensionChars = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::array<std::string_view, 4> kResultExtensions = {".jpg", ".jpeg", ".png", ".tiff"};
constexpr std::array<std::string_view, 3> kPreviewExtensions = {".png", ".jpg", ".jpeg"};

// Replaces every argument equal to `from`; reports whether any matched.
bool rewrite(std::vector<std::string>& arguments, const std::string& from, const std::string& to) {
    bool matched = false;
    for (auto& argument : arguments) {
        if (argument == from) {
            argument = to;
            matched = true;
        }
    }
    return matched;
}

template <std::size_t N>
bool oneOf(const std::string& value, const std::array<std::string_view, N>& allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Made here and nowhere else: an entry that already exists (a link to a
// user's folder, or a folder holding links into one) would hand the decoder
// files it must not write.
void makePrivateFolder(int workspace, const char* name) {
    if (::mkdirat(workspace, name, 0700) != 0) {
        throw MediaError("Cannot create private media folder");
    }
    const Fd folder(::openat(workspace, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid()) {
        ::fchmod(folder.get(), 0700);  // whatever the umask took away; result deliberately unchecked
    }
}

// results[j] is the private counterpart of options.outputs[j]; copyOut pairs them by index.
struct Workspace {
    fs::path input;
    fs::path output;
    fs::path profile;
    std::vector<fs::path> results;
};

// A workspace serves one run: folders left by an earlier attempt make mkdirat fail.
Workspace prepare(Options& options) {
    if (::access(Launcher().c_str(), X_OK) != 0) {
        throw MediaError("macOS protected media execution is unavailable");
    }
    Workspace ws{options.workspace / "input", options.workspace / "output", options.workspace / "decoder.sb", {}};
    const Fd workspace(::open(options.workspace.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    makePrivateFolder(workspace.get(), "input");
    makePrivateFolder(workspace.get(), "output");

    for (std::size_t i = 0; i < options.inputs.size(); ++i) {
        const fs::path& input = options.inputs[i];
        const std::string extension = input.extension().string();
        // The limit of 14 counts the dot. A name without an extension passes and becomes plain
        // media-0.
        if (extension.size() > 14 || extension.find_first_not_of(kInputExtensionChars) != std::string::npos) {
            throw MediaError("Invalid source extension");
        }
        const fs::path copy = ws.input / ("media-" + std::to_string(i) + extension);
        Copy(input, copy, kMaxInputBytes);
        // Only whole arguments match, so --in=/a/b.jpg does not declare /a/b.jpg. An input listed
        // twice fails the second time, because the first pass has replaced its path. The probe is
        // exempt: its arguments are rebuilt below.
        if (!rewrite(options.arguments, input.string(), copy.string()) && !options.probe) {
            throw MediaError("Input was not declared in decoder arguments");
        }
    }
    for (std::size_t j = 0; j < options.outputs.size(); ++j) {
        const fs::path& output = options.outputs[j];
        const std::string extension = output.extension().string();
        if (!oneOf(extension, kResultExtensions)) {
            throw MediaError("Invalid export type");
        }
        ws.results.push_back(ws.output / ("result-" + std::to_string(j) + extension));
        if (!rewrite(options.arguments, output.string(), ws.results.back().string())) {
            throw MediaError("Output was not declared in decoder arguments");
        }
    }
    for (const fs::path& folder : options.outputDirectories) {
        std::error_code ec;
        if (options.tool != QuickLookTool() || !fs::is_directory(folder, ec)
            || fs::is_symlink(fs::symlink_status(folder, ec))) {
            throw MediaError("Invalid preview directory");
        }
        if (!rewrite(options.arguments, folder.string(), ws.output.string())) {
            throw MediaError("Preview directory missing from arguments");
        }
    }
    // The words given to the probe are the canary, the port and perhaps "wait"; the private paths
    // are added here. The child opens media-0.txt, so the first input needs the extension .txt.
    if (options.probe) {
        options.arguments = ProbeArguments(options.arguments, ws.input, ws.output);
    }

    const std::string text = ProfileText({options.tool, ElfInterpreter(options.tool), ToolsFolder(), ws.input, ws.output});
    // The profile lies beside the input and output folders, outside the one folder the decoder may
    // write. A short write is an error, since a cut policy must not reach the launcher.
    Fd profile(::open(ws.profile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!profile.valid() || ::write(profile.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw MediaError("Cannot prepare sandbox policy");
    }
    return ws;
}

void copyOut(const Options& options, const Workspace& ws) {
    std::uint64_t total = 0;
    for (std::size_t j = 0; j < ws.results.size(); ++j) {
        // The sum runs on across results and previews and is tested before each copy, so files
        // copied before a failure stay. A result the decoder did not write makes file_size throw.
        total += fs::file_size(ws.results[j]);
        if (total > kMaxResultBytes) {
            throw MediaError("Combined preview output exceeds limit");
        }
        Copy(ws.results[j], options.outputs[j], kMaxResultBytes);
    }
    for (const fs::path& folder : options.outputDirectories) {
        for (const auto& entry : fs::directory_iterator(ws.output)) {
            const fs::path name = entry.path().filename();
            if (!oneOf(name.extension().string(), kPreviewExtensions)) {
                throw MediaError("Unexpected preview file");
            }
            total += fs::file_size(entry.path());
            if (total > kMaxResultBytes) {
                throw MediaError("Preview directory exceeds limit");
            }
            Copy(entry.path(), folder / name, kMaxResultBytes);
        }
    }
}

}  // namespace

int Run(Options options) {
    const Workspace ws = prepare(options);

    int ends[2];
    // The helper keeps the write end and the supervisor closes its copy, so the read end reports
    // end of file once the helper is gone, in whatever way it ended.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw MediaError("Cannot establish decoder lifetime");
    }
    Fd lifetimeRead(ends[0]);
    Fd lifetimeWrite(ends[1]);
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t supervisor = ::fork();
    if (supervisor < 0) {
        throw MediaError("Cannot create decoder supervisor");
    }
    if (supervisor == 0) {
        ::close(lifetimeWrite.release());
        // 125 stands when Guard throws. Catching here keeps the child from unwinding into Main and
        // acting as a second helper.
        int status = 125;
        try {
            status = Guard(lifetimeRead.get(), options, ws.profile, ws.output);
        } catch (...) {
        }
        ::_exit(status);  // no clean-up handlers in the supervisor
    }
    lifetimeRead.reset();

    int waitStatus = 0;
    while (::waitpid(supervisor, &waitStatus, 0) < 0) {
        if (errno != EINTR) {
            throw MediaError("Decoder supervisor failed");
        }
    }
    // A supervisor killed by signal 9 gives 128 + 9 = 137; results of a failed run are not copied.
    const int status = StatusOf(waitStatus);
    if (status != 0) {
        return status;
    }
    copyOut(options, ws);
    return 0;
}

int Main(const std::vector<std::string>& args) {
    try {
        // Recognised only as the first word and before Parse, which knows no such option.
        if (!args.empty() && args.front() == "--probe-child") {
            return ProbeChild({args.begin() + 1, args.end()});
        }
        Options options = Parse(args);
        Validate(options);
        return Run(std::move(options));
    } catch (const std::exception& error) {
        // Library errors end here too, such as those from stoull or the file system.
        std::fprintf(stderr, "Protected media processing failed: %s\n", error.what());
        return 125;
    }
}

}  // namespace kavro::sandbox
