#include "tools/driver/driver_session.h"

#include <QNetworkRequest>
#include <QUrl>
#include <cstdlib>

#include "kavro_auth/http_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_uploader/backend.h"

namespace kavro::driver {
namespace {

QCoro::Task<QString> mintCustomToken(QString base, QString uid, Json claims) {
    HttpClient http;
    QNetworkRequest request{QUrl(base + QStringLiteral("/__control/identity/custom-token"))};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const Json body = {{"uid", uid.toStdString()}, {"claims", claims}};
    const HttpResponse reply = co_await http.send(request, "POST", QByteArray::fromStdString(body.dump()));
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which
    // is_object() then rejects along with the other bad replies.
    const Json json = Json::parse(reply.body.toStdString(), nullptr, false);
    if (reply.status != 200 || !json.is_object() || !json.contains("customToken") || !json["customToken"].is_string())
        throw StateError("The stand-in gave no sign-in token.");
    co_return QString::fromStdString(json["customToken"].get<std::string>());
}

}  // namespace

SignInOptions takeSignInOptions(QStringList& args) {
    SignInOptions options;
    // Stops at the first argument it does not know, so "--uid u1 --no-auth f" leaves "--no-auth f"
    // to the command. A last "--uid" without a value stays in `args` too.
    while (args.size() >= 2) {
        if (args[0] == QStringLiteral("--uid")) {
            options.uid = args[1];
        } else if (args[0] == QStringLiteral("--claims")) {
            // Replaces the default claims as a whole; nothing is merged.
            options.claims = Json::parse(args[1].toStdString(), nullptr, false);
            if (!options.claims.is_object()) throw ArgumentError("--claims takes a JSON object");
        } else {
            break;
        }
        args = args.mid(2);
    }
    return options;
}

QCoro::Task<IdentityClient*> driverIdentity(Context& context, SignInOptions options) {
    BackendApp* app = co_await initializeBackendService(context.config, std::make_shared<MemoryTokenStore>());
    IdentityClient* identity = app->auth();
    QString customToken = qEnvironmentVariable("KAVRO_DRIVER_CUSTOM_TOKEN");
    // An explicit uid wins over the token from the environment.
    if (options.uid) {
        if (!context.config.standinBuild) throw StateError("--uid needs a stand-in build.");
        customToken = co_await mintCustomToken(standinBase(context), *options.uid, options.claims);
    }
    // Without a token the client is returned with no sign-in attempted here, so a command that
    // needs a user must check for one itself.
    if (!customToken.isEmpty()) co_await identity->signInWithCustomToken(customToken);
    co_return identity;
}

QString standinBase(const Context& context) {
    if (!context.serviceBase.isEmpty()) return context.serviceBase;
    const QString functions = context.config.functionsBaseUrl;
    const QString suffix = QStringLiteral("/functions");
    if (!functions.endsWith(suffix))
        throw ArgumentError("the stand-in's control address is unknown: give --service URL");
    // "BASE/functions" gives "BASE". The match is exact: a trailing slash would already have
    // raised above.
    return functions.left(functions.size() - suffix.size());
}

}  // namespace kavro::driver
