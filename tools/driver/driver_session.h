#pragma once
// Signing the driver in. The driver never touches the system keyring: its
// sign-in lasts for one run. A custom token comes from the environment
// (KAVRO_DRIVER_CUSTOM_TOKEN) or, against the stand-in, from its control
// interface for `--uid UID` (test infrastructure).
#include <QString>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "kavro_auth/identity_client.h"
#include "kavro_common/lenient_json.h"
#include "tools/driver/driver.h"

namespace kavro::driver {

struct SignInOptions {
    std::optional<QString> uid;  // --uid: mint a stand-in custom token
    Json claims = Json{{"desktopUploader", true}};
};

// Consumes leading "--uid UID" and "--claims JSON" from `args`.
SignInOptions takeSignInOptions(QStringList& args);

// The stand-in's base address: --service, else the configured functions
// address without a trailing "/functions" path; anything else raises.
QString standinBase(const Context& context);

// A started identity client, signed in when options or environment say so.
QCoro::Task<IdentityClient*> driverIdentity(Context& context, SignInOptions options);

}  // namespace kavro::driver
