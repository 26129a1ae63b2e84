// Tests steer the scan states through the control interface:
//   POST /__control/uploads/scan-clock   {"hold": true|false, "advanceMs": N}
//        (moving it first waits for the previews the service is making)
//   POST /__control/uploads/scan-result  {"fileName", "state", "reason"} (no state: removed)
#include "standin/scan_clock.h"

#include <map>

#include "standin/standin.h"
#include "standin/upload_previews.h"

namespace standin::scans {
namespace {

struct State {
    bool held = false;
    // Means something only while `held` is true; now() ignores it otherwise.
    Clock::time_point heldAt;
    std::map<std::string, Result> results;
    // Empty until setListedRule() is called; until then isListed() says true for every file.
    std::function<bool(const std::string&)> listed;
};

State& state() {
    // Built on first use, so code that runs during static initialisation can already call in here.
    static State s;
    return s;
}

}  // namespace

bool isListed(const std::string& fileId) { return !state().listed || state().listed(fileId); }

void setListedRule(std::function<bool(const std::string& fileId)> rule) { state().listed = std::move(rule); }

Clock::time_point now() { return state().held ? state().heldAt : Clock::now(); }

std::optional<Result> resultFor(const std::string& fileName) {
    auto it = state().results.find(fileName);
    if (it == state().results.end()) return std::nullopt;
    return it->second;
}

}  // namespace standin::scans

KAVRO_STANDIN_MODULE(registerScanClock) {
    using standin::Json;
    using standin::scans::state;
    standin.route("POST", "/__control/uploads/scan-clock", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = Json::parse(req.body, nullptr, false);
        // Parsing runs without exceptions: malformed text gives a discarded value, which is not an
        // object and so ends here too.
        if (!body.is_object()) return standin::Standin::sendJson(res, 400, {{"error", "bad request"}});
        auto& s = state();
        if (body.contains("hold") && body["hold"].is_boolean()) {
            const bool hold = body["hold"].get<bool>();
            // Only the step from running to held reads the real time, so repeating "hold": true
            // keeps what earlier advances added. Letting go drops those advances, and now()
            // returns to real time.
            if (hold && !s.held) s.heldAt = standin::scans::Clock::now();
            s.held = hold;
        }
        if (body.contains("advanceMs") && body["advanceMs"].is_number_integer()) {
            // Checks the clock moves past are complete, previews included.
            standin::previews::settle();
            // Advancing implies holding. With a running clock, {"advanceMs": 5000} stops it at the
            // present plus 5 s; a second such call makes that 10 s, however long the test took in
            // between.
            if (!s.held) {
                s.held = true;
                s.heldAt = standin::scans::Clock::now();
            }
            s.heldAt += std::chrono::milliseconds(body["advanceMs"].get<long long>());
        }
        standin::Standin::sendJson(res, 200, {{"held", s.held}});
    });
    standin.route("POST", "/__control/uploads/scan-result", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = Json::parse(req.body, nullptr, false);
        // The null default makes a missing name fail the same string test as a name of the wrong
        // type.
        if (!body.is_object() || !body.value("fileName", Json()).is_string())
            return standin::Standin::sendJson(res, 400, {{"error", "fileName required"}});
        const std::string name = body["fileName"].get<std::string>();
        const std::string stateText = body.value("state", std::string());
        if (stateText.empty())
            state().results.erase(name);
        else
            state().results[name] = {stateText, body.value("reason", std::string())};
        standin::Standin::sendJson(res, 200, {{"ok", true}});
    });
}
