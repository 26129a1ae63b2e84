// kavro_standin: plays the identity service, the callable functions, the
// object store and the linked-folder API on loopback for tests and demos.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "standin/names.h"
#include "standin/standin.h"
#include "standin/test_ca.h"

namespace {

httplib::Server* gHttp = nullptr;
httplib::Server* gHttps = nullptr;

void stop(int) {
    if (gHttp) gHttp->stop();
    if (gHttps) gHttps->stop();
}

int usage() {
    std::cerr << "usage: kavro_standin [--port N] [--https-port N] [--ca-out FILE] [--tls-name NAME]... [--demo]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = KAVRO_CFG_STANDIN_HTTP_PORT;
    int httpsPort = KAVRO_CFG_STANDIN_HTTPS_PORT;
    std::string caOut = KAVRO_CFG_STANDIN_CA_FILE;
    std::vector<std::string> names = standin::tlsNames();
    standin::Standin service;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a);
            return argv[++i];
        };
        try {
            if (a == "--port") port = std::stoi(next());
            else if (a == "--https-port") httpsPort = std::stoi(next());
            else if (a == "--ca-out") caOut = next();
            else if (a == "--tls-name") names.push_back(next());
            else if (a == "--demo") service.demo = true;
            else return usage();
        } catch (const std::exception&) {
            return usage();
        }
    }

    standin::TestCa ca;
    standin::makeTestCa(ca, names);
    if (!caOut.empty()) {
        std::filesystem::create_directories(std::filesystem::path(caOut).parent_path());
        std::ofstream(caOut, std::ios::trunc) << ca.caPem();
    }

    service.registerBuiltins();
    for (auto registrar : standin::modules()) registrar(service);

    httplib::Server http;
    httplib::SSLServer https(ca.serverCert, ca.serverKey);
    if (!https.is_valid()) {
        std::cerr << "kavro_standin: TLS set-up failed\n";
        return 1;
    }
    // Small replies must not wait for delayed ACKs: every request would
    // otherwise pay tens of milliseconds, which real services do not.
    http.set_tcp_nodelay(true);
    https.set_tcp_nodelay(true);
    service.install(http);
    service.install(https);
    gHttp = &http;
    gHttps = &https;

    auto bind = [](httplib::Server& s, int wanted) {
        if (wanted == 0) return s.bind_to_any_port("127.0.0.1");
        return s.bind_to_port("127.0.0.1", wanted) ? wanted : -1;
    };
    service.httpPort = bind(http, port);
    service.httpsPort = bind(https, httpsPort);
    if (service.httpPort <= 0 || service.httpsPort <= 0) {
        std::cerr << "kavro_standin: cannot listen on the requested ports\n";
        return 1;
    }
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    std::signal(SIGPIPE, SIG_IGN);

    std::thread httpsThread([&] { https.listen_after_bind(); });
    for (auto& start : service.onStart) start();
    std::printf("listening http=%d https=%d\n", service.httpPort, service.httpsPort);
    std::fflush(stdout);
    http.listen_after_bind();
    https.stop();
    httpsThread.join();
    return 0;
}
