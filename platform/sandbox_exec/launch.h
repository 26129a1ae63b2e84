#pragma once

namespace kavro::launcher {

struct LaunchSettings {
    // Landlock's signal and abstract-socket scoping where the kernel has it.
    // Only a test build of the launcher switches it off, to show that the
    // system-call filter alone keeps signals inside, as on older kernels.
    bool landlockScopes = true;
};

// sandbox-exec -f PROFILE PROGRAM [ARGUMENTS...]: enforces PROFILE and
// replaces itself with PROGRAM, keeping the environment it was given.
// Returns 125 (after one line on standard error) when it cannot.
int Launch(int argc, char** argv, LaunchSettings settings = {});

}  // namespace kavro::launcher
