/*
 * Opens a URL through a replaceable launcher held in a function-local static, or through
 * QDesktopServices when none is set.
 */
#include "kavro_uploader/ui/url_launcher.h"

#include <QDesktopServices>

namespace kavro::ui {
namespace {

UrlLauncher& slot() {
    static UrlLauncher launcher;
    return launcher;
}

}  // namespace

bool launchUrl(const QUrl& url) {
    if (slot()) return slot()(url);
    return QDesktopServices::openUrl(url);
}

void setUrlLauncher(UrlLauncher launcher) { slot() = std::move(launcher); }

}  // namespace kavro::ui
