#pragma once
// The host's whole run, from the single-instance lock to the end of the event
// loop. The executable's entry is this alone; a test program that links App
// in with its own configuration runs the same.

namespace kavro::host {

// Returns the process's exit status.
int runHost(int argc, char** argv);

}  // namespace kavro::host
