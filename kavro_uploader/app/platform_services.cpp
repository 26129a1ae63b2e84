#include "kavro_uploader/app/platform_services.h"

#include "kavro_uploader/package_info.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/url_launcher.h"

namespace kavro::app {

void registerPlatformServices() {
    // 1. File-drop target: Qt delivers drops to the widget under the pointer,
    //    and the upload panel accepts them itself; there is nothing to wire.
    // 2. Open panels: the desktop's file dialogs, awaited without a nested loop.
    ui::setOpenPanelHandler({});
    // 3. Identity service client: its sign-in is kept in the system keyring,
    //    the store that the start-up (initializeBackendService) opens by default.
    // 4. Backend: the options this build was configured with, which
    //    KavroConfig::current() gives unless the program set its own first
    //    (a test that runs the whole host against a stand-in of its own).
    // 5. Package information: the version and build number of this build.
    setPackageInfo(compiledInPackageInfo());
    // 6. URL launcher: the desktop's handlers for web and mail addresses.
    ui::setUrlLauncher({});
}

}  // namespace kavro::app
