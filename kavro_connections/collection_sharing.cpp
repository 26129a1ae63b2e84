/*
 * Decides who may receive a collection and which contacts the dialog can offer. A reply becomes a
 * CollectionSharingInfo whose recipients stay raw JSON, and the later checks read them through
 * recipientText, so a missing or null field counts as no value and not as an empty text.
 * _recipientChoices merges contacts into persons and drops those who are already recipients by
 * _matches; reminderContact uses the same match to get from an entry back to a contact. Neither
 * looks at the blocked flag, so a list has to go through _shareable first.
 */
#include "kavro_connections/collection_sharing.h"

#include <QRegularExpression>
#include <map>
#include <set>

namespace kavro {

namespace {

QString normalEmail(const QString& email) { return email.trimmed().toLower(); }

}  // namespace

CollectionSharingInfo CollectionSharingInfo::fromJson(const Json& reply) {
    const LenientRecord record(reply);
    CollectionSharingInfo info;
    info.recipientLimit = record.integer("recipientLimit", 1);
    for (const LenientRecord& entry : record.records("recipients")) info.recipients.push_back(entry.json());
    return info;
}

// A value that is neither a text nor null comes back as its JSON dump, so a uid sent as the number
// 7 reads as "7" and can still be compared.
std::optional<QString> recipientText(const Json& entry, const char* key) {
    if (!entry.is_object()) return std::nullopt;
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

bool isInvited(const Json& entry) { return recipientText(entry, "status") == QStringLiteral("invited"); }

bool CollectionSharingInfo::allows(const QString& email, const QString& linkedUid) const {
    if (count() < recipientLimit) return true;
    const QString address = normalEmail(email);
    for (const Json& entry : recipients) {
        // Without the check for an empty linkedUid, an entry with an empty uid would match anyone
        // who has no account.
        if (!linkedUid.isEmpty() && recipientText(entry, "uid") == linkedUid) return true;
        const auto entryEmail = recipientText(entry, "email");
        if (entryEmail && entryEmail->toLower() == address) return true;
    }
    return false;
}

bool isValidEmail(const QString& email) {
    // Static, so the pattern is compiled on the first call and reused afterwards.
    static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    return pattern.match(email.trimmed()).hasMatch();
}

std::vector<UploaderClient> _shareable(const std::vector<UploaderClient>& contacts) {
    std::vector<UploaderClient> out;
    for (const UploaderClient& c : contacts)
        if (!c.blocked) out.push_back(c);
    return out;
}

bool _matches(const Json& entry, const UploaderClient& contact) {
    if (!contact.linkedUid.isEmpty() && recipientText(entry, "uid") == contact.linkedUid) return true;
    const auto entryEmail = recipientText(entry, "email");
    // The first operand keeps an entry without an e-mail from matching a contact whose e-mail is
    // empty.
    return entryEmail && entryEmail->toLower() == normalEmail(contact.email);
}

ContactFilter searchFilter(const QString& search) {
    const QString needle = search.trimmed().toLower();
    // The needle is captured by value because the returned filter outlives this call. An empty
    // needle is contained in any text, so it lets everyone through.
    return [needle](const UploaderClient& c) {
        return c.displayName.toLower().contains(needle) || c.email.toLower().contains(needle);
    };
}

std::vector<UploaderClient> _recipientChoices(const CollectionSharingInfo& info,
                                              const std::vector<UploaderClient>& contacts,
                                              const ContactFilter& filter) {
    // E-mail address → the accounts that contacts with that address are linked to.
    std::map<QString, std::set<QString>> accountsByEmail;
    // This pass must finish before the grouping starts, as an unlinked contact may come before the
    // linked one that shares its address. The set counts an account once however many contacts are
    // linked to it.
    for (const UploaderClient& c : contacts) {
        const QString email = normalEmail(c.email);
        if (!c.linkedUid.isEmpty() && !email.isEmpty()) accountsByEmail[email].insert(c.linkedUid);
    }

    std::vector<QString> order;
    std::map<QString, std::vector<const UploaderClient*>> groups;
    for (const UploaderClient& c : contacts) {
        const QString email = normalEmail(c.email);
        QString key;
        if (!c.linkedUid.isEmpty()) {
            // The prefixes keep an account id, an address and a contact id with the same text in
            // separate groups.
            key = QStringLiteral("uid:") + c.linkedUid;
        } else if (const auto it = accountsByEmail.find(email); it != accountsByEmail.end() && it->second.size() == 1) {
            key = QStringLiteral("uid:") + *it->second.begin();
        } else if (!email.isEmpty()) {
            key = QStringLiteral("email:") + email;
        } else {
            key = QStringLiteral("contact:") + c.id;
        }
        auto& members = groups[key];
        // The map sorts by key, so the order of first appearance is kept on the side.
        if (members.empty()) order.push_back(key);
        // The pointers refer into contacts, which must not change while the groups are in use.
        members.push_back(&c);
    }

    std::vector<UploaderClient> choices;
    for (const QString& key : order) {
        const auto& members = groups[key];
        bool passes = false, present = false;
        for (const UploaderClient* m : members) {
            // An empty filter accepts everyone; calling it would throw.
            passes = passes || !filter || filter(*m);
            for (const Json& entry : info.recipients) present = present || _matches(entry, *m);
        }
        if (!passes || present) continue;
        const UploaderClient* representative = members.front();
        for (const UploaderClient* m : members) {
            if (!m->linkedUid.isEmpty()) {
                representative = m;
                break;
            }
        }
        choices.push_back(*representative);
    }
    return choices;
}

std::optional<UploaderClient> reminderContact(const Json& entry, const std::vector<UploaderClient>& contacts) {
    const auto clientId = recipientText(entry, "clientId");
    std::optional<UploaderClient> first;
    for (const UploaderClient& c : contacts) {
        if (!_matches(entry, c)) continue;
        // The contact id only decides between contacts that already match by account or e-mail.
        if (clientId && c.id == *clientId) return c;
        if (!first) first = c;
    }
    return first;
}

}  // namespace kavro
