// Test routes for bounded media requests, served on both ports; over HTTPS
// they answer for every approved-looking name the test certificate carries.
#include <openssl/ssl.h>

#include <algorithm>
#include <string>

#include "standin/standin.h"

namespace {

// Serves computed bytes, echoes of requests, a redirect and chosen status codes, so that a
// client's handling of each can be tested. The byte at position p is the letter 'a' + p % 26, so
// any slice can be checked without a reference file: offset 25 and count 3 give "zab". The HTTP
// library calls the byte route's providers repeatedly with a growing offset, and each call works
// out its piece from that offset alone, with no state kept in between.
std::string patternBytes(size_t offset, size_t count) {
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>('a' + (offset + i) % 26);
    return out;
}

void echo(const httplib::Request& req, httplib::Response& res) {
    standin::Json headers = standin::Json::object();
    // A header sent more than once keeps only its last value here.
    for (const auto& [k, v] : req.headers) headers[k] = v;
    // Stays empty over plain HTTP and when the client names no host in the handshake.
    std::string sni;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    if (req.ssl) {
        if (const char* name = SSL_get_servername(req.ssl, TLSEXT_NAMETYPE_host_name)) sni = name;
    }
#endif
    standin::Standin::sendJson(res, 200,
                               {{"method", req.method},
                                {"host", req.get_header_value("Host")},
                                {"sni", sni},
                                {"tls", req.ssl != nullptr},
                                {"path", req.path},
                                {"query", req.get_param_value("q")},
                                {"body", req.body},
                                {"headers", headers}});
}

}  // namespace

KAVRO_STANDIN_MODULE(registerMediaHosts) {
    // GET /__media/bytes/N?mode=declared|chunked|short[&send=K]: N bytes,
    // with or without a declared length; "short" declares N, sends K and
    // drops the connection.
    standin.route("GET", R"(/__media/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const size_t total = std::stoull(req.matches[1]);
        if (req.get_param_value("mode") == "chunked") {
            res.set_chunked_content_provider("application/octet-stream",
                                             [total](size_t offset, httplib::DataSink& sink) {
                                                 // For N = 20000 the calls send 16384 and then 3616
                                                 // bytes. For N = 0 nothing is written and the body
                                                 // ends at once.
                                                 const size_t n = std::min<size_t>(16384, total - offset);
                                                 if (n > 0) sink.write(patternBytes(offset, n).data(), n);
                                                 // Without a declared length only done() ends the
                                                 // body.
                                                 if (offset + n >= total) sink.done();
                                                 return true;
                                             });
            return;
        }
        // K is capped at N, so "short" never sends more than it declares.
        const size_t send = req.get_param_value("mode") == "short"
                                ? std::min<size_t>(total, std::stoull(req.get_param_value("send")))
                                : total;
        res.set_content_provider(total, "application/octet-stream",
                                 [send](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // With N = 100 and K = 40 the first call sends 40 bytes and
                                     // the next arrives at offset 40 and fails, leaving the client
                                     // 60 bytes short.
                                     if (offset >= send) return false;  // drop the connection
                                     const size_t n = std::min<size_t>({length, 16384, send - offset});
                                     sink.write(patternBytes(offset, n).data(), n);
                                     return true;
                                 });
    });
    standin.route("GET", "/__media/redirect", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        // The .invalid domain is reserved and never resolves, so a client that follows the
        // redirect cannot reach a host.
        res.set_header("Location", "https://elsewhere.invalid/taken");
        res.set_content("moved", "text/plain");
    });
    standin.route("GET", R"(/__media/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("status body", "text/plain");
    });
    for (const char* method : {"GET", "POST", "PUT"}) standin.route(method, "/__media/echo", echo);
}
