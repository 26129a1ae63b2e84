/*
 * Reads connections and shared collections out of backend replies. The two list functions hand
 * each map under the key to the matching fromJson, which reads its fields through a LenientRecord
 * and the helpers here. An exception from one record leaves the loop, so a caller gets the
 * complete list or none of it.
 */
#include "kavro_connections/sharing_records.h"

namespace kavro {

namespace {

QString requiredId(const LenientRecord& record) {
    const Json& id = record.raw("id");
    if (!id.is_string()) throw TypeError("The field id is not a text.");
    return QString::fromStdString(id.get<std::string>());
}

QString textOr(const LenientRecord& record, const char* key, const QString& fallback) {
    if (!record.has(key)) return fallback;
    return QString::fromStdString(record.text(key));
}

// The text "true" and the number 1 both read as false, without an error.
bool isTrue(const LenientRecord& record, const char* key) {
    const Json& value = record.raw(key);
    return value.is_boolean() && value.get<bool>();
}

}  // namespace

SharingConnection SharingConnection::fromJson(const Json& json) {
    const LenientRecord record(json);
    SharingConnection c;
    c.id = requiredId(record);
    // The member's own initial value is passed as the fallback, so the default is written in one
    // place.
    c.displayName = textOr(record, "displayName", c.displayName);
    c.email = textOr(record, "email", {});
    c.blockedByOtherName = textOr(record, "blockedByOtherName", {});
    // The result is dropped on purpose; without this call a record with "role": false would be
    // accepted.
    record.text("role");  // checked for its type only
    c.blockedByMe = isTrue(record, "blockedByMe");
    c.blockedByOther = isTrue(record, "blockedByOther");
    return c;
}

QString SharingConnection::blockerName() const {
    // Trimming only decides whether the name is blank; the name itself is returned with its
    // spaces.
    return blockedByOtherName.trimmed().isEmpty() ? displayName : blockedByOtherName;
}

SharedCollectionRef SharedCollectionRef::fromJson(const Json& json) {
    const LenientRecord record(json);
    SharedCollectionRef r;
    r.id = requiredId(record);
    r.name = textOr(record, "name", r.name);
    r.sourceType = textOr(record, "sourceType", r.sourceType);
    r.unavailable = isTrue(record, "unavailable");
    r.requiredBytes = record.integer("requiredBytes", 0);
    return r;
}

std::vector<SharingConnection> sharingConnectionsFrom(const Json& reply, const char* key) {
    std::vector<SharingConnection> out;
    for (const LenientRecord& item : LenientRecord(reply).records(key)) out.push_back(SharingConnection::fromJson(item.json()));
    return out;
}

std::vector<SharedCollectionRef> sharedCollectionsFrom(const Json& reply, const char* key) {
    std::vector<SharedCollectionRef> out;
    for (const LenientRecord& item : LenientRecord(reply).records(key)) out.push_back(SharedCollectionRef::fromJson(item.json()));
    return out;
}

}  // namespace kavro
