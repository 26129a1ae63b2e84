#pragma once
// The platform services that App talks to, wired by the host in one place
// and in one order before App starts.
#include "kavro_uploader/app/app.h"

namespace kavro::app {

// Wires, in this order: the file-drop target, the open panels, the identity
// service's client, the backend's options, the package information and the
// URL launcher.
KAVRO_APP_EXPORT void registerPlatformServices();

}  // namespace kavro::app
