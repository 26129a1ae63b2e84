// The stand-in's QR desktop sign-in: sessions that a phone approves (here:
// the control interface, or automatically with --demo), the desktop session
// each approval opens, account suspension, and the account profile.
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "standin/identity.h"
#include "standin/standin.h"
#include "standin/workspace_state.h"

namespace {

using standin::FunctionCall;
using standin::FunctionError;
using standin::Json;
using standin::Standin;

// One QR code from its creation to its end. Normally it goes from pending to approved, and to
// consumed when the poll hands out the token; the control routes can also set other states. It
// stays in the map afterwards, so a late poll still learns how it ended.
struct QrSession {
    std::string id;
    // Goes to the computer in the reply of startDesktopSignIn and must come back with each poll.
    // The code on the screen is not enough to collect the token, and the session listing leaves
    // the verifier out.
    std::string verifier;
    std::string code;
    std::string deviceName;
    long long createdAtMs = 0;
    long long expiresAtMs = 0;
    std::string status = "pending";  // pending, approved, consumed, cancelled, expired, revoked
    std::string uid;                 // the approving account
    // Claims a test adds at approval; the poll puts its own two claims over them.
    Json extraClaims = Json::object();
};

// The desktop session an approval opens; ended by sign-out or revocation.
struct DesktopLink {
    std::string uid;
    std::string deviceName;
    // Set by the computer's own sign-out, while revoked is set from the backend's side. Either one
    // makes requireDesktopLink refuse; they are kept apart so that the listing can tell them from
    // each other.
    bool ended = false;
    bool revoked = false;
};

// The profile type itself lives in the workspace state, so that the workspace
// reply and these functions agree; only the creator role is kept here.
struct Profile {
    std::string creatorRole;
};

struct State {
    std::map<std::string, QrSession> sessions;  // by id
    std::map<std::string, DesktopLink> links;   // by desktop session id (= QR session id)
    std::set<std::string> suspended;
    std::map<std::string, Profile> profiles;
    // Read when a session starts, so a change leaves the expiry of existing ones alone.
    long long sessionTtlMs = 5 * 60 * 1000;
    // Read on each round of the demo thread, so a change also counts for codes already waiting.
    long long demoApproveAfterMs = 3000;
};

State& state() {
    // Built on first use, so it is ready for whoever asks first, whatever the order in which
    // static objects are set up.
    static State s;
    return s;
}

// Wall-clock time since the Unix epoch, because expiresAt goes to another program that has to
// compare it with its own clock.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The result has two digits per byte: 16 bytes give 32 characters.
std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Read as unsigned, so that the shift yields an index from 0 to 15. The high half comes first:
    // 0xA7 becomes "a7".
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Eight characters without look-alikes, shown as "ABCD-EFGH".
std::string randomCode() {
    // An array rather than a pointer, since sizeof below has to give its length: 32 characters and
    // the closing zero.
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char raw[8];
    RAND_bytes(raw, sizeof raw);
    std::string code;
    for (int i = 0; i < 8; ++i) {
        // The hyphen belongs to the stored code, so a control call has to name the code with it.
        if (i == 4) code.push_back('-');
        // A byte has 256 values, a multiple of 32, so the remainder favours no character; another
        // alphabet length could. A byte of 37 gives 37 % 32 = 5, the letter F.
        code.push_back(alphabet[raw[i] % (sizeof alphabet - 1)]);
    }
    return code;
}

// Absent and of another type both read as empty, and nothing is thrown; callers for whom a value
// is required test for empty themselves.
std::string text(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// No timer ends a session; its expiry is noted when somebody looks. The exact moment counts as
// expired, so a lifetime of 0 is over at the first poll. Only pending sessions change: an approval
// is not lost because the computer polls late.
void refreshExpiry(QrSession& s) {
    if (s.status == "pending" && nowMs() >= s.expiresAtMs) s.status = "expired";
}

// The session a control call names: by id, by code, else the newest pending.
QrSession* findSession(const Json& body) {
    auto& sessions = state().sessions;
    const std::string id = text(body, "sessionId");
    const std::string code = text(body, "code");
    QrSession* newest = nullptr;
    // A match by id or code is returned whatever its status, so a test can also change a finished
    // session. The pointer stays good after the loop, as a std::map doesn't move its elements.
    for (auto& [key, s] : sessions) {
        if (!id.empty() && key == id) return &s;
        if (!code.empty() && s.code == code) return &s;
        // Considered only when neither id nor code was given: a wrong id gives null and not some
        // other session. With >=, two sessions of the same millisecond resolve to the one later in
        // id order.
        if (id.empty() && code.empty() && s.status == "pending" && (!newest || s.createdAtMs >= newest->createdAtMs))
            newest = &s;
    }
    return newest;
}

// Creates the user or updates it with the fields the body names; an existing user keeps the
// others, so approving again with a uid alone doesn't wipe the name.
void ensureUser(const std::string& uid, const Json& body) {
    auto user = standin::identity::findUser(uid).value_or(standin::identity::User{});
    // Must be read before the next line fills in the uid, after which a new user would look known.
    const bool known = !user.uid.empty();
    user.uid = uid;
    if (body.contains("email") || !known) user.email = body.value("email", uid + "@example.test");
    if (body.contains("displayName") || !known) user.displayName = body.value("displayName", std::string());
    standin::identity::putUser(user);
}

// Opens no desktop session yet: it records who approved, and the computer's next poll does the
// rest. Claims that are not an object become {}, so that the poll can add its own keys.
void approve(QrSession& s, const std::string& uid, const Json& extraClaims) {
    s.status = "approved";
    s.uid = uid;
    s.extraClaims = extraClaims.is_object() ? extraClaims : Json::object();
}

// The caller's verified claims (the envelope has checked the token).
Json callerClaims(const FunctionCall& call) {
    if (!call.request) return Json::object();
    const std::string auth = call.request->get_header_value("Authorization");
    // rfind with position 0 tests the start of the header only. The prefix has 7 characters, which
    // is what substr drops below; the token follows.
    if (auth.rfind("Bearer ", 0) != 0) return Json::object();
    auto claims = standin::identity::verifyIdToken(auth.substr(7));
    return claims ? *claims : Json::object();
}

// Suspension is looked up on each call rather than kept in the token, so it takes hold at once for
// a computer already connected, and lifting it lets the same session go on.
std::string requireCaller(const FunctionCall& call) {
    if (!call.uid) throw FunctionError{401, "Connect this computer first.", "", "UNAUTHENTICATED"};
    if (state().suspended.count(*call.uid))
        throw FunctionError{403, "Your Kavro Haven account has been suspended.", "account-suspended",
                            "PERMISSION_DENIED"};
    return *call.uid;
}

// The caller's live desktop session, or the revocation reply.
DesktopLink& requireDesktopLink(const FunctionCall& call) {
    // Call requireCaller first: the uid is dereferenced below without a check. The result refers
    // to the stored link, so that endDesktopSession can mark it.
    const Json claims = callerClaims(call);
    const std::string id = text(claims, "desktopSessionId");
    auto it = state().links.find(id);
    // The end() test stands before the uses of it->second, which depend on it. A token without the
    // desktop claim, an unknown, ended or revoked session and another account's session all get
    // the same reply.
    if (claims.value("desktopUploader", false) != true || it == state().links.end() || it->second.ended ||
        it->second.revoked || it->second.uid != *call.uid)
        throw FunctionError{401, "This computer was signed out.", "desktop-session-revoked", "UNAUTHENTICATED"};
    return it->second;
}

// The account as the save of a profile photo reports it too: the same photo
// address and version, so that a new session shows what was saved.
Json accountJson(const std::string& uid) {
    // An unknown user or account falls back to an empty one, so the reply keeps its full set of
    // fields. The sharing revision is sent as text, not as a number.
    auto user = standin::identity::findUser(uid).value_or(standin::identity::User{});
    const standin::workspace::ProfilePhoto photo = standin::workspace::profilePhoto(uid);
    return {{"uid", uid},
            {"displayName", user.displayName},
            {"editableDisplayName", user.displayName},
            {"email", user.email},
            {"photoUrl", photo.url},
            {"hasCustomPhoto", photo.custom},
            {"photoVersion", photo.version},
            {"nameManagedByAdmin", false},
            {"sharingRevision", std::to_string(standin::workspace::findAccount(uid)
                                                   .value_or(standin::workspace::Account{})
                                                   .sharingRevision)}};
}

// A malformed body becomes {} instead of throwing, so a control call without a body means "the
// defaults", such as the newest pending session.
Json parseBody(const httplib::Request& req) {
    Json body = Json::parse(req.body, nullptr, false);
    return body.is_object() ? body : Json::object();
}

}  // namespace

// A sign-in runs startDesktopSignIn, an approval through the control route or the demo thread,
// then pollDesktopSignIn, which trades the approval for a custom token. The functions that need a
// desktop session recognise it by the desktopSessionId claim of that token.
KAVRO_STANDIN_MODULE(registerDesktopSession) {
    // Asks for no caller: the computer has no account until a phone approves it.
    standin.function("startDesktopSignIn", [](const FunctionCall& call) -> Json {
        const std::string deviceName = text(call.data, "deviceName");
        if (deviceName.empty()) throw FunctionError{400, "A device name is required.", "", "INVALID_ARGUMENT"};
        QrSession s;
        s.id = randomHex(16);
        s.verifier = randomHex(32);
        s.code = randomCode();
        s.deviceName = deviceName.substr(0, 200);
        s.createdAtMs = nowMs();
        s.expiresAtMs = s.createdAtMs + state().sessionTtlMs;
        // Stores a copy; the local one still serves the reply.
        state().sessions[s.id] = s;
        return {{"sessionId", s.id}, {"verifier", s.verifier}, {"code", s.code}, {"expiresAt", s.expiresAtMs}};
    });

    standin.function("pollDesktopSignIn", [](const FunctionCall& call) -> Json {
        auto it = state().sessions.find(text(call.data, "sessionId"));
        // A wrong verifier looks exactly like an unknown session.
        if (it == state().sessions.end() || text(call.data, "verifier") != it->second.verifier)
            throw FunctionError{404, "This connection code is no longer available.", "", "NOT_FOUND"};
        QrSession& s = it->second;
        // Before the status is read, so that a poll after the deadline says expired and not
        // pending.
        refreshExpiry(s);
        if (s.status == "cancelled") return {{"status", "cancelled"}, {"cancelled", true}};
        // Any other status goes out under its own name, including what the status route has set.
        // Past this line the session is approved and has a token to give.
        if (s.status != "approved") return {{"status", s.status}};
        // Checked before the session is consumed: it stays approved, and a poll after the
        // suspension is lifted still gets the token.
        if (state().suspended.count(s.uid))
            throw FunctionError{403, "Your Kavro Haven account has been suspended.", "account-suspended",
                                "PERMISSION_DENIED"};
        // The token is handed out once; the session then counts as consumed.
        Json claims = s.extraClaims;
        // Set after the extra claims, so an approval can't replace these two. requireDesktopLink
        // looks for both.
        claims["desktopUploader"] = true;
        claims["desktopSessionId"] = s.id;
        const std::string token = standin::identity::issueCustomToken(s.uid, claims);
        s.status = "consumed";
        // The link takes the QR session's id, the one just put in the token. The flags not given
        // here start as false.
        state().links[s.id] = DesktopLink{s.uid, s.deviceName};
        return {{"status", "approved"}, {"customToken", token}};
    });

    standin.function("getDesktopSession", [](const FunctionCall& call) -> Json {
        const std::string uid = requireCaller(call);
        // Called for its refusal; the link itself isn't needed.
        requireDesktopLink(call);
        return accountJson(uid);
    });

    standin.function("endDesktopSession", [](const FunctionCall& call) -> Json {
        requireCaller(call);
        // The link is marked and kept, so later calls with the same token are told that the
        // computer was signed out.
        requireDesktopLink(call).ended = true;
        return {{"ended", true}};
    });

    standin.function("resolveMyAccountProfile", [](const FunctionCall& call) -> Json {
        const std::string uid = requireCaller(call);
        Json profile = {{"uid", uid}};
        const std::string type = standin::workspace::profileType(uid);
        if (!type.empty()) profile["profileType"] = type;
        // Looked up with find, so that asking about a profile makes no entry. Type and role are
        // left out of the reply when empty.
        auto it = state().profiles.find(uid);
        if (it != state().profiles.end() && !it->second.creatorRole.empty())
            profile["creatorRole"] = it->second.creatorRole;
        return {{"profile", profile}};
    });

    standin.function("registerAccountProfile", [](const FunctionCall& call) -> Json {
        const std::string uid = requireCaller(call);
        const std::string type = text(call.data, "profileType");
        if (type != "photographer" && type != "videographer" && type != "client")
            throw FunctionError{400, "Choose a valid profile type.", "", "INVALID_ARGUMENT"};
        // An existing profile is never replaced.
        if (!standin::workspace::profileType(uid).empty() || !state().profiles[uid].creatorRole.empty())
            throw FunctionError{409, "This account already has a profile.", "", "ALREADY_EXISTS"};
        standin::workspace::setProfileType(uid, type);
        return {{"profileType", type}};
    });

    // Control interface: the phone's side and the administrator's.
    standin.route("POST", "/__control/desktop/approve", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBody(req);
        QrSession* s = findSession(body);
        if (!s) return Standin::sendJson(res, 404, {{"error", "no such session"}});
        const std::string uid = body.value("uid", std::string("desktop-user"));
        // The user has to be there before the session is approved, since the computer may read the
        // account as soon as it has its token.
        ensureUser(uid, body);
        approve(*s, uid, body.value("claims", Json::object()));
        Standin::sendJson(res, 200, {{"sessionId", s->id}, {"uid", uid}});
    });
    standin.route("POST", "/__control/desktop/cancel", [](const httplib::Request& req, httplib::Response& res) {
        QrSession* s = findSession(parseBody(req));
        if (!s) return Standin::sendJson(res, 404, {{"error", "no such session"}});
        s->status = "cancelled";
        Standin::sendJson(res, 200, {{"sessionId", s->id}});
    });
    standin.route("POST", "/__control/desktop/expire", [](const httplib::Request& req, httplib::Response& res) {
        QrSession* s = findSession(parseBody(req));
        if (!s) return Standin::sendJson(res, 404, {{"error", "no such session"}});
        // The time is moved along with the status so that the listing agrees with itself. The
        // status is set directly because refreshExpiry would pass over a session that is no longer
        // pending.
        s->expiresAtMs = nowMs();
        s->status = "expired";
        Standin::sendJson(res, 200, {{"sessionId", s->id}});
    });
    // Sets a session's status as the backend reports it ("revoked", "consumed", …).
    standin.route("POST", "/__control/desktop/status", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBody(req);
        QrSession* s = findSession(body);
        if (!s) return Standin::sendJson(res, 404, {{"error", "no such session"}});
        // Taken as given, without a check against the known states; a body without a status
        // changes nothing.
        s->status = body.value("status", s->status);
        Standin::sendJson(res, 200, {{"sessionId", s->id}});
    });
    // Ends every desktop session of `uid` from the backend's side.
    standin.route("POST", "/__control/desktop/revoke", [](const httplib::Request& req, httplib::Response& res) {
        const std::string uid = text(parseBody(req), "uid");
        int count = 0;
        // Counts the links newly revoked, so a second call for the same account answers 0. Links
        // already ended by sign-out are marked and counted too.
        for (auto& [id, link] : state().links)
            if (link.uid == uid && !link.revoked) {
                link.revoked = true;
                ++count;
            }
        Standin::sendJson(res, 200, {{"revoked", count}});
    });
    standin.route("POST", "/__control/desktop/suspend", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBody(req);
        const std::string uid = text(body, "uid");
        // Without the field the account is suspended; it takes an explicit false to lift it.
        if (body.value("suspended", true)) state().suspended.insert(uid);
        else state().suspended.erase(uid);
        Standin::sendJson(res, 200, {{"ok", true}});
    });
    standin.route("POST", "/__control/desktop/profile", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBody(req);
        // Overwrites what is there, unlike registerAccountProfile. A field left out is stored as
        // empty, so a body with just the uid clears type and role.
        standin::workspace::setProfileType(text(body, "uid"), text(body, "profileType"));
        state().profiles[text(body, "uid")] = Profile{text(body, "creatorRole")};
        Standin::sendJson(res, 200, {{"ok", true}});
    });
    // Lifetime of new sessions in milliseconds (may be 0 or negative).
    standin.route("POST", "/__control/desktop/settings", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBody(req);
        // A value that is no integer is passed over and the old setting stays; the reply is the
        // same.
        if (body.contains("sessionTtlMs") && body["sessionTtlMs"].is_number_integer())
            state().sessionTtlMs = body["sessionTtlMs"].get<long long>();
        if (body.contains("demoApproveAfterMs") && body["demoApproveAfterMs"].is_number_integer())
            state().demoApproveAfterMs = body["demoApproveAfterMs"].get<long long>();
        Standin::sendJson(res, 200, {{"ok", true}});
    });
    // Sessions as the backend sees them (no verifiers).
    standin.route("GET", "/__control/desktop/sessions", [](const httplib::Request&, httplib::Response& res) {
        Json list = Json::array();
        for (auto& [id, s] : state().sessions) {
            // Brings the status up to date first, so the listing shows what a poll would.
            refreshExpiry(s);
            list.push_back({{"sessionId", id}, {"code", s.code}, {"deviceName", s.deviceName}, {"status", s.status},
                            {"expiresAt", s.expiresAtMs}, {"uid", s.uid}});
        }
        Json links = Json::array();
        for (auto& [id, l] : state().links)
            links.push_back({{"sessionId", id}, {"uid", l.uid}, {"ended", l.ended}, {"revoked", l.revoked}});
        Standin::sendJson(res, 200, {{"sessions", list}, {"desktopSessions", links}});
    });

    if (standin.demo) {
        // The phone of the demo professional approves every new QR code after
        // a few seconds.
        // Its thread is joined when the stand-in stops, so it never touches
        // state that is being destroyed.
        struct Approver {
            std::atomic<bool> stopping{false};
            std::thread thread;
        };
        // Shared by both hooks below, which run after this function has returned.
        auto approver = std::make_shared<Approver>();
        standin.onStop.push_back([approver] {
            // The flag comes before the join, or the loop would not end. The thread may have to
            // take standin.mutex once more before it looks at the flag, so this hook must not run
            // with that mutex held. joinable covers a stop without a start, where join would
            // throw.
            approver->stopping = true;
            if (approver->thread.joinable()) approver->thread.join();
        });
        standin.onStart.push_back([&standin, approver] {
            {
                // The block frees the mutex before the thread starts. A profile type already set
                // is kept.
                std::lock_guard lock(standin.mutex);
                if (standin::workspace::profileType("demo-professional").empty())
                    standin::workspace::setProfileType("demo-professional", "photographer");
            }
            approver->thread = std::thread([&standin, stopping = &approver->stopping] {
                while (!*stopping) {
                    // Sleeps without the mutex, so calls are served between rounds. The interval
                    // also bounds how long a stop waits for the loop to notice.
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                    std::lock_guard lock(standin.mutex);
                    for (auto& [id, s] : state().sessions) {
                        refreshExpiry(s);
                        // Expired codes were sorted out on the line before. With rounds about 250
                        // ms apart and the default of 3000 ms, a code is approved roughly 3 to
                        // 3.25 seconds after it was made.
                        if (s.status == "pending" && nowMs() - s.createdAtMs >= state().demoApproveAfterMs) {
                            ensureUser("demo-professional",
                                       {{"email", "alex@example.test"}, {"displayName", "Alex Morgan"}});
                            approve(s, "demo-professional", Json::object());
                        }
                    }
                }
            });
        });
    }
}
