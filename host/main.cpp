// The host: owns the process, the single-instance rule and the main window,
// and hands the window to App.
#include "host/host_entry.h"

int main(int argc, char** argv) { return kavro::host::runHost(argc, argv); }
