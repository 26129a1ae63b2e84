#pragma once
// Opens addresses with the platform's handlers (mail, browser). Replaceable so
// that tests never start a real mail program.
#include <QUrl>
#include <functional>

namespace kavro::ui {

using UrlLauncher = std::function<bool(const QUrl&)>;

// True when a handler accepted the address.
bool launchUrl(const QUrl& url);
// Replaces the launcher (an empty function restores the platform's).
void setUrlLauncher(UrlLauncher launcher);

}  // namespace kavro::ui
