#pragma once
// The stand-in service core: routing shared by the HTTP and HTTPS servers,
// the request recorder, fault injection and the callable-function envelope.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace standin {

using Json = nlohmann::json;

// An error reply of a callable function: {"error": {"message", "status", "details": {"reason"}}}.
struct FunctionError {
    int httpStatus = 400;
    std::string message;
    std::string reason;  // details.reason, empty for none
    std::string status = "FAILED_PRECONDITION";
};

struct FunctionCall {
    Json data;                       // the request map under "data"
    std::optional<std::string> uid;  // the verified caller, when a valid ID token came
    const httplib::Request* request = nullptr;
};

using FunctionHandler = std::function<Json(const FunctionCall&)>;
using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
struct Fault;
// A route that reads the request body itself, in chunks (large uploads). It
// runs without `mutex` held and gets the generic fault matched for the
// request, if any, to apply as it sees fit (dropAfter counts request bytes).
using ReaderRouteHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                              const httplib::ContentReader&, const std::optional<Fault>&)>;

// One injected fault. Matching is by method (empty = any) and path prefix;
// `remaining` counts uses (-1 = until cleared). `kind` empty means a generic
// fault the router applies; a named kind is consumed by the endpoint itself.
struct Fault {
    std::string method;
    std::string pathPrefix;
    std::string kind;
    int remaining = 1;
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
    int delayMs = 0;
    long long dropAfter = -1;   // close the connection after this many body bytes
    long long corruptAt = -1;   // flip the byte at this offset
    std::string hold;           // wait until a test releases this name (or the stand-in stops)
    Json params;                // endpoint-specific values for named kinds
};

// A pause injected once into a streamed body: the content provider stops
// for up to `ms` milliseconds when it reaches byte `at` (of the file it
// serves), and ends the pause early once the client has gone.
struct Stall {
    long long at = -1;
    int ms = 0;
    bool done = false;

    // Pieces end at the pause, so that everything before it is sent first.
    long long limit(long long position, long long wanted) const {
        return done || at < position ? wanted : std::min(wanted, std::max(1LL, at - position));
    }
    void pauseAt(long long position, httplib::DataSink& sink) {
        if (done || at < 0 || position < at) return;
        done = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until && sink.is_writable())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;  // first 64 KiB
};

class Standin {
public:
    Standin();

    bool demo = false;
    int httpPort = 0;
    int httpsPort = 0;

    // All state of every module is guarded by this one mutex; route handlers
    // run with it held (streaming providers must lock it themselves).
    std::recursive_mutex mutex;

    void route(const std::string& method, const std::string& pattern, RouteHandler handler);
    void function(const std::string& name, FunctionHandler handler);
    void routeWithReader(const std::string& method, const std::string& pattern, ReaderRouteHandler handler);

    // Set by the identity module: verifies an ID token, returns its user id.
    std::function<std::optional<std::string>(const std::string& token)> verifyIdToken;
    // Called once the servers are up (demo seeding, timers).
    std::vector<std::function<void()>> onStart;
    // Called after the servers have stopped, before any state is destroyed.
    std::vector<std::function<void()>> onStop;

    // Takes one use of a named fault that matches the request, if any.
    std::optional<Fault> takeFault(const httplib::Request& req, const std::string& kind);
    void addFault(const Fault& fault);
    void clearFaults();  // also releases every held request
    // Requests held under `name` go on (and later ones are not held).
    void release(const std::string& name);
    // Holds the calling request while `name` is not released (bounded).
    void waitForRelease(const std::string& name);
    // Held requests go on at once: the servers are stopping.
    std::atomic<bool> stopping{false};
    Json recordedRequests(const std::string& pathPrefix) const;

    void registerBuiltins();               // envelope and control interface, once
    void install(httplib::Server& server);  // after every route is registered

    // Helpers for endpoints.
    static void sendJson(httplib::Response& res, int status, const Json& body);
    // Serves `body` honouring drop/corrupt faults already taken.
    static void sendBody(httplib::Response& res, std::string body, const std::string& contentType,
                         const std::optional<Fault>& fault);

private:
    struct Route {
        std::string method;
        std::string pattern;
        RouteHandler handler;
    };
    void dispatch(const Route& route, const httplib::Request& req, httplib::Response& res);
    void record(const httplib::Request& req);

    std::vector<Route> routes_;
    struct ReaderRoute {
        std::string method;
        std::string pattern;
        ReaderRouteHandler handler;
    };
    std::vector<ReaderRoute> readerRoutes_;
    std::map<std::string, FunctionHandler> functions_;
    std::vector<Fault> faults_;
    std::vector<RecordedRequest> recorded_;
    std::map<std::string, bool> released_;
    std::map<std::string, int> held_;  // requests waiting on each hold now
    mutable std::mutex faultMutex_;
};

// Module registration: each module file defines one registration function.
using ModuleRegistrar = void (*)(Standin&);
std::vector<ModuleRegistrar>& modules();
struct ModuleRegistration {
    explicit ModuleRegistration(ModuleRegistrar registrar) { modules().push_back(registrar); }
};

}  // namespace standin

#define KAVRO_STANDIN_MODULE(name)                                                   \
    static void name(::standin::Standin&);                                           \
    static ::standin::ModuleRegistration name##_registration{&name};                 \
    static void name(::standin::Standin& standin)
