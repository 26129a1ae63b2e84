// The stand-in backend's workspace functions: the workspace reply and the
// storage entitlement, collections, the recipient pool and sharing, the
// profile name and photo, the creator settings and the Trash, each with the
// checks the real backend makes (a signed-in caller, ownership, limits,
// Trash expiry).
//
// Control interface for tests:
//   POST /__control/workspace/account  {"uid", "profileType", "email", "displayName",
//        "nameManagedByAdmin", "subscription": {"active", "storageLimitBytes", "storageLabel",
//        "provider", "expiresAt", "graceEndsAt"}, "reservedBytes", "linkedCollections"}
//   POST /__control/workspace/file     {"projectId", "name", "category", "size" | "text",
//        "parentFileId"} → {"fileId"}
//   POST /__control/workspace/client   {"clientId", "blockedByMe", "blockedByOther", "linkedUid"}
//   POST /__control/workspace/trash/expire {"trashId"}: its time is up
//   GET  /__control/workspace/project?projectId=  the collection with recipients and files
// Profile photos and watermark logos are served at GET /workspace-media/<kind>/<uid>.
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "standin/identity.h"
#include "standin/names.h"
#include "standin/object_store.h"
#include "standin/standin.h"
#include "standin/workspace_state.h"

namespace {

using standin::FunctionCall;
using standin::FunctionError;
using standin::Json;
using standin::Standin;
namespace ws = standin::workspace;
namespace objectstore = standin::objectstore;

// A new contact is refused once the pool holds this many: the 500th is accepted, the 501st is not.
constexpr std::size_t kMaxPoolSize = 500;
// Compared with std::string::size, so it counts bytes; a name of exactly 120 passes.
constexpr std::size_t kMaxNameLength = 120;
// Applied twice to an upload: to the length of the base64 text before decoding, and then to the
// decoded bytes.
constexpr std::size_t kMaxPhotoBytes = 5 * 1024 * 1024;
constexpr std::size_t kMaxLogoBytes = 2'097'152;

Standin* service = nullptr;
// Only completed shares are kept, since a failed check throws before the reply is stored. A
// request that failed is therefore checked afresh when it is retried under the same id.
std::map<std::string, Json> shareReplies;  // uid + shareRequestId → the first reply

// Leaves by throwing, so code after a failed check does not run; callers rely on this when they
// dereference a lookup straight after the check.
[[noreturn]] void fail(const std::string& message, int http = 400, const std::string& status = "FAILED_PRECONDITION") {
    throw FunctionError{http, message, "", status};
}
[[noreturn]] void invalid(const std::string& message) { fail(message, 400, "INVALID_ARGUMENT"); }
[[noreturn]] void notFound(const std::string& message) { fail(message, 404, "NOT_FOUND"); }

// Each function here calls this first, so a caller without a sign-in gets a 401 before any
// argument is read or state is changed.
std::string caller(const FunctionCall& call) {
    if (!call.uid) fail("The function must be called while authenticated.", 401, "UNAUTHENTICATED");
    return *call.uid;
}

// ---- Request reading ----------------------------------------------------------

const Json& field(const Json& data, const char* key) {
    // A missing key and an explicit null both read as this shared null value, so the readers below
    // treat them alike. Data that is no object has no keys and reads as null too. Otherwise the
    // reference points into data, which must outlive it.
    static const Json null;
    auto it = data.find(key);
    return it == data.end() ? null : *it;
}

// An empty string satisfies a required text; callers that need content check for it themselves.
// With required set to false only a missing or null value is forgiven: a number is still refused.
std::string text(const Json& data, const char* key, bool required = true) {
    const Json& v = field(data, key);
    if (v.is_null() && !required) return {};
    if (!v.is_string()) invalid(std::string("The field ") + key + " must be a text.");
    return v.get<std::string>();
}

// Nothing is converted: 1 or "true" is refused. An optional flag that is missing reads as false.
bool flag(const Json& data, const char* key, bool required = true) {
    const Json& v = field(data, key);
    if (v.is_null() && !required) return false;
    if (!v.is_boolean()) invalid(std::string("The field ") + key + " must be true or false.");
    return v.get<bool>();
}

// Accepts integers as well as fractions, so 1 and 1.0 read the same. The range is the caller's
// concern.
double number(const Json& data, const char* key) {
    const Json& v = field(data, key);
    if (!v.is_number()) invalid(std::string("The field ") + key + " must be a number.");
    return v.get<double>();
}

// Callers send exactly the documented keys; anything else is a client fault.
void onlyKeys(const Json& data, std::initializer_list<const char*> allowed) {
    // This also guards the functions that go on to use contains on the request. The first key
    // outside the list ends the request, before the caller has changed anything.
    if (!data.is_object()) invalid("The request must be an object.");
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (std::none_of(allowed.begin(), allowed.end(), [&](const char* k) { return it.key() == k; }))
            invalid("Unexpected field " + it.key() + ".");
    }
}

// For "  ab " the first kept index is 2 and the last is 3, so two characters are copied. Text of
// nothing but blanks gives an empty string, which the early return handles because no last
// character exists either.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

using ws::lower;

// The name is trimmed before both checks, so blanks alone count as empty and surrounding blanks do
// not use up the limit.
std::string requiredName(const Json& data, const char* key, const std::string& message) {
    const std::string name = trim(text(data, key));
    if (name.empty()) invalid(message);
    if (name.size() > kMaxNameLength) invalid("Keep the name under 120 characters.");
    return name;
}

// A missing field gives an empty string. For the update functions this means that leaving a field
// out clears the stored value.
std::string limitedText(const Json& data, const char* key, std::size_t limit) {
    const std::string value = trim(text(data, key, false));
    if (value.size() > limit) invalid(std::string("The field ") + key + " is too long.");
    return value;
}

// Blank entries are dropped without an error, but they count towards the limit of 20 because the
// array's size is checked first. A missing list gives an empty one.
std::vector<std::string> models(const Json& data) {
    const Json& v = field(data, "models");
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (!v.is_array() || v.size() > 20) invalid("List at most 20 models.");
    for (const auto& m : v) {
        if (!m.is_string()) invalid("Each model must be a text.");
        const auto name = trim(m.get<std::string>());
        if (name.size() > kMaxNameLength) invalid("Keep each model's name under 120 characters.");
        if (!name.empty()) out.push_back(name);
    }
    return out;
}

// Missing, null and blank all mean that there is no date. Otherwise the trimmed text is kept as
// sent: its length is checked, but it is not parsed as a date.
std::optional<std::string> shootDate(const Json& data) {
    const Json& v = field(data, "shootDate");
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) invalid("The shoot date must be a text.");
    const auto value = trim(v.get<std::string>());
    if (value.empty()) return std::nullopt;
    if (value.size() > 40) invalid("The shoot date is too long.");
    return value;
}

bool validEmail(const std::string& email) {
    static const std::regex pattern(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");
    return email.size() <= 254 && std::regex_match(email, pattern);
}

// Each character adds six bits to value, and a byte is taken off the top whenever eight or more
// are waiting. For "TWFu", T and W make 12 bits holding 1238; shifted right by 4 that is 77, "M",
// and 4 bits stay for the next byte. Empty input decodes to an empty string, which the callers'
// image checks then refuse.
std::string base64Decode(const std::string& in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int value = 0, bits = 0;
    std::size_t padding = 0;
    for (char c : in) {
        if (c == '=') {
            ++padding;
            continue;
        }
        // Padding may only stand at the end: once a "=" was seen, a further data character is an
        // error.
        if (padding) invalid("The image is not valid base64.");
        const auto pos = alphabet.find(c);
        if (pos == std::string::npos) invalid("The image is not valid base64.");
        value = (value << 6) | static_cast<int>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xff));
        }
    }
    // The length includes the padding, so "TQ==" is valid and gives one byte, its four spare bits
    // being dropped, while "TQ" is refused. Line breaks are not in the alphabet and fail earlier.
    if ((in.size() % 4) != 0 || padding > 2) invalid("The image is not valid base64.");
    return out;
}

// Text shorter than the prefix compares as different, so no separate length check is needed.
bool startsWith(const std::string& bytes, const std::string& prefix) { return bytes.compare(0, prefix.size(), prefix) == 0; }
// These checks look at the leading bytes only, not at whether the image decodes. The explicit
// lengths fix how much of each literal is compared.
bool isPng(const std::string& b) { return startsWith(b, std::string("\x89PNG\r\n\x1a\n", 8)); }
bool isJpeg(const std::string& b) { return startsWith(b, std::string("\xff\xd8\xff", 3)); }
// Bytes 4 to 7 hold the RIFF size and are skipped. The length test must come first, because
// compare throws when its start lies beyond the end of the string.
bool isWebp(const std::string& b) { return b.size() >= 12 && startsWith(b, "RIFF") && b.compare(8, 4, "WEBP") == 0; }

// ---- Access checks ---------------------------------------------------------------

bool isProfessional(const std::string& uid) {
    const auto type = ws::profileType(uid);
    return type == "photographer" || type == "videographer";
}

// Tells the caller outright that the account type is the obstacle, with a 403, unlike the
// ownership checks below.
void requireProfessional(const std::string& uid) {
    if (!isProfessional(uid)) fail("Only professional accounts can do this.", 403, "PERMISSION_DENIED");
}

// The caller's own collection; someone else's reads as absent.
ws::Project ownedProject(const std::string& uid, const std::string& projectId) {
    // A foreign collection and an unknown id give the same 404, so the reply does not reveal that
    // the id exists. The result is a copy: a function that changes it must hand it to putProject.
    auto project = ws::findProject(projectId);
    if (!project || project->ownerUid != uid) notFound("Collection not found.");
    return *project;
}

// The same rule as for collections: someone else's contact reads as absent, and changes to the
// returned copy count only after putClient.
ws::Client ownedClient(const std::string& uid, const std::string& clientId) {
    auto client = ws::findClient(clientId);
    if (!client || client->ownerUid != uid) notFound("Recipient not found.");
    return *client;
}

// ---- Reply records ----------------------------------------------------------------

Json subscriptionJson(const ws::Subscription& s) {
    Json j = {{"active", s.active}, {"storageLimitBytes", s.storageLimitBytes}};
    if (!s.storageLabel.empty()) j["storageLabel"] = s.storageLabel;
    if (!s.provider.empty()) j["provider"] = s.provider;
    // A stored time of 0 stands for no date and is sent as null, so that a client does not read it
    // as a moment in 1970. The label and provider are left out altogether when empty.
    j["expiresAt"] = s.expiresAtMs ? Json(s.expiresAtMs) : Json(nullptr);
    j["graceEndsAt"] = s.graceEndsAtMs ? Json(s.graceEndsAtMs) : Json(nullptr);
    return j;
}

Json clientJson(const ws::Client& c) {
    return {{"id", c.id},
            {"displayName", c.displayName},
            {"email", c.email},
            {"linkedUid", c.linkedUid},
            {"blockedByMe", c.blockedByMe},
            {"blockedByOther", c.blockedByOther}};
}

// An owner without an account gives an empty name and not an error, so one such record cannot fail
// a whole workspace reply.
std::string ownerName(const std::string& uid) {
    const auto account = ws::findAccount(uid);
    return account ? account->displayName : std::string();
}

// As `viewer` sees it: sizes and counts take only the files they may have.
Json projectJson(const ws::Project& p, const std::string& viewer) {
    // Sizes take in previews but counts do not: a RAW photo of 100 bytes with a preview of 10
    // gives totalBytes 110 and rawPhotoCount 1. The three counts are worked out afresh for each
    // reply, so they follow trashing and restoring without any bookkeeping.
    std::int64_t total = 0, rawPhotos = 0, rawVideos = 0, signature = 0;
    for (const auto& f : ws::accessibleFilesOf(viewer, p)) {
        total += f.size;
        if (!f.parentFileId.empty()) continue;  // previews follow their original
        if (f.category == "raw_photos") ++rawPhotos;
        else if (f.category == "raw_videos") ++rawVideos;
        else if (f.category.rfind("signature_", 0) == 0) ++signature;
    }
    std::string clientName;
    // A collection without a contact, or whose contact is not found, keeps an empty clientName.
    if (const auto client = ws::findClient(p.clientId)) clientName = client->displayName;
    Json models = Json::array();
    for (const auto& m : p.models) models.push_back(m);
    Json j = {{"id", p.id},
              {"name", p.name},
              {"clientId", p.clientId},
              {"clientName", clientName},
              {"totalBytes", total},
              {"createdAt", p.createdAtMs},
              {"spaceType", p.spaceType},
              {"privateCollection", p.privateCollection},
              {"location", p.location},
              {"shootDate", p.shootDate ? Json(*p.shootDate) : Json(nullptr)},
              {"models", models},
              {"makeupArtist", p.makeupArtist},
              {"rawPhotoCount", rawPhotos},
              {"rawVideoCount", rawVideos},
              {"signatureEditCount", signature},
              {"sharedRecipientCount", static_cast<std::int64_t>(p.recipients.size())},
              {"rawSharingEnabled", p.rawSharingEnabled}};
    // The owner's name goes out under a different key for each kind of collection. In a personal
    // one it is the person who keeps it, while sourceCreatorName, set only on saved copies, names
    // whose collection it came from.
    if (p.spaceType == "personal") {
        if (!p.sourceCreatorName.empty()) j["sourceCreatorName"] = p.sourceCreatorName;
        j["creatorName"] = ownerName(p.ownerUid);
    } else {
        j["photographerName"] = ownerName(p.ownerUid);
    }
    return j;
}

// Contacts and invitations made before the recipient registered are linked
// to the account that uses their e-mail once it shows up.
void linkByEmail(const std::string& uid) {
    const auto account = ws::findAccount(uid);
    if (!account || account->email.empty()) return;
    // Addresses are compared in lower case; createCreatorClient stores contacts that way, and
    // recipients take their address from the contact.
    const std::string email = lower(account->email);
    for (auto client : ws::allClients()) {
        // Links that already exist are left alone, and nobody is linked to a contact of their own,
        // so that a person cannot become the recipient of their own collections.
        if (client.linkedUid.empty() && client.email == email && client.ownerUid != uid) {
            client.linkedUid = uid;
            ws::putClient(client);
        }
    }
    for (auto project : ws::allProjects()) {
        // The loop works on a copy of the collection, which is written back once, and only if at
        // least one recipient was linked.
        bool changed = false;
        for (auto& r : project.recipients) {
            if (r.uid.empty() && r.email == email && project.ownerUid != uid) {
                r.uid = uid;
                changed = true;
            }
        }
        if (changed) ws::putProject(project);
    }
}

// Gives eight characters, each drawn from 32.
std::string randomCode() {
    // No look-alike characters: the code is typed on a phone.
    static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char raw[8];
    RAND_bytes(raw, sizeof raw);
    std::string code;
    // The alphabet has 24 letters and 8 digits, and 256 is a multiple of 32, so the remainder
    // favours no character: each is hit by exactly 8 of the 256 byte values. An alphabet of
    // another length needs a new divisor here, and an even spread would no longer be a given.
    for (unsigned char b : raw) code.push_back(alphabet[b % 32]);
    return code;
}

// For example "abcd-1234_XY" is valid. A slash is not allowed and the length is fixed, so the part
// after the uid in a shareReplies key can be told apart.
bool validShareRequestId(const std::string& id) {
    return id.size() == 12 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '-' || c == '_';
           });
}

// The logo's address is added to the reply only and is not part of the stored settings. It carries
// the logo's version and is absent while there is no logo.
Json watermarkJson(const ws::Account& a) {
    Json w = a.watermark.is_object() ? a.watermark : Json::object();
    if (!a.logoBytes.empty()) w["logoUrl"] = ws::accountMediaUrl("logo", a.uid, a.logoVersion);
    return w;
}

// Removes the stored bytes but not the file records, which are the caller's to drop. Sizes are
// summed for files without an object key as well, so the total matches what the records counted.
std::int64_t deleteObjects(const std::vector<ws::StoredFile>& files) {
    std::int64_t released = 0;
    for (const auto& f : files) {
        released += f.size;
        if (!f.objectKey.empty()) objectstore::remove(f.objectKey);
    }
    return released;
}

// Used to match a RAW original with its finished versions, so case and extension are ignored:
// "IMG_0141.CR2" and "img_0141.jpg" both give "img_0141". Only the last extension goes: "a.b.jpg"
// gives "a.b".
std::string stem(const std::string& name) {
    const auto dot = name.rfind('.');
    return lower(dot == std::string::npos ? name : name.substr(0, dot));
}

// ---- Functions ------------------------------------------------------------------

Json getDesktopWorkspace(const FunctionCall& call) {
    const std::string uid = caller(call);
    // The lookup two lines down is dereferenced without a check and relies on this update, empty
    // as it is, to have an account in place for a first-time caller.
    ws::updateAccount(uid, [](ws::Account&) {});
    // Runs before the lists are built, so contacts and invitations that match the caller's address
    // already carry the uid in this very reply.
    linkByEmail(uid);
    const ws::Account account = *ws::findAccount(uid);

    Json clients = Json::array();
    for (const auto& c : ws::clientsOf(uid)) clients.push_back(clientJson(c));
    Json projects = Json::array(), shared = Json::array(), personal = Json::array();
    for (const auto& p : ws::allProjects()) {
        // Each collection lands in one list at most: the caller's own by its space type, others
        // under sharedProjects if the caller may read them, and the rest nowhere. Ownership is
        // tested first, so an owner does not see a collection as shared.
        if (p.ownerUid == uid) {
            (p.spaceType == "personal" ? personal : projects).push_back(projectJson(p, uid));
        } else if (ws::canReadProject(uid, p.id)) {
            shared.push_back(projectJson(p, uid));
        }
    }
    Json reply = {
        {"subscription", subscriptionJson(account.subscription)},
        {"usage",
         {{"storedBytes", ws::storedBytes(uid)},
          {"reservedBytes", account.reservedBytes},
          {"storageLimitBytes", account.subscription.storageLimitBytes}}},
        {"clients", clients},
        {"projects", projects},
        {"sharedProjects", shared},
        {"personalProjects", personal},
        {"sharingLimit", ws::sharingLimit(uid)},
        {"watermark", watermarkJson(account)},
        {"instagramPublishing", account.instagram},
        {"linkedCollections", account.linkedCollections},
    };
    // The key is left out, not sent empty, while the account has no profile type yet.
    if (!account.profileType.empty()) reply["profileType"] = account.profileType;
    return reply;
}

// The subscription part of the workspace reply alone, built by the same subscriptionJson, so the
// two cannot differ in form. The empty update serves the same purpose as in getDesktopWorkspace.
Json getCreatorEntitlement(const FunctionCall& call) {
    const std::string uid = caller(call);
    ws::updateAccount(uid, [](ws::Account&) {});
    return subscriptionJson(ws::findAccount(uid)->subscription);
}

// Creates either a Personal Space collection or a client collection, with separate rules: the
// first needs usable storage but no professional account, the second the reverse. The collection
// is saved only after all checks, so a refused request leaves nothing behind.
Json createCreatorProject(const FunctionCall& call) {
    const std::string uid = caller(call);
    ws::Project p;
    p.id = ws::newId("p_");
    p.ownerUid = uid;
    p.createdAtMs = ws::nowMs();
    // The flag decides which keys are allowed, so it is read before onlyKeys. A request that is no
    // object reads as false here and is refused in the other branch.
    if (flag(call.data, "privateCollection", false)) {
        onlyKeys(call.data, {"name", "privateCollection"});
        p.name = requiredName(call.data, "name", "Enter a collection name.");
        const auto account = ws::findAccount(uid);
        if (!account || !ws::canUseStorage(account->subscription))
            fail("Personal Space requires a storage purchase.");
        p.spaceType = "personal";
        p.privateCollection = true;
    } else {
        onlyKeys(call.data, {"clientId", "name", "location", "shootDate", "models", "makeupArtist"});
        requireProfessional(uid);
        p.name = requiredName(call.data, "name", "Enter a collection name.");
        p.clientId = text(call.data, "clientId", false);
        // Called for its check only: the contact must exist and belong to the caller. A collection
        // may also be created without one.
        if (!p.clientId.empty()) ownedClient(uid, p.clientId);
        p.location = limitedText(call.data, "location", kMaxNameLength);
        p.shootDate = shootDate(call.data);
        p.models = models(call.data);
        p.makeupArtist = limitedText(call.data, "makeupArtist", kMaxNameLength);
    }
    ws::putProject(p);
    return {{"id", p.id}};
}

// Replaces all the editable details at once. A field that the client leaves out is emptied and not
// kept, so a caller must send the current values along with the changed one. The contact and the
// kind of collection cannot be changed this way, as their keys are refused.
Json updateCreatorProjectDetails(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"projectId", "name", "location", "shootDate", "models", "makeupArtist"});
    ws::Project p = ownedProject(uid, text(call.data, "projectId"));
    p.name = requiredName(call.data, "name", "Enter a collection name.");
    p.location = limitedText(call.data, "location", kMaxNameLength);
    p.shootDate = shootDate(call.data);
    p.models = models(call.data);
    p.makeupArtist = limitedText(call.data, "makeupArtist", kMaxNameLength);
    ws::putProject(p);
    return {{"ok", true}};
}

Json updateCreatorProjectRawSharing(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"projectId", "enabled", "enforceLogoWatermark"});
    ws::Project p = ownedProject(uid, text(call.data, "projectId"));
    if (p.spaceType != "creator") fail("RAW sharing applies to client collections only.");
    // Compared before the new value is assigned; afterwards the two would be equal and no
    // recipient would be told. A change to the watermark rule alone does not count as a change
    // here.
    const bool changed = p.rawSharingEnabled != flag(call.data, "enabled");
    p.rawSharingEnabled = flag(call.data, "enabled");
    p.enforceLogoWatermark = flag(call.data, "enforceLogoWatermark");
    ws::putProject(p);
    // Its recipients gain or lose the originals: their desktops reload.
    if (changed)
        for (const auto& r : p.recipients) ws::bumpSharingRevision(r.uid);
    return {{"rawSharingEnabled", p.rawSharingEnabled}, {"enforceLogoWatermark", p.enforceLogoWatermark}};
}

// Deletes the whole collection without a stay in Trash. Client collections are refused even for
// their owner.
Json deletePersonalSpaceProject(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"projectId"});
    const ws::Project p = ownedProject(uid, text(call.data, "projectId"));
    if (p.spaceType != "personal") fail("Only Personal Space collections can be deleted here.");
    std::int64_t released = 0;
    // The sizes are read before removeProject, as the collection's records are needed for them.
    // Items in its Trash count as released too: 100 bytes of files and 40 in Trash give 140.
    for (const auto& f : ws::filesOf(p.id)) released += f.size;
    for (const auto& t : ws::trashOf(p.id)) released += t.totalBytes;
    ws::removeProject(p.id);
    return {{"releasedBytes", released}};
}

// Saves a shared collection as an independent personal one, with new ids and its own objects.
// Recipients, the contact and the sharing settings are not carried over, so the copy starts out
// unshared.
Json copySharedProjectToPersonalSpace(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"projectId"});
    const std::string projectId = text(call.data, "projectId");
    const auto source = ws::findProject(projectId);
    // The caller's own collection is refused with the same 404 as an unknown or unreadable one.
    if (!source || source->ownerUid == uid || !ws::canReadProject(uid, projectId)) notFound("Collection not found.");
    const auto account = ws::findAccount(uid);
    if (!account || !ws::canUseStorage(account->subscription)) fail("Personal Space requires a storage purchase.");

    // A copy holds only what the recipient may have of the original.
    const auto files = ws::accessibleFilesOf(uid, *source);
    std::int64_t needed = 0;
    for (const auto& f : files) needed += f.size;
    // Space reserved by the account counts as used. With a limit of 100, 60 stored and 10
    // reserved, a copy of 30 just fits and one of 31 is refused. The check comes before the first
    // write, so a refusal leaves no partial copy.
    if (ws::storedBytes(uid) + account->reservedBytes + needed > account->subscription.storageLimitBytes)
        fail("There is not enough storage left to save this collection.", 400, "RESOURCE_EXHAUSTED");

    ws::Project copy;
    copy.id = ws::newId("p_");
    copy.ownerUid = uid;
    copy.name = source->name;
    copy.location = source->location;
    copy.shootDate = source->shootDate;
    copy.models = source->models;
    copy.makeupArtist = source->makeupArtist;
    copy.spaceType = "personal";
    copy.sourceProjectId = source->id;
    copy.sourceCreatorName = ownerName(source->ownerUid);
    copy.createdAtMs = ws::nowMs();
    ws::putProject(copy);

    std::map<std::string, std::string> newIds;
    // All the new ids are made before any file is rewritten, because a preview may come before its
    // original in the list and needs the original's new id.
    for (const auto& f : files) newIds[f.id] = ws::newId("f_");
    for (auto f : files) {
        // Kept because the key is overwritten below, while the bytes still have to be read from
        // the old place.
        const std::string oldKey = f.objectKey;
        f.id = newIds[f.id];
        f.projectId = copy.id;
        f.ownerUid = uid;
        f.createdAtMs = 0;
        // If the original is not among the copied files, the link is cleared; otherwise it would
        // point into the source collection.
        if (!f.parentFileId.empty()) f.parentFileId = newIds.count(f.parentFileId) ? newIds[f.parentFileId] : "";
        // An independent copy: the original's deletion leaves it intact.
        f.objectKey = "objects/" + copy.id + "/" + f.id;
        // The bytes pass through memory in full. Without an object in the store the file's record
        // is still added to the copy.
        if (const auto info = objectstore::find(oldKey)) {
            std::ifstream in(info->path, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            objectstore::putBytes(f.objectKey, bytes.str(), info->contentType);
        }
        ws::addFile(f);
    }
    return {{"projectId", copy.id}, {"projectName", copy.name}};
}

// Adds a contact to the caller's recipient pool. The address is stored trimmed and in lower case,
// which linkByEmail and the recipient matching in assignCreatorProjectClient depend on.
Json createCreatorClient(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"displayName", "email"});
    requireProfessional(uid);
    ws::Client c;
    c.displayName = trim(text(call.data, "displayName"));
    if (c.displayName.empty()) invalid("Enter a name.");
    if (c.displayName.size() > kMaxNameLength) invalid("Keep the name under 120 characters.");
    c.email = lower(trim(text(call.data, "email")));
    if (!validEmail(c.email)) invalid("Enter a valid email address.");
    if (ws::clientsOf(uid).size() >= kMaxPoolSize)
        fail("Your recipient pool is full. Remove a contact first.", 400, "RESOURCE_EXHAUSTED");
    c.id = ws::newId("c_");
    c.ownerUid = uid;
    c.createdAtMs = ws::nowMs();
    // If the address already belongs to an account, the contact is linked at once; otherwise
    // linkByEmail does it when that person opens their workspace. The caller's own address stays
    // unlinked.
    if (const auto linked = ws::uidForEmail(c.email); linked && *linked != uid) c.linkedUid = *linked;
    ws::putClient(c);
    return {{"clientId", c.id}};
}

// Shares a collection with one contact and reports what was sent. A recipient already on the list
// is not added again and takes no further place, but the sharing revision is raised and a reply is
// built all the same.
Json assignCreatorProjectClient(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"projectId", "clientId", "shareRequestId"});
    const std::string requestId = text(call.data, "shareRequestId");
    // Checked before the lookup, so only well-formed ids become keys. The lookup in turn comes
    // before the ownership checks: a retry gets its first answer even if the collection has
    // changed since.
    if (!validShareRequestId(requestId)) invalid("The share request id is not valid.");
    // A retried request answers as the first one did and shares nothing twice.
    if (auto it = shareReplies.find(uid + "/" + requestId); it != shareReplies.end()) return it->second;

    ws::Project p = ownedProject(uid, text(call.data, "projectId"));
    if (p.spaceType != "creator") fail("Only client collections can be shared.");
    ws::Client client = ownedClient(uid, text(call.data, "clientId"));
    // A block by either side is enough, and it also stops a contact who is already a recipient
    // from being shared with again.
    if (client.blockedByMe || client.blockedByOther) fail("This recipient cannot receive collections from you.");
    // The person may have registered after the contact was made. The link is saved now, so the new
    // recipient gets a uid and not an invitation code.
    if (client.linkedUid.empty()) {
        if (const auto linked = ws::uidForEmail(client.email); linked && *linked != uid) {
            client.linkedUid = *linked;
            ws::putClient(client);
        }
    }

    // Matches by account first and by address second, so two contacts that lead to the same person
    // do not fill two places. The uid is compared only when the contact has one; otherwise two
    // people without accounts would match on their empty uids.
    auto existing = std::find_if(p.recipients.begin(), p.recipients.end(), [&](const ws::Recipient& r) {
        return (!client.linkedUid.empty() && r.uid == client.linkedUid) || r.email == client.email;
    });
    if (existing == p.recipients.end()) {
        // Tested before adding: with a limit of 3, the third recipient is accepted and the fourth
        // refused. Sharing again with someone on the list never gets here.
        if (static_cast<std::int64_t>(p.recipients.size()) >= ws::sharingLimit(uid))
            fail("Sharing is full. Remove a recipient or upgrade to add someone.", 400, "RESOURCE_EXHAUSTED");
        ws::Recipient r;
        r.key = ws::newId("r_");
        r.clientId = client.id;
        r.uid = client.linkedUid;
        r.email = client.email;
        r.displayName = client.displayName;
        r.sharedAtMs = ws::nowMs();
        // Only a recipient without an account needs a code. It is stored with the recipient, so
        // sharing again under a new request id repeats the same code.
        if (r.uid.empty()) r.invitationCode = randomCode();
        p.recipients.push_back(r);
        // Adding to the vector may move its elements, which makes the earlier iterator unusable;
        // it is set again to the entry just added.
        existing = std::prev(p.recipients.end());
    }
    const ws::Recipient recipient = *existing;
    ws::putProject(p);
    ws::bumpSharingRevision(recipient.uid);

    const bool linked = !recipient.uid.empty();
    Json reply = {{"clientLinked", linked}, {"uploadInProgress", false}};
    if (!linked) {
        reply["invitation"] = {{"code", recipient.invitationCode},
                               {"url", "https://invite.kavro-haven.test/i/" + recipient.invitationCode}};
    }
    // These figures are derived from the recipient's state, as this function sends nothing itself:
    // a linked recipient counts as one push, and one without an account as none, with the reason
    // given.
    reply["notification"] = {{"pushSent", linked ? 1 : 0},
                             {"emailQueued", !recipient.email.empty()},
                             {"pending", false},
                             {"pushUnavailableReason", linked ? "" : "not_registered"}};
    // Saved last, once the share is complete, so that a retry can only ever be answered with a
    // finished result.
    shareReplies[uid + "/" + requestId] = reply;
    return reply;
}

// Changes the display name, the photo or both; whatever is not sent stays as it is. All input is
// checked and decoded before the first update, so a bad photo does not leave a new name behind.
Json saveCreatorProfilePhoto(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"displayName", "remove", "imageBase64"});
    const bool remove = flag(call.data, "remove", false);
    if (remove && call.data.contains("imageBase64")) invalid("Either remove the photo or send a new one.");
    // No value means that the name was not sent and stays. This differs from an empty name, which
    // is refused.
    std::optional<std::string> name;
    if (call.data.contains("displayName")) {
        name = trim(text(call.data, "displayName"));
        if (name->empty()) invalid("Enter a name.");
        if (name->size() > 80) invalid("Keep the name under 80 characters.");
    }
    std::optional<std::string> photo;
    if (call.data.contains("imageBase64")) {
        const std::string encoded = text(call.data, "imageBase64");
        // The bound is the exact base64 length of the largest photo: 5,242,880 / 3 is 1,747,626,
        // times 4 is 6,990,504, plus 4 for the last partial group makes 6,990,508. Longer text is
        // refused without decoding it. The decoded size is checked again, as one last group can
        // hold one to three bytes.
        if (encoded.size() > kMaxPhotoBytes / 3 * 4 + 4) invalid("The photo is too large.");
        photo = base64Decode(encoded);
        if (photo->size() > kMaxPhotoBytes) invalid("The photo is too large.");
        if (!isJpeg(*photo) && !isPng(*photo) && !isWebp(*photo)) invalid("Choose a JPEG, PNG or WebP photo.");
    }
    const auto before = ws::findAccount(uid);
    // Applies only when a name was sent, so such an account can still change its photo.
    if (name && before && before->nameManagedByAdmin)
        fail("Your name is managed by an administrator.", 403, "PERMISSION_DENIED");

    ws::updateAccount(uid, [&](ws::Account& a) {
        if (name) a.displayName = *name;
        if (remove) {
            a.photoBytes.clear();
            // The version rises on removal as well as on a new photo, so each change of the stored
            // photo has its own number.
            ++a.photoVersion;
        } else if (photo) {
            a.photoBytes = *photo;
            // The type follows from the leading bytes and not from anything the client claims.
            // WebP is what remains, since the check above let only the three formats through.
            a.photoContentType = isJpeg(*photo) ? "image/jpeg" : isPng(*photo) ? "image/png" : "image/webp";
            ++a.photoVersion;
        }
    });
    const ws::Account a = *ws::findAccount(uid);
    if (name) {
        // The sign-in record keeps its own copy of the name and is brought into line here. A
        // caller without such a record changes only the workspace account.
        if (auto user = standin::identity::findUser(uid)) {
            user->displayName = *name;
            standin::identity::putUser(*user);
        }
    }
    // Removing the custom photo restores the sign-in photo.
    const ws::ProfilePhoto shown = ws::profilePhoto(uid);
    return {{"displayName", a.displayName},
            {"editableDisplayName", a.displayName},
            {"nameManagedByAdmin", a.nameManagedByAdmin},
            {"hasCustomPhoto", shown.custom},
            {"photoUrl", shown.url},
            {"photoVersion", shown.version}};
}

// Replaces all the caption settings together: a text that is left out is stored empty, while
// watermarkEnabled must be sent.
Json saveCreatorInstagramSettings(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"caption", "hashtags", "mentions", "credits", "watermarkEnabled"});
    requireProfessional(uid);
    Json settings = {{"caption", limitedText(call.data, "caption", 2200)},
                     {"hashtags", limitedText(call.data, "hashtags", 1000)},
                     {"mentions", limitedText(call.data, "mentions", 1000)},
                     {"credits", limitedText(call.data, "credits", 1000)},
                     {"watermarkEnabled", flag(call.data, "watermarkEnabled")}};
    // The version is worked out inside the update, from the stored one: 3 becomes 4. The lambda
    // writes it into settings by reference, so the reply carries the same number as the account.
    ws::updateAccount(uid, [&settings](ws::Account& a) {
        settings["version"] = a.instagram.value("version", 0) + 1;
        a.instagram = settings;
    });
    return settings;
}

// Saves the watermark settings and, if sent, a new logo. The settings are replaced as a whole, but
// the logo's bytes are kept apart from them and stay unless the request removes or replaces them.
// An unknown kind, a wrong type or a bad logo fails before anything is stored.
Json saveCreatorWatermarkSettings(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"rawEnabled", "signatureEnabled", "kind", "text", "opacity", "scale", "positionX",
                         "positionY", "removeLogo", "logoBase64", "logoContentType"});
    requireProfessional(uid);
    const std::string kind = text(call.data, "kind");
    if (kind != "logo" && kind != "text") invalid("Choose a text or logo watermark.");
    const std::string label = limitedText(call.data, "text", 80);
    // Stored values stay in range whatever the client sends.
    Json settings = {{"rawEnabled", flag(call.data, "rawEnabled")},
                     {"signatureEnabled", flag(call.data, "signatureEnabled")},
                     {"kind", kind},
                     {"text", label},
                     {"opacity", std::clamp(number(call.data, "opacity"), 0.1, 1.0)},
                     {"scale", std::clamp(number(call.data, "scale"), 0.08, 0.6)},
                     {"positionX", std::clamp(number(call.data, "positionX"), 0.0, 1.0)},
                     {"positionY", std::clamp(number(call.data, "positionY"), 0.0, 1.0)}};
    // Required, unlike the photo's remove flag, so each save says outright whether the logo goes.
    const bool removeLogo = flag(call.data, "removeLogo");
    std::optional<std::string> logo;
    if (call.data.contains("logoBase64")) {
        if (removeLogo) invalid("Either remove the logo or send a new one.");
        if (text(call.data, "logoContentType", false) != "image/png") invalid("The logo must be a PNG image.");
        const std::string encoded = text(call.data, "logoBase64");
        // Computed as for the photo: 2,097,152 / 3 is 699,050, times 4 plus 4 makes 2,796,204
        // characters, exactly what a logo of the full size needs.
        if (encoded.size() > kMaxLogoBytes / 3 * 4 + 4) invalid("The logo is larger than 2 MB.");
        logo = base64Decode(encoded);
        if (logo->size() > kMaxLogoBytes) invalid("The logo is larger than 2 MB.");
        if (!isPng(*logo)) invalid("The logo must be a PNG image.");
    }
    // An empty text is accepted while both switches are off, so that the form can be saved before
    // a text is chosen. The settings already hold checked booleans here, which lets them be used
    // as conditions.
    if (kind == "text" && label.empty() && (settings["rawEnabled"] || settings["signatureEnabled"]))
        invalid("Enter the watermark text.");
    ws::updateAccount(uid, [&](ws::Account& a) {
        settings["version"] = a.watermark.value("version", 0) + 1;
        a.watermark = settings;
        // The version does not change on removal, as watermarkJson leaves out the address while
        // there are no bytes. The next logo raises it.
        if (removeLogo) a.logoBytes.clear();
        if (logo) {
            a.logoBytes = *logo;
            ++a.logoVersion;
        }
    });
    return watermarkJson(*ws::findAccount(uid));
}

Json trashItemJson(const ws::TrashItem& t) {
    return {{"id", t.id}, {"rootName", t.rootName}, {"totalBytes", t.totalBytes}, {"expiresAt", t.expiresAtMs}};
}

// An unknown item, an expired one and someone else's all give the same 404. The copy that is
// returned stays usable after the item is removed, which restoring and deleting rely on.
ws::TrashItem ownedTrashItem(const std::string& uid, const std::string& trashId) {
    const auto item = ws::findTrashItem(trashId);  // expired items are gone
    if (!item || item->ownerUid != uid) notFound("This item is no longer in Trash.");
    return *item;
}

Json listCreatorTrash(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"projectId"});
    const ws::Project p = ownedProject(uid, text(call.data, "projectId"));
    Json items = Json::array();
    for (const auto& t : ws::trashOf(p.id)) items.push_back(trashItemJson(t));
    return {{"items", items}};
}

// Moves a file and what belongs to it into one Trash item, which is later restored or deleted as a
// unit. The item keeps full copies of the file records, and the objects are left in the store by
// this function, so that a restore needs only the records.
Json trashCreatorFile(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"projectId", "fileId", "includeSignatureEdits", "notificationGroupId"});
    const ws::Project p = ownedProject(uid, text(call.data, "projectId"));
    const bool withEdits = flag(call.data, "includeSignatureEdits");
    const std::string groupId = text(call.data, "notificationGroupId", false);
    if (call.data.contains("notificationGroupId") && groupId.empty()) invalid("The notification group id is empty.");
    const auto file = ws::findFile(text(call.data, "fileId"));
    // Previews are refused here, since they go and come back with their original. A file id from
    // another collection reads as absent.
    if (!file || file->projectId != p.id || !file->parentFileId.empty()) notFound("File not found.");

    ws::TrashItem item;
    item.id = ws::newId("t_");
    item.projectId = p.id;
    item.ownerUid = uid;
    item.rootName = file->name;
    item.expiresAtMs = ws::nowMs() + ws::kTrashLifetimeMs;
    std::set<std::string> moving{file->id};
    // Finished versions follow only a RAW original. Trashing a Signature Edit leaves other edits
    // of the same name where they are, whatever the flag says.
    const bool isRaw = file->category == "raw_photos" || file->category == "raw_videos";
    for (const auto& f : ws::filesOf(p.id)) {
        // Previews follow their original; with the edits, the finished
        // versions of the same picture go too.
        if (f.parentFileId == file->id) moving.insert(f.id);
        if (withEdits && isRaw && f.parentFileId.empty() && f.category.rfind("signature_", 0) == 0 &&
            stem(f.name) == stem(file->name))
            moving.insert(f.id);
    }
    // The chosen file always comes first, followed by the others in the collection's order. The
    // second loop skips it, so it is neither stored nor counted twice.
    item.files.push_back(*file);
    for (const auto& f : ws::filesOf(p.id))
        if (f.id != file->id && moving.count(f.id)) item.files.push_back(f);
    // The records are removed only after all of them were copied into the item. Its total is the
    // sum of the sizes: a RAW of 100, its preview of 10 and an edit of 50 give 160.
    for (const auto& f : item.files) {
        item.totalBytes += f.size;
        ws::removeFile(f.id);
    }
    ws::putTrashItem(item);
    return {{"trashId", item.id}, {"rootName", item.rootName}, {"totalBytes", item.totalBytes},
            {"expiresAt", item.expiresAtMs}};
}

// Puts the saved records back with their old ids, so the links from previews to originals hold
// again. The count in the reply includes previews.
Json restoreCreatorTrashItem(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"trashId"});
    const ws::TrashItem item = ownedTrashItem(uid, text(call.data, "trashId"));
    // Owning the item is not enough: its collection must still exist and belong to the caller, or
    // the files would return to a place that cannot be shown.
    if (!ws::ownsProject(uid, item.projectId)) notFound("Collection not found.");
    for (const auto& f : item.files) ws::addFile(f);
    ws::removeTrashItem(item.id);
    return {{"restored", static_cast<std::int64_t>(item.files.size())}};
}

// The counterpart of restoring: the objects go first and the item after them, as the item is what
// names the objects. After this nothing is left to restore.
Json permanentlyDeleteCreatorTrashItem(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"trashId"});
    const ws::TrashItem item = ownedTrashItem(uid, text(call.data, "trashId"));
    const std::int64_t released = deleteObjects(item.files);
    ws::removeTrashItem(item.id);
    return {{"releasedBytes", released}};
}

// Empties the Trash of one collection only; items from the caller's other collections stay. An
// empty Trash releases 0 and is no error.
Json emptyCreatorTrash(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"projectId"});
    const ws::Project p = ownedProject(uid, text(call.data, "projectId"));
    std::int64_t released = 0;
    for (const auto& t : ws::trashOf(p.id)) {
        released += deleteObjects(t.files);
        ws::removeTrashItem(t.id);
    }
    return {{"releasedBytes", released}};
}

// ---- Control interface and demo --------------------------------------------------

Json bodyJson(const httplib::Request& req) {
    // Parsing without exceptions turns malformed text into a value that is no object. The handlers
    // then see an empty object and answer as they do for missing keys.
    Json body = Json::parse(req.body, nullptr, false);
    return body.is_object() ? body : Json::object();
}

// Shared by the control route and the demo. Keys that are absent leave the account's values alone,
// so a test can change one thing at a time.
void applyAccount(const Json& body) {
    const std::string uid = body.value("uid", "");
    if (uid.empty()) return;
    ws::updateAccount(uid, [&body](ws::Account& a) {
        if (body.contains("profileType")) a.profileType = body.value("profileType", "");
        if (body.contains("email")) a.email = body.value("email", "");
        if (body.contains("displayName")) a.displayName = body.value("displayName", "");
        if (body.contains("nameManagedByAdmin")) a.nameManagedByAdmin = body.value("nameManagedByAdmin", false);
        if (body.contains("reservedBytes")) a.reservedBytes = body.value("reservedBytes", std::int64_t(0));
        if (body.contains("linkedCollections")) a.linkedCollections = body["linkedCollections"];
        if (body.contains("subscription") && body["subscription"].is_object()) {
            // Unlike the other keys, the subscription is replaced as a whole: sending only
            // {"active": true} sets the storage limit and both dates to 0 and empties the label
            // and provider.
            const Json& s = body["subscription"];
            a.subscription.active = s.value("active", false);
            a.subscription.storageLimitBytes = s.value("storageLimitBytes", std::int64_t(0));
            a.subscription.storageLabel = s.value("storageLabel", "");
            a.subscription.provider = s.value("provider", "");
            a.subscription.expiresAtMs = s.value("expiresAt", 0LL);
            a.subscription.graceEndsAtMs = s.value("graceEndsAt", 0LL);
        }
    });
}

// Stores the bytes and adds the record that points to them, for the demo and the control route
// alike. It returns the new file's id, which callers pass as parent when they add a preview. The
// size is taken from the bytes, so the record and the object agree.
std::string seedFile(const std::string& projectId, const std::string& owner, const std::string& name,
                     const std::string& category, const std::string& bytes, const std::string& contentType,
                     const std::string& parent = {}) {
    ws::StoredFile f;
    f.id = ws::newId("f_");
    f.projectId = projectId;
    f.ownerUid = owner;
    f.name = name;
    f.category = category;
    f.contentType = contentType;
    f.parentFileId = parent;
    f.size = static_cast<std::int64_t>(bytes.size());
    f.objectKey = "objects/" + projectId + "/" + f.id;
    objectstore::putBytes(f.objectKey, bytes, contentType);
    return ws::addFile(f);
}

// A small real JPEG, so that demo thumbnails and previews decode.
const std::string& demoJpeg() {
    // The length is given because image data may contain zero bytes, and the constructor without a
    // length would stop at the first one.
    static const std::string bytes(
#include "standin/demo_jpeg.inc"
        , 495);
    return bytes;
}

// Fills the workspace with one professional, one client and collections that show sharing,
// previews, Trash and Personal Space. The order matters: contacts come before the collections that
// name them, a collection is saved before its files are added, and originals come before their
// previews, which need their ids.
void seedDemo() {
    using standin::identity::findUser;
    using standin::identity::putUser;
    const std::string pro = "demo-professional";
    const std::string client = "demo-recipient";
    for (const auto& [uid, email, name] : {std::tuple<std::string, std::string, std::string>{
                                               pro, "alex@example.test", "Alex Morgan"},
                                           {client, "riley@example.test", "Riley Chen"}}) {
        // An existing sign-in record is kept as it is. The accounts below are written regardless.
        if (findUser(uid)) continue;
        standin::identity::User user;
        user.uid = uid;
        user.email = email;
        user.displayName = name;
        putUser(user);
    }
    // Read once, so that the dates below keep their distances from each other. A day is 86,400,000
    // ms.
    const long long now = ws::nowMs();
    const long long day = 24LL * 3600 * 1000;

    applyAccount({{"uid", pro},
                  {"profileType", "photographer"},
                  {"email", "alex@example.test"},
                  {"displayName", "Alex Morgan"},
                  {"subscription",
                   {{"active", true}, {"storageLimitBytes", 15'000'000'000LL}, {"storageLabel", "15 GB"},
                    {"provider", "app_store"}, {"expiresAt", now + 200 * day}}}});
    applyAccount({{"uid", client},
                  {"profileType", "client"},
                  {"email", "riley@example.test"},
                  {"displayName", "Riley Chen"},
                  {"subscription",
                   {{"active", true}, {"storageLimitBytes", 50'000'000'000LL}, {"storageLabel", "50 GB"},
                    {"provider", "play_store"}}}});
    ws::updateAccount(pro, [](ws::Account& a) {
        a.watermark = {{"rawEnabled", true}, {"signatureEnabled", false}, {"kind", "text"},
                       {"text", "\xC2\xA9 Alex Morgan Photography"}, {"opacity", 0.72}, {"scale", 0.22},
                       {"positionX", 0.82}, {"positionY", 0.86}, {"version", 1}};
        a.instagram = {{"caption", "Golden hour in Lisbon"}, {"hashtags", "#wedding #lisbon"},
                       {"mentions", "@rileychen"}, {"credits", "Photo: Alex Morgan"},
                       {"watermarkEnabled", true}, {"version", 1}};
    });

    // The values are given by position, so a change to the order of the members of Client has to
    // be repeated here.
    ws::Client riley{ws::newId("c_"), pro, "Riley Chen", "riley@example.test", client, false, false, now - 40 * day};
    ws::Client sam{ws::newId("c_"), pro, "Sam Patel", "sam@example.test", "", false, false, now - 20 * day};
    ws::putClient(riley);
    ws::putClient(sam);

    ws::Project wedding;
    wedding.id = ws::newId("p_");
    wedding.ownerUid = pro;
    wedding.name = "Hartley Wedding";
    wedding.clientId = riley.id;
    wedding.location = "Lisbon";
    wedding.shootDate = "2026-05-18";
    wedding.models = {"Riley Chen", "Jordan Hartley"};
    wedding.makeupArtist = "Mia Costa";
    wedding.createdAtMs = now - 30 * day;
    wedding.recipients.push_back({ws::newId("r_"), riley.id, client, riley.email, riley.displayName, "", now - 29 * day});
    ws::putProject(wedding);
    // RAW sharing stays off: Riley gets the Signature Edits but neither the
    // RAW photo nor the RAW video.
    const auto raw1 = seedFile(wedding.id, pro, "IMG_0141.jpg", "raw_photos", demoJpeg(), "image/jpeg");
    seedFile(wedding.id, pro, "IMG_0141-preview.jpg", "preview", demoJpeg(), "image/jpeg", raw1);
    const auto dance = seedFile(wedding.id, pro, "first-dance.mov", "raw_videos", "demo video", "video/quicktime");
    seedFile(wedding.id, pro, "first-dance-preview.jpg", "preview", demoJpeg(), "image/jpeg", dance);
    // Has the same name as the RAW photo above, so trashing that photo with includeSignatureEdits
    // takes this edit along, as both stems are "img_0141". IMG_0150 has no such partner and stays.
    seedFile(wedding.id, pro, "IMG_0141.jpg", "signature_insta", demoJpeg(), "image/jpeg");
    seedFile(wedding.id, pro, "IMG_0150.jpg", "signature_full", demoJpeg(), "image/jpeg");
    const auto gone = seedFile(wedding.id, pro, "IMG_0142.jpg", "raw_photos", demoJpeg(), "image/jpeg");
    ws::TrashItem trashed;
    trashed.id = ws::newId("t_");
    trashed.projectId = wedding.id;
    trashed.ownerUid = pro;
    trashed.rootName = "IMG_0142.jpg";
    // The record is copied into the item before removeFile drops it; after that the lookup would
    // find nothing to dereference.
    trashed.files = {*ws::findFile(gone)};
    trashed.totalBytes = trashed.files.front().size;
    trashed.expiresAtMs = now + 12 * day;
    ws::removeFile(gone);
    ws::putTrashItem(trashed);

    ws::Project portraits;
    portraits.id = ws::newId("p_");
    portraits.ownerUid = pro;
    portraits.name = "Studio Portraits";
    portraits.clientId = sam.id;
    portraits.location = "Porto";
    portraits.createdAtMs = now - 5 * day;
    ws::putProject(portraits);
    seedFile(portraits.id, pro, "portrait-01.jpg", "signature_fb", demoJpeg(), "image/jpeg");

    ws::Project trip;
    trip.id = ws::newId("p_");
    trip.ownerUid = client;
    trip.name = "Family Trip";
    trip.spaceType = "personal";
    trip.privateCollection = true;
    trip.createdAtMs = now - 2 * day;
    ws::putProject(trip);
    seedFile(trip.id, client, "beach.jpg", "raw_photos", demoJpeg(), "image/jpeg");
}

// Serves the pictures whose addresses appear in the replies. An unknown account and one without
// the picture give the same 404.
void sendMedia(const httplib::Request& req, httplib::Response& res) {
    const std::string kind = req.matches[1];
    const auto account = ws::findAccount(req.matches[2]);
    // Bytes can be non-empty only if the account was found, so the dereference at the end needs no
    // further check. The route's pattern admits just "photo" and "logo", so anything but the first
    // means the logo.
    const std::string bytes = !account ? "" : kind == "photo" ? account->photoBytes : account->logoBytes;
    if (bytes.empty()) return Standin::sendJson(res, 404, {{"error", "not found"}});
    // Logos need no stored type, because saveCreatorWatermarkSettings accepts only PNG.
    res.set_content(bytes, kind == "photo" ? account->photoContentType : "image/png");
}

}  // namespace

KAVRO_STANDIN_MODULE(registerWorkspace) {
    service = &standin;
    ws::attach(standin);

    standin.function("getDesktopWorkspace", getDesktopWorkspace);
    standin.function("getCreatorEntitlement", getCreatorEntitlement);
    standin.function("createCreatorProject", createCreatorProject);
    standin.function("updateCreatorProjectDetails", updateCreatorProjectDetails);
    standin.function("updateCreatorProjectRawSharing", updateCreatorProjectRawSharing);
    standin.function("deletePersonalSpaceProject", deletePersonalSpaceProject);
    standin.function("copySharedProjectToPersonalSpace", copySharedProjectToPersonalSpace);
    standin.function("createCreatorClient", createCreatorClient);
    standin.function("assignCreatorProjectClient", assignCreatorProjectClient);
    standin.function("saveCreatorProfilePhoto", saveCreatorProfilePhoto);
    standin.function("saveCreatorInstagramSettings", saveCreatorInstagramSettings);
    standin.function("saveCreatorWatermarkSettings", saveCreatorWatermarkSettings);
    standin.function("listCreatorTrash", listCreatorTrash);
    standin.function("trashCreatorFile", trashCreatorFile);
    standin.function("restoreCreatorTrashItem", restoreCreatorTrashItem);
    standin.function("permanentlyDeleteCreatorTrashItem", permanentlyDeleteCreatorTrashItem);
    standin.function("emptyCreatorTrash", emptyCreatorTrash);

    // The first group gives the kind and the second the uid. A uid with characters outside this
    // set, such as a slash, does not match the route.
    standin.route("GET", R"(/workspace-media/(photo|logo)/([A-Za-z0-9_.-]+))", sendMedia);

    standin.route("POST", "/__control/workspace/account", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = bodyJson(req);
        if (body.value("uid", "").empty()) return Standin::sendJson(res, 400, {{"error", "uid required"}});
        applyAccount(body);
        Standin::sendJson(res, 200, {{"ok", true}});
    });
    standin.route("POST", "/__control/workspace/file", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = bodyJson(req);
        const auto project = ws::findProject(body.value("projectId", ""));
        if (!project) return Standin::sendJson(res, 404, {{"error", "no such collection"}});
        // A given text wins over a size. With neither, the file is a single "x"; a size of 1000
        // gives a thousand of them. Such a file is still labelled image/jpeg unless the test names
        // another type.
        const std::string bytes = body.contains("text") ? body.value("text", "")
                                                        : std::string(body.value("size", std::size_t(1)), 'x');
        const std::string id = seedFile(project->id, project->ownerUid, body.value("name", "file.jpg"),
                                        body.value("category", "raw_photos"), bytes,
                                        body.value("contentType", "image/jpeg"), body.value("parentFileId", ""));
        Standin::sendJson(res, 200, {{"fileId", id}});
    });
    standin.route("POST", "/__control/workspace/client", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = bodyJson(req);
        auto client = ws::findClient(body.value("clientId", ""));
        if (!client) return Standin::sendJson(res, 404, {{"error", "no such client"}});
        // Each value defaults to the present one, so keys that are left out change nothing.
        client->blockedByMe = body.value("blockedByMe", client->blockedByMe);
        client->blockedByOther = body.value("blockedByOther", client->blockedByOther);
        client->linkedUid = body.value("linkedUid", client->linkedUid);
        ws::putClient(*client);
        Standin::sendJson(res, 200, clientJson(*client));
    });
    standin.route("POST", "/__control/workspace/trash/expire", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = bodyJson(req);
        auto item = ws::findTrashItem(body.value("trashId", ""));
        if (!item) return Standin::sendJson(res, 404, {{"error", "no such item"}});
        // One millisecond in the past is enough for the item to count as expired. Its content is
        // otherwise untouched, and a second call for the same item gets the 404, as findTrashItem
        // no longer returns it.
        item->expiresAtMs = ws::nowMs() - 1;
        ws::putTrashItem(*item);
        Standin::sendJson(res, 200, {{"ok", true}});
    });
    standin.route("GET", "/__control/workspace/project", [](const httplib::Request& req, httplib::Response& res) {
        const auto project = ws::findProject(req.get_param_value("projectId"));
        if (!project) return Standin::sendJson(res, 404, {{"error", "no such collection"}});
        Json recipients = Json::array();
        // Lists people who were only invited as well as those with an account, and tells them
        // apart by status.
        for (const auto& r : project->recipients)
            recipients.push_back({{"key", r.key}, {"clientId", r.clientId}, {"uid", r.uid}, {"email", r.email},
                                  {"displayName", r.displayName}, {"status", r.active() ? "active" : "invited"}});
        Json files = Json::array();
        for (const auto& f : ws::filesOf(project->id))
            files.push_back({{"id", f.id}, {"name", f.name}, {"category", f.category}, {"size", f.size},
                             {"parentFileId", f.parentFileId}});
        // Starts from the reply that the owner would see and adds the raw lists, previews
        // included. Trashed files are missing, as their records have left the collection.
        Json reply = projectJson(*project, project->ownerUid);
        reply["ownerUid"] = project->ownerUid;
        reply["recipients"] = recipients;
        reply["files"] = files;
        Standin::sendJson(res, 200, reply);
    });

    // Seeding waits for the start and is not done while the modules are being registered. Without
    // demo mode the workspace starts with none of these records.
    if (standin.demo) standin.onStart.push_back([] { seedDemo(); });
}
