#include "kavro_media/uploader_client.h"

#include "kavro_common/errors.h"

namespace kavro {

UploaderClient UploaderClient::fromJson(const LenientRecord& json) {
    // The id is required: absent or null fails the whole parse like a wrong type does.
    if (!json.has("id")) throw TypeError("The field id is missing.");
    UploaderClient c;
    c.id = QString::fromStdString(json.text("id"));
    c.displayName = QString::fromStdString(json.text("displayName", "Recipient"));
    c.email = QString::fromStdString(json.text("email"));
    c.linkedUid = QString::fromStdString(json.text("linkedUid"));
    // Anything but the Boolean true reads as false.
    c.blocked = json.raw("blockedByMe") == Json(true) || json.raw("blockedByOther") == Json(true);
    return c;
}

}  // namespace kavro
