// CreatorBackend: the profile name and photo.
#include "kavro_uploader/backend.h"

namespace kavro {

// Sends the requested name and photo changes, then builds the new account from the reply, with the
// old account filling the gaps. The two names fall back to their old values when the reply has no
// text for them; uid, email and sharingRevision are carried over without consulting the reply.
QCoro::Task<DesktopAccount> CreatorBackend::saveProfilePhoto(DesktopAccount account, std::optional<QByteArray> photo,
                                                             std::optional<QString> displayName, bool remove) {
    Json request = Json::object();
    if (displayName) request["displayName"] = displayName->toStdString();
    // Removal wins: if remove is set, a photo passed along with it is not sent.
    if (remove) {
        request["remove"] = true;
    } else if (photo) {
        request["imageBase64"] = photo->toBase64().toStdString();
    }
    const Json reply = co_await _call(std::string("saveCreatorProfilePhoto"), std::move(request));
    const LenientRecord r(reply);
    const auto textOr = [&r](const char* key, const QString& fallback) {
        return r.raw(key).is_string() ? QString::fromStdString(r.raw(key).get<std::string>()) : fallback;
    };

    DesktopAccount updated;
    updated.uid = account.uid;
    updated.sharingRevision = account.sharingRevision;
    updated.email = account.email;
    updated.displayName = textOr("displayName", account.displayName);
    updated.editableDisplayName = textOr("editableDisplayName", account.editableDisplayName);
    // Only a JSON true counts; a missing field, null or the text "true" gives false.
    updated.nameManagedByAdmin = r.raw("nameManagedByAdmin") == Json(true);
    updated.hasCustomPhoto = r.raw("hasCustomPhoto") == Json(true);
    updated.photoUrl = QString::fromStdString(r.text("photoUrl"));
    updated.photoVersion = r.integer("photoVersion");
    co_return updated;
}

}  // namespace kavro
