// The acceptable-use consent: which version of the terms is current, and
// which version each account accepted. The backend decides; the client only
// passes the version of the status reply back.
//
// Tests steer it through the control interface:
//   POST /__control/acceptable-use  {"version"} sets the current terms;
//                                   {"uid", "accepted": false} forgets an acceptance
//   GET  /__control/acceptable-use?uid=  {"acceptedVersion", "version"}
#include <map>
#include <string>

#include "standin/standin.h"

namespace {

using standin::FunctionCall;
using standin::FunctionError;
using standin::Json;

// Lives in memory only, so a restart brings back the default version and forgets the acceptances.
struct State {
    std::string version = "2025-06";
    std::map<std::string, std::string> accepted;  // uid → accepted version
};

State& state() {
    static State s;
    return s;
}

// The reference points into the call and is valid only as long as the call is. Both functions run
// this first, so a caller without an account gets 401 whatever the data holds.
const std::string& requireUid(const FunctionCall& call) {
    if (!call.uid) throw FunctionError{401, "The function must be called while authenticated.", "", "UNAUTHENTICATED"};
    return *call.uid;
}

}  // namespace

KAVRO_STANDIN_MODULE(registerAcceptableUse) {
    standin.function("getAcceptableUseStatus", [](const FunctionCall& call) -> Json {
        const std::string& uid = requireUid(call);
        auto it = state().accepted.find(uid);
        // An acceptance counts only for the current version. If an account accepted "2025-06" and
        // the terms move to "2025-07", its entry stays but this turns false; setting the version
        // back makes it true again.
        const bool accepted = it != state().accepted.end() && it->second == state().version;
        return {{"accepted", accepted}, {"version", state().version}};
    });
    standin.function("acknowledgeAcceptableUse", [](const FunctionCall& call) -> Json {
        const std::string& uid = requireUid(call);
        auto accepted = call.data.find("accepted");
        // Only a JSON true passes. A missing field, false, the number 1 or the string "true" is
        // refused.
        if (accepted == call.data.end() || !accepted->is_boolean() || !accepted->get<bool>())
            throw FunctionError{400, "The terms must be accepted.", "", "INVALID_ARGUMENT"};
        auto version = call.data.find("version");
        // The client must send the version it was shown. If the terms changed in the meantime the
        // call fails, so nobody is recorded as accepting a text they did not see.
        if (version == call.data.end() || !version->is_string() || version->get<std::string>() != state().version)
            throw FunctionError{400, "The acceptable-use terms have changed. Review them again.", "",
                                "FAILED_PRECONDITION"};
        state().accepted[uid] = state().version;
        return Json::object();
    });

    standin.route("POST", "/__control/acceptable-use", [](const httplib::Request& req, httplib::Response& res) {
        // With exceptions turned off, malformed JSON gives a discarded value, which is not an
        // object and so ends in the 400 below.
        const Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object()) return standin::Standin::sendJson(res, 400, {{"error", "bad request"}});
        // The version is set before the acceptance is handled, so a request with both records the
        // account under the new version.
        if (body.contains("version") && body["version"].is_string()) state().version = body["version"];
        const std::string uid = body.value("uid", std::string());
        if (!uid.empty() && body.contains("accepted") && body["accepted"].is_boolean()) {
            if (body["accepted"].get<bool>())
                state().accepted[uid] = state().version;
            else
                state().accepted.erase(uid);
        }
        standin::Standin::sendJson(res, 200, {{"version", state().version}});
    });
    standin.route("GET", "/__control/acceptable-use", [](const httplib::Request& req, httplib::Response& res) {
        // Returns the stored version even when it is outdated, and null for an account without an
        // entry. A test can thus tell an old acceptance from none.
        auto it = state().accepted.find(req.get_param_value("uid"));
        standin::Standin::sendJson(res, 200,
                                   {{"acceptedVersion", it == state().accepted.end() ? Json() : Json(it->second)},
                                    {"version", state().version}});
    });
}
