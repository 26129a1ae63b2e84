#pragma once
// The stand-in backend's account data: profiles and storage plans, recipient
// pools, collections with their recipients and stored files, creator
// settings and the Trash. The workspace functions serve it; other modules
// (uploads, downloads, the account profile, the connections) read and change
// it through these functions. Each takes Standin::mutex itself; the mutex is
// recursive, so handlers that already hold it may call them.
//
// The account profile type lives here ("photographer", "videographer",
// "client", empty until chosen) so that the workspace reply and the profile
// functions agree; the profile functions read and write it with
// profileType()/setProfileType().
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace standin {
class Standin;
}

namespace standin::workspace {

using Json = nlohmann::json;

// The free plan's allowance and the Trash's lifetime.
inline constexpr std::int64_t kFreeAllowanceBytes = 250'000'000;
inline constexpr long long kTrashLifetimeMs = 30LL * 24 * 3600 * 1000;

struct Subscription {
    bool active = false;
    std::int64_t storageLimitBytes = 0;
    std::string storageLabel;     // empty: none sent
    std::string provider;         // e.g. "kavro_trial", "kavro_free", "app_store"; empty: none
    long long expiresAtMs = 0;    // 0: does not expire
    long long graceEndsAtMs = 0;  // 0: no grace period
};

struct Account {
    std::string uid;
    std::string email;
    std::string displayName;
    std::string profileType;
    bool nameManagedByAdmin = false;
    Subscription subscription;
    std::int64_t reservedBytes = 0;   // held for pending uploads
    Json watermark = Json::object();  // as stored, with "version"
    Json instagram = Json::object();
    Json linkedCollections = Json::array();  // {"id", "collectionUrl", "creatorName", "createdAt"}
    std::string photoBytes;                  // the custom profile photo
    std::string photoContentType;
    std::string logoBytes;                   // the watermark logo (PNG)
    int photoVersion = 0;
    int logoVersion = 0;
    std::int64_t sharingLimitOverride = 0;  // tests: recipients per collection; 0 follows the plan
    // Changes whenever what is shared with this account changes, so that its
    // desktop reloads what it shows.
    std::int64_t sharingRevision = 1;
};

// One contact of a professional's recipient pool.
struct Client {
    std::string id;
    std::string ownerUid;
    std::string displayName;
    std::string email;      // lower case
    std::string linkedUid;  // the recipient's own account, once registered
    bool blockedByMe = false;
    bool blockedByOther = false;
    long long createdAtMs = 0;
};

// One recipient of a collection.
struct Recipient {
    std::string key;  // what a removal names
    std::string clientId;
    std::string uid;  // empty while the invitation is pending
    std::string email;
    std::string displayName;
    std::string invitationCode;
    long long sharedAtMs = 0;
    bool active() const { return !uid.empty(); }
};

struct Project {
    std::string id;
    std::string ownerUid;
    std::string name;
    std::string clientId;
    std::string location;
    std::optional<std::string> shootDate;
    std::vector<std::string> models;
    std::string makeupArtist;
    std::string spaceType = "creator";  // "creator" or "personal"
    bool privateCollection = false;     // a recipient's own collection in Personal Space
    std::string sourceProjectId;        // a Personal Space copy's original
    std::string sourceCreatorName;
    bool rawSharingEnabled = false;
    bool enforceLogoWatermark = false;
    long long createdAtMs = 0;
    std::vector<Recipient> recipients;
};

// One stored file of a collection. `extra` carries fields other modules
// keep with it (digests, preview links).
struct StoredFile {
    std::string id;
    std::string projectId;
    std::string ownerUid;
    std::string name;
    std::string category;  // wire name, e.g. "raw_photos"
    std::string contentType;
    std::string objectKey;  // object-store key of the bytes
    std::string parentFileId;  // previews and conversions: the original's id
    std::int64_t size = 0;
    long long createdAtMs = 0;
    Json extra = Json::object();
};

struct TrashItem {
    std::string id;
    std::string projectId;
    std::string ownerUid;
    std::string rootName;
    std::int64_t totalBytes = 0;
    long long expiresAtMs = 0;
    std::vector<StoredFile> files;  // the moved file first
};

void attach(Standin& service);  // by the workspace module at registration
long long nowMs();
std::string lower(std::string text);
std::string newId(const char* prefix);

// ---- Accounts ---------------------------------------------------------------
// A copy of the account; none when the user was never seen.
std::optional<Account> findAccount(const std::string& uid);
// Runs `change` on the account, creating it (with the identity record's
// e-mail and name) first when needed.
void updateAccount(const std::string& uid, const std::function<void(Account&)>& change);
// A new sharing revision for `uid` (an account that has one).
void bumpSharingRevision(const std::string& uid);
std::string profileType(const std::string& uid);
void setProfileType(const std::string& uid, const std::string& type);
// The account's profile photo as every reply of the service reports it (the
// save's reply and the desktop session alike): the custom photo while there
// is one, else the sign-in photo of the identity record (empty for none).
struct ProfilePhoto {
    std::string url;
    bool custom = false;
    int version = 0;
};
ProfilePhoto profilePhoto(const std::string& uid);
// The address under which the stand-in serves an account's custom photo or
// watermark logo ("photo" or "logo"), on the storage host like every media
// address the service hands out.
std::string accountMediaUrl(const char* kind, const std::string& uid, int version);
// The account that uses this e-mail (compared in lower case), if any.
std::optional<std::string> uidForEmail(const std::string& email);
bool canUseStorage(const Subscription& subscription, long long now = nowMs());
// Recipients per collection by plan: free or trial 1, up to 15 GB 3, up to
// 100 GB 5, larger 10.
std::int64_t sharingLimit(const std::string& uid);
// Stored files plus Trash (Trash still counts), and pending reservations.
std::int64_t storedBytes(const std::string& uid);
void addReservedBytes(const std::string& uid, std::int64_t delta);

// ---- Collections --------------------------------------------------------------
std::optional<Project> findProject(const std::string& projectId);
std::vector<Project> allProjects();  // oldest first
void putProject(const Project& project);
bool ownsProject(const std::string& uid, const std::string& projectId);
// The owner, or a recipient with access.
bool canReadProject(const std::string& uid, const std::string& projectId);
// Whether `uid`, who can read `project`, may have this file of it. The owner
// has every file. While the collection's RAW sharing is off its recipients
// get no RAW photo or video (an empty category counts as a RAW photo, as the
// manifest's readers take it) and none of their previews or conversions.
bool mayAccessFile(const std::string& uid, const Project& project, const StoredFile& file);
// The stored files of `project` that `uid` may have, oldest first.
std::vector<StoredFile> accessibleFilesOf(const std::string& uid, const Project& project);
// May store files in it: the owner of a creator collection or of a private one.
bool canUploadTo(const std::string& uid, const std::string& projectId);

// ---- Clients ------------------------------------------------------------------
std::vector<Client> clientsOf(const std::string& ownerUid);
std::vector<Client> allClients();
std::optional<Client> findClient(const std::string& clientId);
void putClient(const Client& client);

// ---- Stored files ---------------------------------------------------------------
// Assigns an id when empty; returns it.
std::string addFile(StoredFile file);
std::vector<StoredFile> filesOf(const std::string& projectId);
std::optional<StoredFile> findFile(const std::string& fileId);
bool removeFile(const std::string& fileId);
void removeProject(const std::string& projectId);  // with its files and Trash

// ---- Trash ------------------------------------------------------------------------
// Drops expired items (their bytes are released); returns the live items of a collection.
std::vector<TrashItem> trashOf(const std::string& projectId);
std::optional<TrashItem> findTrashItem(const std::string& trashId);
void putTrashItem(const TrashItem& item);
bool removeTrashItem(const std::string& trashId);

}  // namespace standin::workspace
