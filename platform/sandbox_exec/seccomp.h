#pragma once

#include <linux/filter.h>
#include <sys/types.h>
#include <vector>

namespace kavro::launcher {

// The system-call filter of a decoder: an allow-list of what the media
// decoders need, everything else failing with EPERM. `self` is the decoder's
// process id, which is also its process group; signals and resource-limit
// reads may only name it. `program` is the one address from which execve may
// run: the launcher's own copy of the decoder's path, so nothing the decoder
// executes afterwards can pass.
std::vector<sock_filter> DecoderFilter(pid_t self, const void* program);

// Installs the filter for the calling thread; needs no_new_privs. Throws
// PolicyError on failure or on an architecture it does not know.
void EnforceSeccomp(pid_t self, const void* program);

}  // namespace kavro::launcher
