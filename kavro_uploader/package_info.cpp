/*
 * Hands out a package record by value: the replacement kept in a function-local static if one is
 * set, otherwise one built from the compiled-in configuration.
 */
#include "kavro_uploader/package_info.h"

#include "kavro_common/config.h"

namespace kavro {
namespace {

std::optional<PackageInfo>& slot() {
    static std::optional<PackageInfo> info;
    return info;
}

}  // namespace

PackageInfo compiledInPackageInfo() {
    const KavroConfig& config = KavroConfig::compiledIn();
    return PackageInfo{QStringLiteral("Kavro Haven"), config.bundleId, config.appVersion, config.appBuild};
}

PackageInfo packageInfo() { return slot() ? *slot() : compiledInPackageInfo(); }

// An empty optional brings the compiled-in values back.
void setPackageInfo(std::optional<PackageInfo> info) { slot() = std::move(info); }

}  // namespace kavro
