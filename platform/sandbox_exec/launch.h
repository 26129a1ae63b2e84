#pragma once

namespace kavro::launcher {

// sandbox-exec -f PROFILE PROGRAM [ARGUMENTS...]: enforces PROFILE and
// replaces itself with PROGRAM, keeping the environment it was given.
// Returns 125 (after one line on standard error) when it cannot.
int Launch(int argc, char** argv);

}  // namespace kavro::launcher
