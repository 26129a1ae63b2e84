// signin [--uid UID] [--email E] [--name N] [--claims JSON]
// Starts a QR sign-in session, approves it through the stand-in's control
// interface, signs in with the approval and prints the checked account as one
// line of JSON (never a token or the session's verifier).
#include <QNetworkRequest>
#include <QUrl>

#include "kavro_auth/http_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_common/coro.h"
#include "tools/driver/driver_session.h"
#include "tools/driver/qr_sign_in.h"

namespace kavro::driver {
namespace {

// Plays the part of the user's phone. Email and display name are left out of the request when
// empty, while the claims are always sent, if only as an empty object. The reply's body is not
// read: status 200 alone counts as approval.
QCoro::Task<void> approveOnThePhone(QString base, QString sessionId, QrSignInOptions options) {
    HttpClient http;
    QNetworkRequest request{QUrl(base + QStringLiteral("/__control/desktop/approve"))};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    Json body = Json::object();
    body["sessionId"] = sessionId.toStdString();
    body["uid"] = options.uid.toStdString();
    if (!options.email.isEmpty()) body["email"] = options.email.toStdString();
    if (!options.displayName.isEmpty()) body["displayName"] = options.displayName.toStdString();
    body["claims"] = options.claims;
    const HttpResponse reply = co_await http.send(request, "POST", QByteArray::fromStdString(body.dump()));
    if (reply.status != 200) throw StateError("The stand-in did not approve the sign-in.");
}

// Picks the fields to print one by one, so a field added to the account does not reach the output
// by itself.
Json accountLine(const DesktopAccount& a) {
    return {{"uid", a.uid.toStdString()},
            {"label", a.label().toStdString()},
            {"identifier", a.identifier().toStdString()},
            {"email", a.email.toStdString()},
            {"displayName", a.displayName.toStdString()},
            {"sharingRevision", a.sharingRevision.toStdString()}};
}

QCoro::Task<int> signin(Context& context, QStringList args) {
    const QrSignInOptions options = takeQrSignInOptions(args);
    // This command takes no positional arguments, so whatever the option parser left over is an
    // error, including an option without its value.
    if (!args.isEmpty()) throw ArgumentError("usage: signin [--uid UID] [--email E] [--name N] [--claims JSON]");
    std::shared_ptr<CreatorBackend> backend = co_await qrSignIn(context, options);
    // The account printed comes from this check on the new backend, not from the options given on
    // the command line.
    const DesktopAccount account = co_await backend->checkDesktopSession();
    out(QString::fromStdString(accountLine(account).dump()));
    co_return 0;
}

const Registration registration{
    {QStringLiteral("signin"), QStringLiteral("[--uid UID] [--email E] [--name N] [--claims JSON]"), signin}};

}  // namespace

// Takes pairs in any order until the first unknown argument; when an option is repeated, the last
// value wins. Options not given keep the defaults of QrSignInOptions.
QrSignInOptions takeQrSignInOptions(QStringList& args) {
    QrSignInOptions options;
    while (args.size() >= 2) {
        if (args[0] == QStringLiteral("--uid")) options.uid = args[1];
        else if (args[0] == QStringLiteral("--email")) options.email = args[1];
        else if (args[0] == QStringLiteral("--name")) options.displayName = args[1];
        else if (args[0] == QStringLiteral("--claims")) {
            // Malformed JSON does not throw here but gives a discarded value, which the object
            // check below turns into the argument error.
            options.claims = Json::parse(args[1].toStdString(), nullptr, false);
            if (!options.claims.is_object()) throw ArgumentError("--claims takes a JSON object");
        } else {
            break;
        }
        args = args.mid(2);
    }
    return options;
}

QCoro::Task<std::shared_ptr<CreatorBackend>> qrSignIn(Context& context, QrSignInOptions options) {
    if (!context.config.standinBuild) throw StateError("signin approves through the stand-in: it needs a stand-in build.");
    BackendApp* app = co_await initializeBackendService(context.config, std::make_shared<MemoryTokenStore>());
    IdentityClient* identity = app->auth();
    auto signedOut = CreatorBackend::create(identity, context.config);
    const DesktopSession session = co_await signedOut->startDesktopSignIn();
    co_await approveOnThePhone(standinBase(context), session.sessionId, options);
    // At most 50 polls with 200 ms after each pending one, so about 10 seconds of pauses plus the
    // time the polls themselves take.
    for (int attempt = 0; attempt < 50; ++attempt) {
        QCoro::Task<QString> polling = signedOut->pollDesktopSignIn(session, {});
        const QString status = co_await std::move(polling);
        if (status == QLatin1String("approved")) break;
        // Only "pending" is worth another try; any other status is final and is named in the
        // error.
        if (status != QLatin1String("pending")) throw StateError("The sign-in ended as \"" + status.toStdString() + "\".");
        co_await sleepFor(std::chrono::milliseconds(200));
    }
    // Reached after an approval and also when the polls run out. The signed-in uid decides, not
    // the last status, so an approval that left no user fails here as well.
    if (!identity->currentUid()) throw StateError("The sign-in was not approved in time.");
    signedOut->invalidateAccountContext();
    // The caller gets a fresh backend over the same identity client, which now has a user; the one
    // made while signed out served only the handshake.
    co_return CreatorBackend::create(identity, context.config);
}

}  // namespace kavro::driver
