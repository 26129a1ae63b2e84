#pragma once
// The records of the connections package's replies: one account of the
// user's sharing pool, and one collection that such an account shares with
// the user (as the block preservation preview lists them).
#include <QString>
#include <cstdint>
#include <vector>

#include "kavro_common/lenient_json.h"

namespace kavro {

struct SharingConnection {
    QString blockedByOtherName;  // the name the other account blocked this user under
    // "uid:" + account id for a registered account; "client:…" or "email:…"
    // for a contact who has not registered.
    QString id;
    QString displayName = QStringLiteral("Kavro Haven account");
    QString email;
    bool blockedByMe = false;     // this user has blocked the account
    bool blockedByOther = false;  // the account has blocked this user

    // "id" must be a text; names and e-mail a text or absent; "role" a text
    // when present (not kept); each flag true only for the Boolean true.
    // Anything else fails with a type error.
    static SharingConnection fromJson(const Json& json);

    // The name to show in "… has blocked you.": the name the other side
    // blocked under when it is not blank, else the display name.
    QString blockerName() const;
};

struct SharedCollectionRef {
    QString id;
    QString name = QStringLiteral("Collection");
    QString sourceType = QStringLiteral("r2");  // "r2": stored by the backend; else a linked folder
    bool unavailable = false;                   // no longer shared with the user's account
    std::int64_t requiredBytes = 0;             // Personal Space bytes that saving it needs

    static SharedCollectionRef fromJson(const Json& json);
    bool isLinked() const { return sourceType != QLatin1String("r2"); }
};

// The list under `key` of `reply`: missing or null is empty, items that are
// not maps are skipped, and a value that is not a list fails with a type error.
std::vector<SharingConnection> sharingConnectionsFrom(const Json& reply, const char* key = "connections");
std::vector<SharedCollectionRef> sharedCollectionsFrom(const Json& reply, const char* key = "projects");

}  // namespace kavro
