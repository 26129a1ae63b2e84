#include "media_sandbox/run.h"

#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    // A session and process group of its own before anything else, so that no
    // group id the decoder could learn names the application's processes.
    // (A process that already leads a group cannot start a session: its group
    // is then its own already.)
    if (::getsid(0) != ::getpid()) {
        ::setsid();
    }
    return kavro::sandbox::Main(std::vector<std::string>(argv + 1, argv + argc));
}
