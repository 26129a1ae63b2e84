#pragma once

#include "media_sandbox/options.h"

#include <string>
#include <vector>

namespace kavro::sandbox {

// One validated decoder run: private workspace, profile, supervised decoder,
// copy-out. Returns the helper's exit status; throws MediaError.
int Run(Options options);

// The whole program: command line, validation, run, error line. Returns the
// exit status.
int Main(const std::vector<std::string>& args);

}  // namespace kavro::sandbox
