/*
 * Turns the backend's sign-in replies into typed records and derives the texts shown for an
 * account. A session is read strictly, as each of its fields must be present with the right type,
 * while an account insists only on its uid through requiredText and reads the rest leniently.
 */
#include "kavro_uploader/desktop_session.h"


namespace kavro {
namespace {

// Checks presence and type only; an empty string passes.
QString requiredString(const Json& reply, const char* key) {
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string())
        throw TypeError(std::string("The sign-in reply has no valid \"") + key + "\".");
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

QUrl DesktopSession::connectionUri() const {
    // Percent-encode every reserved character so that the code stays one value.
    return QUrl(QStringLiteral("kavrohaven://desktop-connect?code=") +
                    QString::fromLatin1(QUrl::toPercentEncoding(code)),
                QUrl::StrictMode);
}

DesktopSession DesktopSession::fromReply(const Json& reply) {
    if (!reply.is_object()) throw TypeError("The sign-in reply is not a map.");
    DesktopSession s;
    s.sessionId = requiredString(reply, "sessionId");
    s.verifier = requiredString(reply, "verifier");
    s.code = requiredString(reply, "code");
    auto it = reply.find("expiresAt");
    if (it == reply.end() || !it->is_number()) throw TypeError("The sign-in reply has no valid \"expiresAt\".");
    // The value counts milliseconds since the epoch: 60000 is one minute after it.
    s.expiresAt = QDateTime::fromMSecsSinceEpoch(truncatedInteger(*it, "expiresAt"));
    return s;
}

// Trimmed first, so an e-mail of spaces alone falls back to the uid.
QString DesktopAccount::identifier() const {
    const QString e = email.trimmed();
    return e.isEmpty() ? QStringLiteral("Account ID: ") + uid : e;
}

QString DesktopAccount::label() const {
    const QString name = displayName.trimmed();
    if (!name.isEmpty()) return name;
    const QString e = email.trimmed();
    if (!e.isEmpty()) return e;
    return QStringLiteral("Kavro Haven account");
}

DesktopAccount DesktopAccount::fromJson(const Json& value) {
    const LenientRecord r(value);
    auto q = [](const std::string& s) { return QString::fromStdString(s); };
    DesktopAccount a;
    a.sharingRevision = q(r.text("sharingRevision"));
    // Only a JSON true sets the flag; the text "true" or the number 1 leaves it false.
    a.hasCustomPhoto = r.raw("hasCustomPhoto") == true;
    a.photoUrl = q(r.text("photoUrl"));
    a.photoVersion = r.integer("photoVersion");
    a.uid = q(r.requiredText("uid"));
    a.displayName = q(r.text("displayName"));
    a.editableDisplayName = q(r.text("editableDisplayName"));
    a.nameManagedByAdmin = r.raw("nameManagedByAdmin") == true;
    a.email = q(r.text("email"));
    return a;
}

}  // namespace kavro
