// kavro_standin: plays the identity service, the callable functions, the
// object store and the linked-folder API on loopback for tests and demos.
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>

#include "standin/ca_store.h"
#include "standin/mega_folders.h"
#include "standin/names.h"
#include "standin/object_store.h"
#include "standin/scratch_folders.h"
#include "standin/standin.h"
#include "standin/test_ca.h"

namespace {

httplib::Server* gHttp = nullptr;
httplib::Server* gHttps = nullptr;
standin::Standin* gService = nullptr;

// Waits for SIGTERM or SIGINT on a thread of its own. The servers stop at
// once; a worker still holding a kept-alive client (the application keeps its
// connections for the next request) would hold the exit for as long as its
// keep-alive lasts, so after a moment the process ends without waiting for it.
void watchForStop(sigset_t signals) {
    int received = 0;
    sigwait(&signals, &received);
    if (gService) gService->stopping = true;
    if (gHttp) gHttp->stop();
    if (gHttps) gHttps->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    standin::endProcess(0);
}

int usage() {
    std::cerr << "usage: kavro_standin [--port N] [--https-port N] [--ca-out FILE] [--tls-name NAME]... "
                 "[--store-dir DIR] [--demo] [--linked-folder DIR]...\n";
    return 2;
}

// Exclusive listening sockets: cpp-httplib's default adds SO_REUSEPORT, with
// which a second stand-in on the same port starts silently and the two split
// the connections. SO_REUSEADDR alone only skips waiting out TIME_WAIT.
void exclusiveSocket(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// A real object store keeps a connection for many requests and reads large
// pieces; cpp-httplib closes after 5 requests and reads 4 KiB per call.
void serveLikeAStore(httplib::Server& server) {
    server.set_socket_options(exclusiveSocket);
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(60);
    // Small replies must not wait for delayed ACKs: every request would
    // otherwise pay tens of milliseconds, which real services do not.
    server.set_tcp_nodelay(true);
    // Each kept connection holds a worker: the application's own connections
    // (calls, images, uploads) must never leave a test's control request
    // waiting for a kept one to time out.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
}

// Binds exclusively; port 0 takes a free port. Returns the port, -1 on failure.
int bindPort(httplib::Server& server, int wanted) {
    if (wanted == 0) return server.bind_to_any_port("127.0.0.1");
    return server.bind_to_port("127.0.0.1", wanted) ? wanted : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int port = KAVRO_CFG_STANDIN_HTTP_PORT;
    int httpsPort = KAVRO_CFG_STANDIN_HTTPS_PORT;
    std::string caOut = KAVRO_CFG_STANDIN_CA_FILE;
    std::vector<std::string> names = standin::tlsNames();
    std::vector<std::string> linkedFolders;
    // Blocked before any thread starts, so only the watcher takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    standin::Standin service;
    gService = &service;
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
            else if (a == "--store-dir") {
                const std::string dir = next();
                if (!standin::objectstore::setFolder(dir)) {
                    std::cerr << "kavro_standin: --store-dir " << dir << " is not a folder\n";
                    return 2;
                }
            }
            else if (a == "--demo") service.demo = true;
            else if (a == "--linked-folder") linkedFolders.push_back(next());
            else return usage();
        } catch (const std::exception&) {
            return usage();
        }
    }

    standin::TestCa ca;
    try {
        // Without a file a throw-away authority that nobody else trusts.
        if (caOut.empty()) standin::makeAuthority(ca);
        else standin::keepAuthority(ca, caOut);
        standin::makeServerCertificate(ca, names);
    } catch (const std::exception& e) {
        std::cerr << "kavro_standin: " << e.what() << "\n";
        return 1;
    }

    service.registerBuiltins();
    for (auto registrar : standin::modules()) registrar(service);
    for (const std::string& dir : linkedFolders) {
        try {
            // After the modules: the demo accounts exist when the links join them.
            standin::linkFolderToDemoAccounts(service, standin::serveLinkedFolder(dir));
        } catch (const std::exception& e) {
            std::cerr << "kavro_standin: " << e.what() << "\n";
            return 1;
        }
    }

    httplib::Server http;
    httplib::SSLServer https(ca.serverCert, ca.serverKey);
    if (!https.is_valid()) {
        std::cerr << "kavro_standin: TLS set-up failed\n";
        return 1;
    }
    serveLikeAStore(http);
    serveLikeAStore(https);
    service.install(http);
    service.install(https);
    gHttp = &http;
    gHttps = &https;

    service.httpPort = bindPort(http, port);
    if (service.httpPort <= 0) {
        std::cerr << "kavro_standin: cannot listen on port " << port << " (already in use?)\n";
        return 1;
    }
    service.httpsPort = bindPort(https, httpsPort);
    if (service.httpsPort <= 0) {
        std::cerr << "kavro_standin: cannot listen on port " << httpsPort << " (already in use?)\n";
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::thread(watchForStop, stopSignals).detach();

    std::thread httpsThread([&] { https.listen_after_bind(); });
    for (auto& start : service.onStart) start();
    std::printf("listening http=%d https=%d\n", service.httpPort, service.httpsPort);
    std::fflush(stdout);
    http.listen_after_bind();
    https.stop();
    httpsThread.join();
    for (auto& finish : service.onStop) finish();
    // The same end as the watcher's, whichever comes first.
    standin::endProcess(0);
}
