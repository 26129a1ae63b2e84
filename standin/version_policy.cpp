// The stand-in's published desktop version policy: one policy per platform,
// set by tests through the control interface. A platform without a policy
// gets a disabled one, as the backend answers for a platform it does not
// publish for.
#include <map>
#include <string>

#include "standin/standin.h"

namespace {

using standin::FunctionCall;
using standin::FunctionError;
using standin::Json;
using standin::Standin;

std::map<std::string, Json>& policies() {
    static std::map<std::string, Json> byPlatform;
    return byPlatform;
}

bool isText(const Json& data, const char* key) { return data.contains(key) && data[key].is_string(); }

}  // namespace

KAVRO_STANDIN_MODULE(registerVersionPolicy) {
    // Needs no sign-in: an outdated build must still learn that it is outdated.
    standin.function("getAppVersionPolicy", [](const FunctionCall& call) -> Json {
        if (!isText(call.data, "platform") || !isText(call.data, "currentVersion") ||
            !isText(call.data, "currentBuild"))
            throw FunctionError{400, "platform, currentVersion and currentBuild are required.", "", "INVALID_ARGUMENT"};
        const auto found = policies().find(call.data["platform"].get<std::string>());
        if (found == policies().end()) return {{"enabled", false}};
        return found->second;
    });

    // {"platform": P, "policy": {...}} publishes a policy for P; a null or
    // absent policy withdraws it.
    standin.route("POST", "/__control/version/policy", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !isText(body, "platform"))
            return Standin::sendJson(res, 400, {{"error", "platform is required"}});
        const std::string platform = body["platform"].get<std::string>();
        const Json policy = body.value("policy", Json());
        if (policy.is_null()) policies().erase(platform);
        else policies()[platform] = policy;
        Standin::sendJson(res, 200, {{"ok", true}});
    });
}
