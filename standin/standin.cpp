/*
 * Carries requests from the servers to the modules' handlers and lets tests delay, break and
 * inspect them. Modules add routes and functions first; install() then binds the routes to a
 * server. An ordinary request passes through dispatch(), which records it, takes a matching fault
 * and runs the handler under `mutex`. Routes that read their own body get the fault handed over
 * instead. Faults, holds and recorded requests have their own faultMutex_, and dispatch() waits on
 * a hold before taking `mutex`, so the control routes that end the wait can still run.
 */
#include "standin/standin.h"

#include <chrono>
#include <thread>

namespace standin {

std::vector<ModuleRegistrar>& modules() {
    // Registrations run in the static initialisers of several files, whose order is not fixed; a
    // local static is sure to exist at the first push_back.
    static std::vector<ModuleRegistrar> list;
    return list;
}

Standin::Standin() = default;

void Standin::route(const std::string& method, const std::string& pattern, RouteHandler handler) {
    routes_.push_back({method, pattern, std::move(handler)});
}

void Standin::routeWithReader(const std::string& method, const std::string& pattern, ReaderRouteHandler handler) {
    readerRoutes_.push_back({method, pattern, std::move(handler)});
}

void Standin::function(const std::string& name, FunctionHandler handler) {
    // A second handler under the same name replaces the first.
    functions_[name] = std::move(handler);
}

void Standin::sendJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void Standin::sendBody(httplib::Response& res, std::string body, const std::string& contentType,
                       const std::optional<Fault>& fault) {
    if (fault && fault->corruptAt >= 0 && static_cast<size_t>(fault->corruptAt) < body.size()) {
        // Flips the lowest bit, so '0' (0x30) arrives as '1' (0x31) and the length stays right. An
        // offset past the end changes nothing.
        body[static_cast<size_t>(fault->corruptAt)] ^= 0x01;
    }
    // Declares the full length but sends less: for 1000 bytes and dropAfter 300, the client is
    // promised 1000, gets 300, and the next call at offset 300 fails the transfer. This comes
    // after the corruption, so one fault can do both.
    if (fault && fault->dropAfter >= 0) {
        const size_t declared = body.size();
        const size_t keep = std::min<size_t>(declared, static_cast<size_t>(fault->dropAfter));
        // The provider runs after this function has returned and must be copyable, so it shares
        // ownership of the body.
        auto shared = std::make_shared<std::string>(std::move(body));
        res.set_content_provider(declared, contentType,
                                 [shared, keep](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= keep) return false;  // drop the connection
                                     sink.write(shared->data() + offset, keep - offset);
                                     return true;
                                 });
        return;
    }
    res.set_content(std::move(body), contentType);
}

void Standin::addFault(const Fault& fault) {
    std::lock_guard lock(faultMutex_);
    faults_.push_back(fault);
}

void Standin::clearFaults() {
    std::lock_guard lock(faultMutex_);
    faults_.clear();
    // Requests already waiting hold their own copy of the fault, so emptying the list would not
    // wake them; their names must be marked too.
    for (auto& [name, released] : released_) released = true;
}

void Standin::release(const std::string& name) {
    std::lock_guard lock(faultMutex_);
    // The mark stays, so a release that comes before the wait still counts, until a new fault with
    // this hold name resets it.
    released_[name] = true;
}

void Standin::waitForRelease(const std::string& name) {
    {
        std::lock_guard lock(faultMutex_);
        // Counted before waiting, so a test can poll the held route until its request has really
        // arrived.
        ++held_[name];
    }
    // Bounded, so that a test that forgets to release cannot wedge a worker.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stopping && std::chrono::steady_clock::now() < limit) {
        {
            std::lock_guard lock(faultMutex_);
            // Looking up an unknown name adds it as not released, which also lets clearFaults()
            // find it. The lock is dropped between polls so that release() can get in.
            if (released_[name]) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(faultMutex_);
    --held_[name];
}

std::optional<Fault> Standin::takeFault(const httplib::Request& req, const std::string& kind) {
    std::lock_guard lock(faultMutex_);
    // The first match in the order of adding wins. The kind must be equal, so the router, asking
    // with an empty kind, leaves named faults for their endpoints.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind != kind) continue;
        if (!it->method.empty() && it->method != req.method) continue;
        // True when the path starts with the prefix; an empty prefix matches any path, control
        // routes included.
        if (req.path.rfind(it->pathPrefix, 0) != 0) continue;
        Fault taken = *it;
        // A count of 2 goes to 1 and stays; the next use takes it to 0 and removes it. Zero or
        // less at the start is never counted down. The copy above is needed because erasing
        // destroys the entry.
        if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

void Standin::record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers[k] = v;
    r.body = req.body.substr(0, 65536);
    std::lock_guard lock(faultMutex_);
    recorded_.push_back(std::move(r));
    // Drops the oldest thousand in one go, from 10001 to 9001, so that the costly shift at the
    // front is rare.
    if (recorded_.size() > 10000) recorded_.erase(recorded_.begin(), recorded_.begin() + 1000);
}

Json Standin::recordedRequests(const std::string& pathPrefix) const {
    std::lock_guard lock(faultMutex_);
    Json out = Json::array();
    for (const auto& r : recorded_) {
        if (r.path.rfind(pathPrefix, 0) != 0) continue;
        Json headers = Json::object();
        for (const auto& [k, v] : r.headers) headers[k] = v;
        out.push_back({{"method", r.method}, {"path", r.path}, {"headers", headers}, {"body", r.body}});
    }
    return out;
}

void Standin::dispatch(const Route& route, const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (auto fault = takeFault(req, "")) {
        // Hold and delay come before `mutex` is taken; under it, one slow request would stop all
        // the others.
        if (!fault->hold.empty()) waitForRelease(fault->hold);
        if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
        // A status replaces the handler, which does not run, so the module's state stays as it
        // was.
        if (fault->status != 0) {
            res.status = fault->status;
            for (const auto& [k, v] : fault->headers) res.set_header(k, v);
            sendBody(res, fault->body, "application/json", fault);
            return;
        }
        {
            std::lock_guard lock(mutex);
            route.handler(req, res);
        }
        // Here the handler has run and its changes stand, though the client sees a damaged reply.
        // Only a body stored in the response is touched; one streamed by a provider leaves
        // res.body empty.
        if ((fault->dropAfter >= 0 || fault->corruptAt >= 0) && !res.body.empty()) {
            std::string type = res.get_header_value("Content-Type");
            std::string body = std::move(res.body);
            res.body.clear();
            sendBody(res, std::move(body), type.empty() ? "application/octet-stream" : type, fault);
        }
        return;
    }
    std::lock_guard lock(mutex);
    route.handler(req, res);
}

void Standin::registerBuiltins() {
    // Callable functions: POST /functions/<name> with {"data": ...}.
    route("POST", R"(/functions/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        auto it = functions_.find(name);
        if (it == functions_.end()) {
            // The real service answers a function it does not have with its
            // web server's HTML page, not with the callable envelope.
            res.status = 404;
            res.set_content(
                "<!DOCTYPE html>\n<html lang=en>\n<meta charset=utf-8>\n<title>Error 404 (Not Found)!!1</title>\n"
                "<p><b>404.</b> <ins>That\u2019s an error.</ins>\n"
                "<p>The requested URL <code>/" + name + "</code> was not found on this server.\n",
                "text/html; charset=UTF-8");
            return;
        }
        Json envelope = Json::parse(req.body, nullptr, false);
        if (!envelope.is_object() || !envelope.contains("data")) {
            sendJson(res, 400, {{"error", {{"message", "Bad Request"}, {"status", "INVALID_ARGUMENT"}}}});
            return;
        }
        FunctionCall call;
        // A null argument becomes an empty object, so functions can look up members without a
        // special case.
        call.data = envelope["data"].is_null() ? Json::object() : envelope["data"];
        call.request = &req;
        const std::string auth = req.get_header_value("Authorization");
        // Without a bearer token the function still runs, with no uid, and must decide for itself.
        // A token that fails verification is refused before the function is reached.
        if (auth.rfind("Bearer ", 0) == 0 && verifyIdToken) {
            call.uid = verifyIdToken(auth.substr(7));
            if (!call.uid) {
                sendJson(res, 401, {{"error", {{"message", "Unauthenticated"}, {"status", "UNAUTHENTICATED"}}}});
                return;
            }
        }
        try {
            sendJson(res, 200, {{"result", it->second(call)}});
        } catch (const FunctionError& e) {
            Json error = {{"message", e.message}, {"status", e.status}};
            if (!e.reason.empty()) error["details"] = {{"reason", e.reason}};
            sendJson(res, e.httpStatus, {{"error", error}});
        }
    });

    // Control interface for tests.
    route("GET", "/__control/requests", [this](const httplib::Request& req, httplib::Response& res) {
        // Without the parameter the prefix is empty, which selects all recorded requests.
        sendJson(res, 200, recordedRequests(req.get_param_value("prefix")));
    });
    route("POST", "/__control/faults", [this](const httplib::Request& req, httplib::Response& res) {
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_object()) return sendJson(res, 400, {{"error", "bad fault"}});
        Fault f;
        f.method = j.value("method", "");
        f.pathPrefix = j.value("path", "");
        f.kind = j.value("kind", "");
        // Members left out fall back to a single generic use: {"path": "/x", "status": 503} fails
        // one request of any method under /x.
        f.remaining = j.value("count", 1);
        f.status = j.value("status", 0);
        f.body = j.value("body", "");
        f.delayMs = j.value("delayMs", 0);
        // The LL default makes value() return a long long, so large offsets are not cut to int.
        f.dropAfter = j.value("dropAfter", -1LL);
        f.corruptAt = j.value("corruptAt", -1LL);
        f.hold = j.value("hold", "");
        if (!f.hold.empty()) {
            std::lock_guard lock(faultMutex_);
            // Done before addFault(), otherwise a request could take the new fault while the name
            // is still released from earlier use and pass straight through.
            released_[f.hold] = false;
        }
        if (j.contains("headers") && j["headers"].is_object())
            for (auto& [k, v] : j["headers"].items()) f.headers[k] = v.get<std::string>();
        f.params = j.value("params", Json::object());
        addFault(f);
        sendJson(res, 200, {{"ok", true}});
    });
    route("POST", "/__control/faults/release", [this](const httplib::Request& req, httplib::Response& res) {
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_object() || !j.contains("hold") || !j["hold"].is_string())
            return sendJson(res, 400, {{"error", "name the hold"}});
        release(j["hold"].get<std::string>());
        sendJson(res, 200, {{"ok", true}});
    });
    route("GET", "/__control/faults/held", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(faultMutex_);
        // Uses find() so that asking about an unknown name does not add it.
        const auto it = held_.find(req.get_param_value("hold"));
        sendJson(res, 200, {{"held", it == held_.end() ? 0 : it->second}});
    });
    route("POST", "/__control/faults/clear", [this](const httplib::Request&, httplib::Response& res) {
        clearFaults();
        sendJson(res, 200, {{"ok", true}});
    });
    route("GET", "/__control/health", [](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, {{"ok", true}});
    });
}

void Standin::install(httplib::Server& server) {
    for (const Route& r : routes_) {
        // The handler keeps a reference into routes_, so adding a route after this could move the
        // elements and leave it dangling. This object must also outlive the server's requests.
        auto handler = [this, &r](const httplib::Request& req, httplib::Response& res) { dispatch(r, req, res); };
        if (r.method == "GET") server.Get(r.pattern, handler);
        else if (r.method == "POST") server.Post(r.pattern, handler);
        else if (r.method == "PUT") server.Put(r.pattern, handler);
        else if (r.method == "DELETE") server.Delete(r.pattern, handler);
        else if (r.method == "PATCH") server.Patch(r.pattern, handler);
    }
    for (const ReaderRoute& r : readerRoutes_) {
        auto handler = [this, &r](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
            // The body has not been read yet, so the record holds an empty one.
            record(req);
            std::optional<Fault> fault = takeFault(req, "");
            // Only the hold is applied here; status, delay, drop and corruption are left to the
            // handler, which alone sees the bytes arrive.
            if (fault && !fault->hold.empty()) waitForRelease(fault->hold);
            r.handler(req, res, reader, fault);
        };
        if (r.method == "PUT") server.Put(r.pattern, handler);
        else if (r.method == "POST") server.Post(r.pattern, handler);
    }
}

}  // namespace standin
