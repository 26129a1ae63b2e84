#pragma once

#include <linux/filter.h>
#include <sys/types.h>
#include <vector>

namespace kavro::launcher {

// The system-call filter of a decoder: threads but no new processes, no
// sockets, no io_uring (it would bypass this filter), signals only to the
// decoder itself, and none of the administrative calls. `self` is the
// decoder's process id, which is also its process group.
std::vector<sock_filter> DecoderFilter(pid_t self);

// Installs the filter for the calling thread; needs no_new_privs. Throws
// PolicyError on failure or on an architecture it does not know.
void EnforceSeccomp(pid_t self);

}  // namespace kavro::launcher
