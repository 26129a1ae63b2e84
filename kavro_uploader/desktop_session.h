#pragma once
// The records of the QR sign-in: one sign-in session and the signed-in
// account as the backend reports it.
#include <QDateTime>
#include <QString>
#include <QUrl>

#include "kavro_common/lenient_json.h"

namespace kavro {

// One QR sign-in session. `verifier` is a secret of the session: it is sent
// with each poll and never shown or logged.
struct DesktopSession {
    QString sessionId;
    QString verifier;
    QString code;
    QDateTime expiresAt;

    // kavrohaven://desktop-connect?code=<code, query-encoded>: what the QR code shows.
    QUrl connectionUri() const;

    // From a "startDesktopSignIn" reply; a missing or mistyped field fails
    // with a type error.
    static DesktopSession fromReply(const Json& reply);
};

struct DesktopAccount {
    QString sharingRevision;
    bool hasCustomPhoto = false;
    QString photoUrl;
    qint64 photoVersion = 0;
    QString uid;
    QString displayName;
    QString editableDisplayName;
    bool nameManagedByAdmin = false;
    QString email;

    // The e-mail, else "Account ID: " + uid.
    QString identifier() const;
    // The display name, else the e-mail, else "Kavro Haven account".
    QString label() const;

    static DesktopAccount fromJson(const Json& value);
    bool operator==(const DesktopAccount&) const = default;
};

}  // namespace kavro
