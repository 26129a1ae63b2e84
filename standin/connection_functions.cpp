// The stand-in backend's connection functions: the sharing pool of an
// account (a professional's contacts, a recipient's professionals), blocks in
// both directions with the preservation preview that comes before them, abuse
// reports, and a collection's recipients.
//
// A block lives in the professional's contact records (blockedByMe: the
// professional blocked the contact's account; blockedByOther: that account
// blocked the professional), so that the workspace functions' own checks
// (no sharing with a blocked contact, no access across a block) follow it.
//
// Control interface for tests:
//   POST /__control/connections/block {"blocker", "blocked", "block": true|false, "name"}
//        a block (or its end) made by the other side; "name" is what the
//        blocked account then sees, absent: none
//   POST /__control/connections/preview-extra {"uid", "connectionId", "projects": [...]}
//        items appended to that account's preservation preview of that
//        connection (linked or no longer available collections)
//   POST /__control/connections/sharing-limit {"uid", "limit"}  recipients per collection
//   GET  /__control/connections/reports  every report received, oldest first
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "standin/standin.h"
#include "standin/workspace_state.h"

namespace {

using standin::FunctionCall;
using standin::FunctionError;
using standin::Json;
using standin::Standin;
namespace ws = standin::workspace;

// Matched exactly, letter case included: "harassment" passes reportAbuse, "Harassment" is refused
// as INVALID_ARGUMENT.
const std::set<std::string> kReasons{"unauthorised_sharing", "harassment", "copyright", "illegal_content", "other"};
// Counted in code points after trimming, and inclusive: 2000 pass, 2001 are refused. The refusal
// text in reportAbuse spells the number out, so the two change together.
constexpr std::size_t kMaxDescription = 2000;

// (blocker uid, blocked uid) → the name the blocked account sees.
std::map<std::pair<std::string, std::string>, std::string> blockNames;
// (uid, connection id) → extra preview items.
std::map<std::pair<std::string, std::string>, Json> previewExtras;
// Appended to by reportAbuse and sent as it stands by the reports route, so the order of arrival
// is the order a test reads. Held in memory for the life of the process.
Json reports = Json::array();

// The defaults suit a well-formed request that the present state does not allow, such as blocking
// before saving. Being noreturn, it lets connectionOf and the field readers go on without an else
// or a final return.
[[noreturn]] void fail(const std::string& message, int http = 400, const std::string& status = "FAILED_PRECONDITION") {
    throw FunctionError{http, message, "", status};
}
[[noreturn]] void invalid(const std::string& message) { fail(message, 400, "INVALID_ARGUMENT"); }
[[noreturn]] void notFound(const std::string& message) { fail(message, 404, "NOT_FOUND"); }

// The functions below call this before they look at the data, so a request without an account gets
// 401 whatever else is wrong with it.
std::string caller(const FunctionCall& call) {
    if (!call.uid) fail("The function must be called while authenticated.", 401, "UNAUTHENTICATED");
    return *call.uid;
}

// Refuses fields outside the list but does not ask for the listed ones: a missing field is caught
// later by text or flag. With an empty list nothing but {} passes.
void onlyKeys(const Json& data, std::initializer_list<const char*> allowed) {
    if (!data.is_object()) invalid("The request must be an object.");
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (std::none_of(allowed.begin(), allowed.end(), [&](const char* k) { return it.key() == k; }))
            invalid("Unexpected field " + it.key() + ".");
    }
}

// An empty string passes. For a connection id that is harmless to the look-up: ids in the pool
// start with "client:" or "uid:", so "" ends as NOT_FOUND in connectionOf.
std::string text(const Json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_string()) invalid(std::string("The field ") + key + " must be a text.");
    return it->get<std::string>();
}

// Strict on the type: 0, 1 and "true" are refused, and so is an absent field, so a block can't be
// set or lifted by a default.
bool flag(const Json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_boolean()) invalid(std::string("The field ") + key + " must be true or false.");
    return it->get<bool>();
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // A text of blanks alone ends here; substr would throw if it were given npos as its start.
    // Otherwise, for "  ab ", b is 2, the last kept position 3 and the length 3 - 2 + 1 = 2.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Counts code points, as the client counts characters.
std::size_t characters(const std::string& s) {
    // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, which the mask
    // turns into 0x80; these are skipped. "é" is the bytes C3 A9 and counts as 1.
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// ---- The pool ----------------------------------------------------------------------

struct Connection {
    // "uid:" and the other account's uid, or "client:" and the contact record's id while no
    // account is linked. setUserBlock strips the second prefix and reportAbuse builds ids with the
    // first, so the forms must stay in step.
    std::string id;
    std::string otherUid;  // empty for a contact who has not registered
    std::string displayName;
    std::string email;
    // "client" for the account's own contacts, else the profile type of the professional who has
    // this account as a contact.
    std::string role;
    // Both flags are seen from the account whose pool this is, which is not the owner of the
    // record when the entry comes from somebody else's contacts.
    bool blockedByMe = false;
    bool blockedByOther = false;
};

std::string displayNameOf(const std::string& uid) {
    const auto a = ws::findAccount(uid);
    return a ? a->displayName : std::string();
}

// The account's pool in a stable order: its contacts first (as it added
// them), then the professionals who deliver to it.
std::vector<Connection> poolOf(const std::string& uid) {
    std::vector<Connection> pool;
    // Connection id to position in pool. Positions stay right while the vector grows, where
    // pointers to its elements would not.
    std::map<std::string, std::size_t> index;
    // Keeps one entry per id. The first one found gives name, email and role; later ones add their
    // blocks and nothing else. If A and B have each other as contacts, A's pool holds "uid:B"
    // once, with the role "client" from A's own record, and a block noted in either record shows.
    const auto merge = [&](Connection c) {
        if (auto it = index.find(c.id); it != index.end()) {
            pool[it->second].blockedByMe = pool[it->second].blockedByMe || c.blockedByMe;
            pool[it->second].blockedByOther = pool[it->second].blockedByOther || c.blockedByOther;
            return;
        }
        // Taken before push_back, the size is the position the new entry is about to get.
        index[c.id] = pool.size();
        pool.push_back(std::move(c));
    };
    for (const auto& client : ws::clientsOf(uid)) {
        Connection c;
        c.otherUid = client.linkedUid;
        // Two contact records linked to the same account get the same id here and are merged into
        // one; unregistered contacts stay apart by their record ids.
        c.id = client.linkedUid.empty() ? "client:" + client.id : "uid:" + client.linkedUid;
        c.displayName = client.displayName;
        c.email = client.email;
        c.role = "client";
        c.blockedByMe = client.blockedByMe;
        c.blockedByOther = client.blockedByOther;
        merge(std::move(c));
    }
    for (const auto& client : ws::allClients()) {
        // The second test leaves out the account's own records, which belong to the loop above;
        // without it a record linked to its own owner would come up again here.
        if (client.linkedUid != uid || client.ownerUid == uid) continue;
        const auto owner = ws::findAccount(client.ownerUid);
        Connection c;
        c.otherUid = client.ownerUid;
        c.id = "uid:" + client.ownerUid;
        c.displayName = owner ? owner->displayName : std::string();
        c.email = owner ? owner->email : std::string();
        c.role = ws::profileType(client.ownerUid);
        // Swapped on purpose: the record holds the flags from its owner's side. If the owner
        // blocked this account, the record says blockedByMe, and this account must read
        // blockedByOther.
        c.blockedByMe = client.blockedByOther;
        c.blockedByOther = client.blockedByMe;
        merge(std::move(c));
    }
    return pool;
}

// Builds the pool anew and returns a copy, so changing the result changes no record. It is also
// the access check of the functions that take a connection: an id outside the caller's own pool is
// NOT_FOUND, whether or not such an account exists.
Connection connectionOf(const std::string& uid, const std::string& connectionId) {
    for (auto& c : poolOf(uid))
        if (c.id == connectionId) return c;
    notFound("This account is not in your sharing pool.");
}

Json connectionJson(const std::string& uid, const Connection& c) {
    Json j = {{"id", c.id},
              {"email", c.email},
              {"role", c.role},
              {"blockedByMe", c.blockedByMe},
              {"blockedByOther", c.blockedByOther}};
    if (!c.displayName.empty()) j["displayName"] = c.displayName;
    // The key starts with the blocker, here the other account. A block without a stored name
    // leaves the field out, so the client can tell "no name" from a name.
    if (c.blockedByOther) {
        const auto it = blockNames.find({c.otherUid, uid});
        if (it != blockNames.end()) j["blockedByOtherName"] = it->second;
    }
    return j;
}

// Sets the block of `blocker` against `blocked` in every contact record
// between the two; false when there is none.
bool applyBlock(const std::string& blocker, const std::string& blocked, bool block) {
    bool found = false;
    // Goes through the whole list without stopping at a match, since each side may hold a record
    // of the other and both must say the same. The record is edited as a copy and takes effect
    // through putClient.
    for (auto client : ws::allClients()) {
        // The same block is written from the owner's point of view: blockedByMe in the blocker's
        // record, blockedByOther in the blocked account's record.
        if (client.ownerUid == blocker && client.linkedUid == blocked) {
            client.blockedByMe = block;
        } else if (client.ownerUid == blocked && client.linkedUid == blocker) {
            client.blockedByOther = block;
        } else {
            continue;
        }
        ws::putClient(client);
        found = true;
    }
    return found;
}

// ---- Shared collections ------------------------------------------------------------

bool hasPersonalCopy(const std::string& uid, const std::string& projectId) {
    // The copy is recognised by the collection it was made from, not by name, so renaming it
    // doesn't bring the bytes back into the preview.
    for (const auto& p : ws::allProjects())
        if (p.ownerUid == uid && p.spaceType == "personal" && p.sourceProjectId == projectId) return true;
    return false;
}

// What a copy of the collection for `uid` would hold.
std::int64_t bytesOf(const std::string& uid, const ws::Project& project) {
    std::int64_t total = 0;
    // Only the files this account can reach count, so two recipients of one collection may need
    // different amounts.
    for (const auto& f : ws::accessibleFilesOf(uid, project)) total += f.size;
    return total;
}

// The collections `other` shares with `uid`, with the bytes saving each needs.
Json sharedCollections(const std::string& uid, const std::string& other) {
    Json projects = Json::array();
    for (const auto& p : ws::allProjects()) {
        // An unregistered contact has an empty uid and owns nothing here, so the result is an
        // empty list. The preview and setUserBlock both use this function and so agree on what is
        // still unsaved.
        if (other.empty() || p.ownerUid != other || !ws::canReadProject(uid, p.id)) continue;
        projects.push_back({{"id", p.id},
                            {"name", p.name},
                            {"sourceType", "r2"},
                            {"unavailable", false},
                            {"requiredBytes", hasPersonalCopy(uid, p.id) ? 0 : bytesOf(uid, p)}});
    }
    return projects;
}

// ---- Functions ----------------------------------------------------------------------

Json getUserConnections(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {});
    Json connections = Json::array();
    for (const auto& c : poolOf(uid)) connections.push_back(connectionJson(uid, c));
    return {{"connections", connections}};
}

// Tells what a block would cost the caller: the collections that would have to be copied first,
// and whether the copies fit in the caller's storage. It sets no block; setUserBlock checks the
// shared collections again by itself.
Json getBlockPreservationPreview(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"connectionId"});
    const std::string connectionId = text(call.data, "connectionId");
    const Connection c = connectionOf(uid, connectionId);
    Json projects = sharedCollections(uid, c.otherUid);
    if (auto it = previewExtras.find({uid, connectionId}); it != previewExtras.end())
        for (const auto& item : it->second) projects.push_back(item);

    std::int64_t required = 0;
    // Extra items set by a test count too; one without requiredBytes adds 0.
    for (const auto& p : projects) required += p.value("requiredBytes", std::int64_t(0));
    // The update changes nothing itself; it stands ahead of the next line, which dereferences the
    // account without a check and relies on its being there.
    ws::updateAccount(uid, [](ws::Account&) {});
    const ws::Account account = *ws::findAccount(uid);
    const std::int64_t stored = ws::storedBytes(uid);
    const std::int64_t limit = account.subscription.storageLimitBytes;
    // Bytes already reserved count as used, and an exact fit is allowed. With a limit of 1000, 600
    // stored and 100 reserved, 300 required bytes can be saved and 301 cannot. A subscription that
    // may not use storage gives false even when nothing is required.
    const bool canSave = ws::canUseStorage(account.subscription) &&
                         stored + account.reservedBytes + required <= limit;
    return {{"requiredBytes", required},
            {"storageLimitBytes", limit},
            {"storedBytes", stored},
            {"reservedBytes", account.reservedBytes},
            {"canSave", canSave},
            {"projects", projects}};
}

// The connection is looked up in the caller's pool before anything is written, and the unsaved
// check comes before applyBlock, so a refusal leaves records and names as they were.
Json setUserBlock(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"connectionId", "blocked", "requireSaved"});
    const std::string connectionId = text(call.data, "connectionId");
    const bool block = flag(call.data, "blocked");
    const bool requireSaved = flag(call.data, "requireSaved");
    const Connection c = connectionOf(uid, connectionId);

    if (c.otherUid.empty()) {
        // A contact who has not registered: only the owner's record changes.
        auto client = ws::findClient(connectionId.substr(std::string("client:").size()));
        if (!client || client->ownerUid != uid) notFound("This account is not in your sharing pool.");
        // No name is stored in blockNames, because there is no account on the other side to see
        // it.
        client->blockedByMe = block;
        ws::putClient(*client);
        return {{"blocked", block}};
    }
    // Asked for blocking only; a block can be lifted with requireSaved set. Collections with a
    // personal copy have 0 required bytes and don't stand in the way, and neither do the extra
    // preview items of a test.
    if (block && requireSaved) {
        for (const auto& p : sharedCollections(uid, c.otherUid))
            if (p["requiredBytes"].get<std::int64_t>() > 0)
                fail("Save the shared collections to Personal Space before blocking.");
    }
    // The result can be ignored: connectionOf found this connection through a contact record
    // between the two.
    applyBlock(uid, c.otherUid, block);
    if (block) {
        // The name is copied at the time of the block, so a later change of display name doesn't
        // alter what the blocked account sees until the block is set again.
        blockNames[{uid, c.otherUid}] = displayNameOf(uid);
    } else {
        blockNames.erase({uid, c.otherUid});
    }
    return {{"blocked", block}};
}

Json reportAbuse(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"targetUid", "reason", "description"});
    const std::string target = text(call.data, "targetUid");
    const std::string reason = text(call.data, "reason");
    // Trimmed before it is measured, so blanks can't make up the minimum: "  hi  " counts as 2 and
    // is refused.
    const std::string description = trim(text(call.data, "description"));
    if (!kReasons.count(reason)) invalid("Choose a reason for the report.");
    if (characters(description) < 5) invalid("Describe the concern in at least 5 characters.");
    if (characters(description) > kMaxDescription) invalid("Keep the description under 2000 characters.");
    // Called for its refusal alone: a report needs a target in the caller's pool. Contacts without
    // an account have "client:" ids and can't be reported.
    connectionOf(uid, "uid:" + target);
    reports.push_back({{"reporterUid", uid}, {"targetUid", target}, {"reason", reason}, {"description", description}});
    return {{"reportId", ws::newId("rep_")}};
}

// A missing collection and somebody else's get the same reply, so the caller doesn't learn which
// ids exist. The result is a copy; changes need putProject.
ws::Project ownedProject(const std::string& uid, const Json& data) {
    auto project = ws::findProject(text(data, "projectId"));
    if (!project || project->ownerUid != uid) notFound("Collection not found.");
    return *project;
}

Json getCreatorProjectRecipients(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"projectId"});
    const ws::Project project = ownedProject(uid, call.data);
    Json recipients = Json::array();
    // A recipient without an account is sent with a null uid rather than an empty text; the key is
    // what the removal function takes to name a recipient.
    for (const auto& r : project.recipients) {
        recipients.push_back({{"key", r.key},
                              {"uid", r.uid.empty() ? Json(nullptr) : Json(r.uid)},
                              {"email", r.email},
                              {"displayName", r.displayName},
                              {"status", r.active() ? "active" : "invited"},
                              {"clientId", r.clientId}});
    }
    return {{"recipientLimit", ws::sharingLimit(uid)}, {"recipients", recipients}};
}

Json removeCreatorProjectRecipient(const FunctionCall& call) {
    const std::string uid = caller(call);
    onlyKeys(call.data, {"projectId", "recipientKey"});
    ws::Project project = ownedProject(uid, call.data);
    const std::string key = text(call.data, "recipientKey");
    const auto it = std::find_if(project.recipients.begin(), project.recipients.end(),
                                 [&key](const ws::Recipient& r) { return r.key == key; });
    if (it == project.recipients.end()) notFound("Recipient not found.");
    // Copied first, because erase makes the iterator invalid. It is empty for a recipient who has
    // no account yet.
    const std::string recipientUid = it->uid;
    project.recipients.erase(it);
    // The erase above touched a local copy; this stores it. The revision is raised afterwards, so
    // it stands for a removal already made.
    ws::putProject(project);
    ws::bumpSharingRevision(recipientUid);
    return {{"removed", true}};
}

// ---- Control ------------------------------------------------------------------------

Json bodyJson(const httplib::Request& req) {
    // With exceptions turned off, a malformed body gives a discarded value, which is no object and
    // becomes {}. The routes then work with their defaults.
    Json body = Json::parse(req.body, nullptr, false);
    return body.is_object() ? body : Json::object();
}

}  // namespace

// The functions act for the signed-in caller; the control routes take the uids from the body, so a
// test can play either side.
KAVRO_STANDIN_MODULE(registerConnections) {
    standin.function("getUserConnections", getUserConnections);
    standin.function("getBlockPreservationPreview", getBlockPreservationPreview);
    standin.function("setUserBlock", setUserBlock);
    standin.function("reportAbuse", reportAbuse);
    standin.function("getCreatorProjectRecipients", getCreatorProjectRecipients);
    standin.function("removeCreatorProjectRecipient", removeCreatorProjectRecipient);

    standin.route("POST", "/__control/connections/block", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = bodyJson(req);
        const std::string blocker = body.value("blocker", ""), blocked = body.value("blocked", "");
        const bool block = body.value("block", true);
        // Unlike setUserBlock, no pool look-up came first, so the result matters here: without a
        // record between the two it is 404 and the names stay untouched.
        if (!applyBlock(blocker, blocked, block)) return Standin::sendJson(res, 404, {{"error", "no such connection"}});
        // A block sent without a name also removes an earlier one, so a test can show a block
        // whose author is not named.
        if (block && body.contains("name") && body["name"].is_string()) {
            blockNames[{blocker, blocked}] = body["name"].get<std::string>();
        } else {
            blockNames.erase({blocker, blocked});
        }
        Standin::sendJson(res, 200, {{"ok", true}});
    });
    standin.route("POST", "/__control/connections/preview-extra", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = bodyJson(req);
        const Json projects = body.value("projects", Json::array());
        if (!projects.is_array()) return Standin::sendJson(res, 400, {{"error", "projects must be a list"}});
        // Replaces the earlier list rather than adding to it; leaving out projects therefore
        // clears the extras. The key isn't checked against the pool, so extras may be set before
        // the connection exists.
        previewExtras[{body.value("uid", ""), body.value("connectionId", "")}] = projects;
        Standin::sendJson(res, 200, {{"ok", true}});
    });
    standin.route("POST", "/__control/connections/sharing-limit", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = bodyJson(req);
        const std::string uid = body.value("uid", "");
        if (uid.empty()) return Standin::sendJson(res, 400, {{"error", "uid required"}});
        const std::int64_t limit = body.value("limit", std::int64_t(0));
        ws::updateAccount(uid, [limit](ws::Account& a) { a.sharingLimitOverride = limit; });
        Standin::sendJson(res, 200, {{"ok", true}});
    });
    standin.route("GET", "/__control/connections/reports", [](const httplib::Request&, httplib::Response& res) {
        Standin::sendJson(res, 200, reports);
    });
}
