// whoami [--uid UID] [--claims JSON]
// Prints the signed-in user and its ID token's claims as one line of JSON
// (never the token itself); "null" when nobody is signed in.
#include "kavro_auth/identity_client.h"
#include "tools/driver/driver.h"
#include "tools/driver/driver_session.h"

namespace kavro::driver {
namespace {

QCoro::Task<int> whoami(Context& context, QStringList args) {
    const SignInOptions options = takeSignInOptions(args);
    if (!args.isEmpty()) throw ArgumentError("usage: whoami [--uid UID] [--claims JSON]");
    IdentityClient* identity = co_await driverIdentity(context, options);
    const std::optional<IdentityUser> user = identity->currentUser();
    if (!user) {
        out(QStringLiteral("null"));
        co_return 0;
    }
    const IdTokenResult token = co_await identity->getIdTokenResult();
    const Json line = {{"uid", user->uid.toStdString()},
                       {"email", user->email.toStdString()},
                       {"displayName", user->displayName.toStdString()},
                       {"signInProvider", token.signInProvider.toStdString()},
                       {"claims", token.claims}};
    out(QString::fromStdString(line.dump()));
    co_return 0;
}

const Registration registration{{QStringLiteral("whoami"), QStringLiteral("[--uid UID] [--claims JSON]"), whoami}};

}  // namespace
}  // namespace kavro::driver
