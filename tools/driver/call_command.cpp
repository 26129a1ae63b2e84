// call [--uid UID] [--claims JSON] [--no-auth] FUNCTION [JSON]
// Calls one callable function through CreatorBackend and prints the reply's
// map as one line of JSON (sign-in secrets replaced by "<redacted>"); a
// failure prints its text and exits 1.
#include "kavro_uploader/backend.h"
#include "tools/driver/driver.h"
#include "tools/driver/driver_session.h"

namespace kavro::driver {
namespace {

// Tokens and verifiers are secrets even in a test tool's output.
void redact(Json& value) {
    if (value.is_object()) {
        for (auto& [key, item] : value.items()) {
            if (key == "customToken" || key == "idToken" || key == "refreshToken" || key == "verifier")
                item = "<redacted>";
            else
                redact(item);
        }
    } else if (value.is_array()) {
        for (auto& item : value) redact(item);
    }
}

QCoro::Task<int> call(Context& context, QStringList args) {
    const SignInOptions options = takeSignInOptions(args);
    bool authenticated = true;
    if (!args.isEmpty() && args[0] == QStringLiteral("--no-auth")) {
        authenticated = false;
        args = args.mid(1);
    }
    if (args.isEmpty() || args.size() > 2) throw ArgumentError("usage: call [--uid UID] [--no-auth] FUNCTION [JSON]");
    const Json request = args.size() == 2 ? Json::parse(args[1].toStdString(), nullptr, false) : Json::object();
    if (!request.is_object()) throw ArgumentError("the request must be a JSON object");

    IdentityClient* identity = co_await driverIdentity(context, options);
    auto backend = CreatorBackend::create(identity, context.config);
    Json reply = co_await backend->_call(args[0].toStdString(), request, authenticated);
    redact(reply);
    out(QString::fromStdString(reply.dump()));
    co_return 0;
}

const Registration registration{
    {QStringLiteral("call"), QStringLiteral("[--uid UID] [--claims JSON] [--no-auth] FUNCTION [JSON]"), call}};

}  // namespace
}  // namespace kavro::driver
