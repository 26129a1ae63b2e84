#pragma once
// The acceptable-use consent asked before any file of an upload is checked
// or sent: the backend decides which terms are current and whether this
// account accepted them; the client only shows the dialog and passes the
// version back. Nothing is remembered on this computer, so every upload asks
// again and a new version of the terms is asked for at the next upload.
#include <QString>
#include <QCoroTask>
#include <functional>

#include "kavro_connections/connections_gateway.h"

namespace kavro {

// What the consent check needs of the screen that asks.
struct AcceptableUseContext {
    // Whether the screen is still shown.
    std::function<bool()> mounted;
    // Shows the "Before you upload" dialog; true only for "Agree and continue".
    std::function<QCoro::Task<bool>()> askConsent;
};

// True when uploading may go on. "getAcceptableUseStatus" first: an
// "accepted" of exactly the Boolean true needs no dialog. Otherwise the
// dialog (false when the screen is gone or the user did not agree, and then
// nothing is sent), then "acknowledgeAcceptableUse" with the status reply's
// "version" unchanged (null when absent). Failures of either call reach the
// caller.
QCoro::Task<bool> ensureAcceptableUse(AcceptableUseContext context, ConnectionsCall call);

// The addresses of the service's terms and privacy pages under `website`.
QString acceptableUseTermsUrl(const QString& website);
QString privacyPolicyUrl(const QString& website);

}  // namespace kavro
