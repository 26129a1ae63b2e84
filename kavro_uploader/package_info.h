#pragma once
// What the installed application says about itself: its name, identifier,
// version and build number. On Linux these are compiled in from the build, so
// no file beside the program can make an old build pass for a new one.
// Replaceable so that tests can play any installed version.
#include <QString>
#include <optional>

namespace kavro {

struct PackageInfo {
    QString appName;
    QString packageName;  // the bundle identifier
    QString version;      // e.g. "1.4.2"
    QString buildNumber;  // a whole number in text form, e.g. "57"
};

// The values this build was configured with.
PackageInfo compiledInPackageInfo();

// The package information in use: the replacement when one is set, else the
// compiled-in values.
PackageInfo packageInfo();
void setPackageInfo(std::optional<PackageInfo> info);

}  // namespace kavro
