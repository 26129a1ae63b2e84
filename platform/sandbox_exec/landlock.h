#pragma once

#include "platform/sandbox_exec/policy.h"

namespace kavro::launcher {

// The Landlock ABI the running kernel offers; 0 when Landlock is missing or off.
int LandlockAbi();

// The oldest ABI that can enforce a deny-by-default profile: below 3 the
// kernel cannot stop truncate() on files the profile does not allow.
inline constexpr int kMinimumLandlockAbi = 3;

// Restricts the calling thread (and everything it executes) to the policy's
// files, with no TCP and, where the kernel offers it (ABI 6) and `scoped` is
// set, no signals or abstract sockets across the sandbox boundary. Needs
// no_new_privs already set. Throws PolicyError when it cannot enforce the policy.
void EnforceLandlock(const Policy& policy, bool scoped = true);

}  // namespace kavro::launcher
