/*
 * Turns the helper's command line into an Options value in two stages. Parse only stores words and
 * refuses malformed options; Validate then tests the result against the file system and the
 * limits, and swaps in the canonical paths that the later run builds on. Failures leave as
 * exceptions and the first one ends the work, so the order of the tests decides which message
 * appears.
 */
#include "media_sandbox/options.h"

#include "media_sandbox/media_error.h"
#include "media_sandbox/self.h"

#include <sys/stat.h>
#include <system_error>

namespace kavro::sandbox {

namespace {

std::uint32_t parseDeadline(const std::string& value) {
    // Leading white space and a trailing remainder are accepted; text without
    // a number fails with the parser's own message.
    const unsigned long long parsed = std::stoull(value);
    // The range test sees only the low 32 bits: 4294967396 is 2^32 + 100, so it becomes 100 and
    // passes.
    const auto deadline = static_cast<std::uint32_t>(parsed & 0xFFFFFFFFull);
    if (deadline < kMinTimeoutMs || deadline > kMaxTimeoutMs) {
        throw MediaError("Invalid decoder deadline");
    }
    return deadline;
}

bool isSymlink(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

void validateWorkspace(Options& options) {
    const fs::path& workspace = options.workspace;
    std::error_code ec;
    const std::string name = workspace.filename().string();
    // is_directory follows links, so the link test is separate. A path ending in a separator has
    // an empty filename and fails here; the bare prefix, 12 characters, passes.
    const bool ok = !workspace.empty() && fs::is_directory(workspace, ec) && !isSymlink(workspace)
                    && name.size() >= 12 && name.starts_with("kavro-media-");
    if (!ok) {
        throw MediaError("Missing private workspace");
    }
    // Resolved only after the link test, which could not see a link in a canonical path.
    options.workspace = fs::canonical(workspace);
    ::chmod(options.workspace.c_str(), 0700);  // result deliberately unchecked
}

void validateCounts(const Options& options) {
    if (options.inputs.size() > kMaxInputs || options.outputs.size() > kMaxOutputs
        || options.outputDirectories.size() > kMaxOutputDirectories) {
        throw MediaError("Too many media files");
    }
}

void validateTool(Options& options) {
    // The probe runs the helper itself inside the sandbox, so a given --tool is ignored.
    if (options.probe) {
        options.tool = Self();
        return;
    }
    const fs::path tools = ToolsFolder();
    const fs::path& tool = options.tool;
    // Dots are removed by text alone, without looking at the disk, so the comparison with the
    // canonical path below can reveal a parent folder that is a link.
    const fs::path normalised = tool.empty() ? fs::path() : fs::absolute(tool).lexically_normal();
    const bool bundled = !tool.empty() && (normalised == tools / "ffmpeg" || normalised == tools / "dcraw_emu");
    // The image-tool stand-ins count only when spelled exactly (element by
    // element), as the system tools they replace do.
    const bool system = !tool.empty() && (tool == SipsTool() || tool == QuickLookTool());
    if (!bundled && !system) {
        throw MediaError("Only designated media decoders may run");
    }
    if (isSymlink(tool)) {
        throw MediaError("Only designated media decoders may run");
    }
    fs::path canonical = fs::canonical(tool);
    // The stand-ins live in the tools folder too, so they get the same check.
    if (canonical != normalised) {
        throw MediaError("Bundled decoders cannot escape their app directory");
    }
    options.tool = std::move(canonical);
}

}  // namespace

Options Parse(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--") {
            // Words after the separator are kept for the decoder unread, even those spelled like
            // options.
            options.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (name == "--probe") {
            options.probe = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            throw MediaError("Missing media option");
        }
        // The next word is the value whatever it looks like. A repeated single option keeps its
        // last value; the file lists grow.
        const std::string& value = args[++i];
        if (name == "--workspace") {
            options.workspace = value;
        } else if (name == "--tool") {
            options.tool = value;
        } else if (name == "--input") {
            options.inputs.emplace_back(value);
        } else if (name == "--output") {
            options.outputs.emplace_back(value);
        } else if (name == "--output-directory") {
            options.outputDirectories.emplace_back(value);
        } else if (name == "--timeout-ms") {
            options.timeoutMs = parseDeadline(value);
        } else {
            throw MediaError("Unknown media option");
        }
    }
    return options;
}

void Validate(Options& options) {
    validateWorkspace(options);
    validateCounts(options);
    validateTool(options);
}

}  // namespace kavro::sandbox
