/*
 * Keeps accounts, clients, projects, files and Trash items in in-memory maps behind one
 * process-wide state, and answers ownership, sharing and quota questions from them. Lookups take
 * the lock and return copies, so a caller edits a copy and puts it back, while accounts are edited
 * in place through updateAccount. Records refer to bytes in the object store by objectKey, and
 * only some removals delete those bytes too. Expired Trash is cleared lazily, when Trash or
 * storage use is read. Call attach before other threads use these functions, because it changes
 * which mutex guards the maps.
 */
#include "standin/workspace_state.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

#include "standin/identity.h"
#include "standin/names.h"
#include "standin/object_store.h"
#include "standin/standin.h"

namespace standin::workspace {
namespace {

struct State {
    Standin* service = nullptr;
    std::recursive_mutex fallbackMutex;  // before attach (unit use)
    std::map<std::string, Account> accounts;
    std::map<std::string, Client> clients;
    std::map<std::string, Project> projects;
    std::map<std::string, StoredFile> files;
    std::map<std::string, TrashItem> trash;
};

State& state() {
    // A function-local static is built on first use, and C++ makes that first construction
    // thread-safe.
    static State s;
    return s;
}

// Chooses the mutex on each call. A guard taken before attach holds fallbackMutex and does not
// exclude one taken afterwards on the service's mutex. The mutex is recursive because locked
// functions here call others that lock again.
std::unique_lock<std::recursive_mutex> lock() {
    auto& s = state();
    return std::unique_lock(s.service ? s.service->mutex : s.fallbackMutex);
}

// The caller must hold the lock. A missing account is created and seeded once from the identity
// record; if there is no such user, it still exists with only its uid filled in. The returned
// reference survives later inserts because std::map does not move its nodes.
Account& accountLocked(const std::string& uid) {
    auto it = state().accounts.find(uid);
    if (it != state().accounts.end()) return it->second;
    Account a;
    a.uid = uid;
    if (auto user = identity::findUser(uid)) {
        a.email = user->email;
        a.displayName = user->displayName;
    }
    return state().accounts.emplace(uid, std::move(a)).first->second;
}

// Removes a Trash item whose time is up, with its stored bytes.
void purgeExpiredLocked(long long now) {
    // Expiry is inclusive: an item with expiresAtMs 5000 goes when now is 5000. The caller holds
    // the lock across the whole sweep.
    for (auto it = state().trash.begin(); it != state().trash.end();) {
        if (it->second.expiresAtMs <= now) {
            for (const auto& f : it->second.files)
                if (!f.objectKey.empty()) objectstore::remove(f.objectKey);
            it = state().trash.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

std::string lower(std::string s) {
    // The unsigned char parameter matters: passing a negative char value to std::tolower is
    // undefined behaviour.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Only the pointer is kept, so the service must outlive every later call that locks.
void attach(Standin& service) { state().service = &service; }

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string newId(const char* prefix) {
    unsigned char raw[10];
    RAND_bytes(raw, sizeof raw);
    static const char* digits = "0123456789abcdef";
    std::string out(prefix);
    // Each byte gives two hex digits, high half first, so 0xA7 becomes "a7" and ten bytes add 20
    // characters after the prefix.
    for (unsigned char b : raw) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::optional<Account> findAccount(const std::string& uid) {
    auto guard = lock();
    auto it = state().accounts.find(uid);
    if (it == state().accounts.end()) return std::nullopt;
    return it->second;
}

// Creates the account if it is missing, then runs the callback under the lock. The callback may
// call back into these functions, but must not keep the reference for use after it returns.
void updateAccount(const std::string& uid, const std::function<void(Account&)>& change) {
    auto guard = lock();
    change(accountLocked(uid));
}

void bumpSharingRevision(const std::string& uid) {
    // Checking first keeps updateAccount from creating an account for an unknown uid.
    if (uid.empty() || !findAccount(uid)) return;
    updateAccount(uid, [](Account& account) { ++account.sharingRevision; });
}

std::string profileType(const std::string& uid) {
    auto guard = lock();
    auto it = state().accounts.find(uid);
    return it == state().accounts.end() ? std::string() : it->second.profileType;
}

void setProfileType(const std::string& uid, const std::string& type) {
    updateAccount(uid, [&type](Account& a) { a.profileType = type; });
}

// Matches without regard to case and sees only accounts already created here. If two share an
// address, the one whose uid sorts first wins.
std::optional<std::string> uidForEmail(const std::string& email) {
    auto guard = lock();
    if (email.empty()) return std::nullopt;
    const auto wanted = lower(email);
    for (const auto& [uid, a] : state().accounts)
        if (!a.email.empty() && lower(a.email) == wanted) return uid;
    return std::nullopt;
}

// An expiry of 0 means no end date. Otherwise the subscription stops counting at the exact
// millisecond it expires.
bool canUseStorage(const Subscription& s, long long now) {
    return s.active && (s.expiresAtMs == 0 || s.expiresAtMs > now);
}

// The order of checks decides: a positive override wins even without a usable subscription, and
// trial or free-sized plans get 1 before the size tiers are tried. For plans that reach the tiers,
// 15,000,000,000 bytes gives 3 and one byte more gives 5.
std::int64_t sharingLimit(const std::string& uid) {
    const auto account = findAccount(uid);
    if (account && account->sharingLimitOverride > 0) return account->sharingLimitOverride;
    if (!account || !canUseStorage(account->subscription)) return 1;
    const auto& s = account->subscription;
    if (s.provider == "kavro_trial" || s.storageLimitBytes <= kFreeAllowanceBytes) return 1;
    if (s.storageLimitBytes <= 15'000'000'000) return 3;
    if (s.storageLimitBytes <= 100'000'000'000) return 5;
    return 10;
}

// The version is part of the address, so a new version yields a new URL and a cached older image
// is not reused.
std::string accountMediaUrl(const char* kind, const std::string& uid, int version) {
    // A stand-in build of the app routes the storage host to the HTTPS port.
    return "https://" + objectStoreHost() + "/workspace-media/" + kind + "/" + uid + "?v=" + std::to_string(version);
}

ProfilePhoto profilePhoto(const std::string& uid) {
    ProfilePhoto photo;
    if (const auto account = findAccount(uid)) {
        photo.version = account->photoVersion;
        photo.custom = !account->photoBytes.empty();
        if (photo.custom) photo.url = accountMediaUrl("photo", uid, account->photoVersion);
    }
    // Without uploaded bytes the identity record's picture is used, while version still comes from
    // the account if there is one.
    if (!photo.custom)
        if (const auto user = identity::findUser(uid)) photo.url = user->photoUrl;
    return photo;
}

// Trash counts towards the total until it expires, so purging comes first. Reserved bytes are
// tracked separately and are not included.
std::int64_t storedBytes(const std::string& uid) {
    auto guard = lock();
    purgeExpiredLocked(nowMs());
    std::int64_t total = 0;
    for (const auto& [id, f] : state().files)
        if (f.ownerUid == uid) total += f.size;
    for (const auto& [id, t] : state().trash)
        if (t.ownerUid == uid) total += t.totalBytes;
    return total;
}

void addReservedBytes(const std::string& uid, std::int64_t delta) {
    // A negative delta releases a reservation, and the result stops at zero: 100 reserved with a
    // delta of -150 leaves 0.
    updateAccount(uid, [delta](Account& a) { a.reservedBytes = std::max<std::int64_t>(0, a.reservedBytes + delta); });
}

std::optional<Project> findProject(const std::string& projectId) {
    auto guard = lock();
    auto it = state().projects.find(projectId);
    if (it == state().projects.end()) return std::nullopt;
    return it->second;
}

std::vector<Project> allProjects() {
    auto guard = lock();
    std::vector<Project> out;
    for (const auto& [id, p] : state().projects) out.push_back(p);
    std::sort(out.begin(), out.end(), [](const Project& a, const Project& b) {
        // The id breaks ties, since std::sort is not stable and two projects can share a
        // millisecond.
        return a.createdAtMs != b.createdAtMs ? a.createdAtMs < b.createdAtMs : a.id < b.id;
    });
    return out;
}

// Deletes stored bytes before each record, because the record holds the only key used to find them
// here. Live files, Trash and the project go under one lock, so other callers never see a
// half-removed project.
void removeProject(const std::string& projectId) {
    auto guard = lock();
    for (auto it = state().files.begin(); it != state().files.end();) {
        if (it->second.projectId == projectId) {
            if (!it->second.objectKey.empty()) objectstore::remove(it->second.objectKey);
            it = state().files.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = state().trash.begin(); it != state().trash.end();) {
        if (it->second.projectId == projectId) {
            for (const auto& f : it->second.files)
                if (!f.objectKey.empty()) objectstore::remove(f.objectKey);
            it = state().trash.erase(it);
        } else {
            ++it;
        }
    }
    state().projects.erase(projectId);
}

// Replaces the whole record. A change made by someone else between findProject and this call is
// overwritten.
void putProject(const Project& project) {
    auto guard = lock();
    state().projects[project.id] = project;
}

bool ownsProject(const std::string& uid, const std::string& projectId) {
    const auto p = findProject(projectId);
    // The empty check stops a blank uid from matching a project that has no owner set.
    return p && !uid.empty() && p->ownerUid == uid;
}

bool canReadProject(const std::string& uid, const std::string& projectId) {
    const auto p = findProject(projectId);
    if (!p || uid.empty()) return false;
    if (p->ownerUid == uid) return true;
    for (const auto& r : p->recipients) {
        if (r.uid != uid) continue;
        // A block in either direction ends access.
        const auto client = findClient(r.clientId);
        // The first recipient entry for this uid decides. A missing client record counts as not
        // blocked.
        return !client || (!client->blockedByMe && !client->blockedByOther);
    }
    return false;
}

// Decides only about raw material, not whether uid may read the project at all; with raw sharing
// on it returns true for any uid. Pair it with canReadProject.
bool mayAccessFile(const std::string& uid, const Project& project, const StoredFile& file) {
    if (project.ownerUid == uid || project.rawSharingEnabled) return true;
    std::string category = file.category;
    // A derived file is judged by its parent's category, so one made from a raw_photos file is
    // withheld whatever its own category says. If the parent is gone, its own category applies,
    // and an empty category is treated as raw.
    if (!file.parentFileId.empty())
        if (const auto original = findFile(file.parentFileId)) category = original->category;
    return !(category.empty() || category == "raw_photos" || category == "raw_videos");
}

std::vector<StoredFile> accessibleFilesOf(const std::string& uid, const Project& project) {
    std::vector<StoredFile> files = filesOf(project.id);
    std::erase_if(files, [&](const StoredFile& f) { return !mayAccessFile(uid, project, f); });
    return files;
}

// Recipients cannot upload, even to projects they can read.
bool canUploadTo(const std::string& uid, const std::string& projectId) {
    const auto p = findProject(projectId);
    if (!p || uid.empty() || p->ownerUid != uid) return false;
    return p->spaceType == "creator" || p->privateCollection;
}

std::vector<Client> clientsOf(const std::string& ownerUid) {
    auto guard = lock();
    std::vector<Client> out;
    for (const auto& [id, c] : state().clients)
        if (c.ownerUid == ownerUid) out.push_back(c);
    std::sort(out.begin(), out.end(), [](const Client& a, const Client& b) {
        return a.createdAtMs != b.createdAtMs ? a.createdAtMs < b.createdAtMs : a.id < b.id;
    });
    return out;
}

// Comes back in id order, unlike clientsOf, which sorts by creation time.
std::vector<Client> allClients() {
    auto guard = lock();
    std::vector<Client> out;
    for (const auto& [id, c] : state().clients) out.push_back(c);
    return out;
}

std::optional<Client> findClient(const std::string& clientId) {
    auto guard = lock();
    auto it = state().clients.find(clientId);
    if (it == state().clients.end()) return std::nullopt;
    return it->second;
}

void putClient(const Client& client) {
    auto guard = lock();
    state().clients[client.id] = client;
}

std::string addFile(StoredFile file) {
    auto guard = lock();
    if (file.id.empty()) file.id = newId("f_");
    if (file.createdAtMs == 0) file.createdAtMs = nowMs();
    // The id is copied out first because the move below may leave file.id empty. An id already in
    // use has its record replaced.
    const std::string id = file.id;
    state().files[id] = std::move(file);
    return id;
}

std::vector<StoredFile> filesOf(const std::string& projectId) {
    auto guard = lock();
    std::vector<StoredFile> out;
    for (const auto& [id, f] : state().files)
        if (f.projectId == projectId) out.push_back(f);
    std::sort(out.begin(), out.end(), [](const StoredFile& a, const StoredFile& b) {
        return a.createdAtMs != b.createdAtMs ? a.createdAtMs < b.createdAtMs : a.id < b.id;
    });
    return out;
}

std::optional<StoredFile> findFile(const std::string& fileId) {
    auto guard = lock();
    auto it = state().files.find(fileId);
    if (it == state().files.end()) return std::nullopt;
    return it->second;
}

// Drops only the record. The stored bytes stay, so a caller that wants them gone must delete them
// by objectKey.
bool removeFile(const std::string& fileId) {
    auto guard = lock();
    return state().files.erase(fileId) > 0;
}

std::vector<TrashItem> trashOf(const std::string& projectId) {
    auto guard = lock();
    purgeExpiredLocked(nowMs());
    std::vector<TrashItem> out;
    for (const auto& [id, t] : state().trash)
        if (t.projectId == projectId) out.push_back(t);
    std::sort(out.begin(), out.end(), [](const TrashItem& a, const TrashItem& b) {
        // Latest expiry comes first, so an item expiring at 9000 is listed before one at 4000.
        return a.expiresAtMs != b.expiresAtMs ? a.expiresAtMs > b.expiresAtMs : a.id < b.id;
    });
    return out;
}

std::optional<TrashItem> findTrashItem(const std::string& trashId) {
    auto guard = lock();
    // Purging before the lookup means an expired item is reported as not found.
    purgeExpiredLocked(nowMs());
    auto it = state().trash.find(trashId);
    if (it == state().trash.end()) return std::nullopt;
    return it->second;
}

// An item whose expiry has already passed is accepted, but the next purge removes it and its
// stored bytes.
void putTrashItem(const TrashItem& item) {
    auto guard = lock();
    state().trash[item.id] = item;
}

// Leaves the stored bytes alone, unlike expiry. It does not purge first, so it can still return
// true for an expired item.
bool removeTrashItem(const std::string& trashId) {
    auto guard = lock();
    return state().trash.erase(trashId) > 0;
}

}  // namespace standin::workspace
