// signout [--remotely] [--uid UID]
// Signs in through a QR session, then signs this computer out: without
// --remotely the backend is asked to end the desktop session. Prints one
// line of JSON with the outcome.
#include "tools/driver/qr_sign_in.h"

namespace kavro::driver {
namespace {

QCoro::Task<int> signout(Context& context, QStringList args) {
    bool remotely = false;
    if (!args.isEmpty() && args[0] == QStringLiteral("--remotely")) {
        remotely = true;
        args = args.mid(1);
    }
    const QrSignInOptions options = takeQrSignInOptions(args);
    if (!args.isEmpty()) throw ArgumentError("usage: signout [--remotely] [--uid UID]");
    std::shared_ptr<CreatorBackend> backend = co_await qrSignIn(context, options);
    const QString uid = backend->auth ? backend->auth->currentUid().value_or(QString()) : QString();
    co_await backend->signOut(remotely);
    const bool signedOut = !backend->auth || !backend->auth->currentUid();
    const Json line = {{"uid", uid.toStdString()},
                       {"signedOut", signedOut},
                       {"endDesktopSession", remotely ? "skipped" : "asked"},
                       {"revoked", backend->revoked}};
    out(QString::fromStdString(line.dump()));
    co_return signedOut ? 0 : 1;
}

const Registration registration{{QStringLiteral("signout"), QStringLiteral("[--remotely] [--uid UID]"), signout}};

}  // namespace
}  // namespace kavro::driver
