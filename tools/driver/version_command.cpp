/*
 * Prints the product name with the configured app version; the command ignores its arguments and
 * needs no sign-in.
 */
#include "kavro_common/config.h"
#include "tools/driver/driver.h"

namespace kavro::driver {
namespace {

QCoro::Task<int> version(Context& context, QStringList) {
    out(QStringLiteral("Kavro Haven %1").arg(context.config.appVersion));
    co_return 0;
}

const Registration registration{{QStringLiteral("version"), QString(), version}};

}  // namespace
}  // namespace kavro::driver
