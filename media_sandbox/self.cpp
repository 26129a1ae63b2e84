/*
 * Finds the helper's own executable and derives the launcher and tool locations from it, so they
 * follow the app wherever it is installed. Self asks the kernel on each call; the other functions
 * only build names from its answer and do not test whether anything exists there.
 */
#include "media_sandbox/self.h"

#include "media_sandbox/media_error.h"

#include <system_error>
#include <unistd.h>
#include <vector>

namespace kavro::sandbox {

namespace fs = std::filesystem;

fs::path Self() {
    // readlink does not report the needed size: grow until the name fits.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            throw MediaError("Cannot locate protected media helper");
        }
        // A full buffer may hold a cut name, so only a shorter result is accepted.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::error_code ec;
            fs::path canonical = fs::canonical(fs::path(std::string(buffer.data(), static_cast<std::size_t>(n))), ec);
            if (ec) {
                throw MediaError("Cannot locate protected media helper");
            }
            return canonical;
        }
        if (buffer.size() >= 65536) {
            throw MediaError("Cannot locate protected media helper");
        }
        buffer.resize(buffer.size() * 2);
    }
}

fs::path ToolsFolder() {
    // For example, /A/Contents/Helpers/x leads to /A/Contents/Resources/native_tools.
    return Self().parent_path().parent_path() / "Resources" / "native_tools";
}

fs::path Launcher() {
    return Self().parent_path() / "sandbox-exec";
}

fs::path SipsTool() {
    return ToolsFolder() / "sips";
}

fs::path QuickLookTool() {
    return ToolsFolder() / "qlmanage";
}

}  // namespace kavro::sandbox
