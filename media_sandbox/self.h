#pragma once

#include <filesystem>

namespace kavro::sandbox {

// Canonical path of the running executable.
std::filesystem::path Self();

// Contents/Resources/native_tools, derived from the helper's own location.
std::filesystem::path ToolsFolder();

// The Linux stand-in for /usr/bin/sandbox-exec: Contents/Helpers/sandbox-exec.
std::filesystem::path Launcher();

// The two image tools that stand in for /usr/bin/sips and /usr/bin/qlmanage.
std::filesystem::path SipsTool();
std::filesystem::path QuickLookTool();

}  // namespace kavro::sandbox
