/*
 * Runs Launch with its default settings, so Landlock scoping stays on.
 */
#include "platform/sandbox_exec/launch.h"

int main(int argc, char** argv) {
    return kavro::launcher::Launch(argc, argv);
}
