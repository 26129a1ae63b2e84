#pragma once
// Who a collection is shared with, and whom the sharing dialog may offer:
// the recipient limit and entries of "getCreatorProjectRecipients", whether a
// person may be added, and the de-duplicated choices of the recipient pool.
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kavro_common/lenient_json.h"
#include "kavro_media/uploader_client.h"

namespace kavro {

struct CollectionSharingInfo {
    std::int64_t recipientLimit = 1;
    // Copies of the reply's recipient maps. Keys read: "key", "uid", "email",
    // "displayName", "status" ("invited" while pending) and "clientId".
    std::vector<Json> recipients;

    // "recipientLimit" (a number, truncated; 1 when absent) and "recipients"
    // (items that are not maps skipped; a missing list is empty).
    static CollectionSharingInfo fromJson(const Json& reply);

    std::int64_t count() const { return static_cast<std::int64_t>(recipients.size()); }
    bool isFull() const { return count() >= recipientLimit; }
    // Below the limit anyone; at the limit only a present recipient (by
    // account id when one is given, else by e-mail), so that a full
    // collection still allows a reminder and nobody else.
    bool allows(const QString& email, const QString& linkedUid) const;
};

// A recipient entry's value as text; none when absent or null.
std::optional<QString> recipientText(const Json& entry, const char* key);
bool isInvited(const Json& entry);

// "^[^\s@]+@[^\s@]+\.[^\s@]+$" on the trimmed text.
bool isValidEmail(const QString& email);

// The contacts that may be offered: never one blocked in either direction.
std::vector<UploaderClient> _shareable(const std::vector<UploaderClient>& contacts);
// The entry was made for this contact: same account id, else same e-mail.
bool _matches(const Json& entry, const UploaderClient& contact);

using ContactFilter = std::function<bool(const UploaderClient&)>;
// The picker's filter: the trimmed, lower-case search in the name or e-mail.
ContactFilter searchFilter(const QString& search);
// One choice per person: contacts grouped by account id (an unlinked
// contact joins the one account its e-mail belongs to), else by e-mail, else
// by contact id; a group with a present recipient is left out; the linked
// member represents a group.
std::vector<UploaderClient> _recipientChoices(const CollectionSharingInfo& info,
                                              const std::vector<UploaderClient>& contacts,
                                              const ContactFilter& filter);
// The contact a reminder goes to: the first match made from the entry's
// contact id, else the first match.
std::optional<UploaderClient> reminderContact(const Json& entry, const std::vector<UploaderClient>& contacts);

}  // namespace kavro
