// The launcher without Landlock's signal and abstract-socket scoping, built for
// the tests only: they run it to show that the system-call filter alone keeps
// signals inside the decoder's group, as it must on kernels before Landlock ABI 6.
#include "platform/sandbox_exec/launch.h"

int main(int argc, char** argv) {
    return kavro::launcher::Launch(argc, argv, {.landlockScopes = false});
}
