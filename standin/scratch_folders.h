#pragma once
// The folders the stand-in makes for itself (the object store, the seeded
// downloads) and the one way its process ends. Its stop ends with _Exit, so
// that kept-alive client connections cannot hold it, and _Exit runs no
// destructors: every folder is made here, so that this one place removes
// them all on each way out.
#include <string>

namespace standin {

// Makes "<parent>/<prefix>XXXXXX" (0700), removed when the process ends;
// `parent` empty means $TMPDIR, else /tmp. Throws std::runtime_error when it
// cannot be made or the process is ending.
std::string makeScratchFolder(const std::string& prefix, const std::string& parent = {});

// Removes every folder made above, then ends the process at once with
// `status`. Safe from any thread; a second caller waits until the first has
// ended the process.
[[noreturn]] void endProcess(int status);

}  // namespace standin
