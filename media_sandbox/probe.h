#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kavro::sandbox {

// The self-test's arguments for the sandboxed child: "--probe-child", the
// canary, the private "media-0.txt", the private output folder, the port and
// "wait" when asked. Throws MediaError on a wrong count.
std::vector<std::string> ProbeArguments(const std::vector<std::string>& given, const std::filesystem::path& inputFolder,
                                        const std::filesystem::path& outputFolder);

// The sandboxed half of the self-test; `args` follow "--probe-child".
int ProbeChild(const std::vector<std::string>& args);

}  // namespace kavro::sandbox
