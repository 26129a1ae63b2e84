// Large downloads and upload parts against peers that misbehave, through the
// real download step and the real part sender: servers of the test's own on
// loopback (silent, stalled, trickling, endless interim replies, codings,
// broken framing, bad trust) and a CONNECT proxy.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <thread>

#include "kavro_media/transfer_loop.h"
#include "kavro_uploader/streaming_put.h"
#include "standin/names.h"
#include "testsupport/test_peers.h"
#include "upload_test_support.h"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPaused = "Bad state: Download paused after repeated connection errors. ";
constexpr const char* kUploadPaused = "Bad state: Upload paused after repeated connection errors. ";
constexpr std::size_t kFileBytes = 200000;

std::string fileText() {
    std::string text(kFileBytes, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return text;
}

std::string ok(std::size_t length, const std::string& extra = {}) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

// Short limits for the cases that time out; the defaults come back after.
class ShortLimits {
public:
    explicit ShortLimits(std::chrono::milliseconds stall, std::chrono::milliseconds connect = 2000ms)
        : saved_(transferTimeouts()) {
        setTransferTimeouts({connect, stall});
    }
    ~ShortLimits() { setTransferTimeouts(saved_); }

private:
    TransferTimeouts saved_;
};

// Runs several tasks at once; each one's failure text is kept.
class Running {
public:
    void start(QCoro::Task<void> task) {
        const std::size_t i = results_.size();
        results_.emplace_back();
        tasks_.push_back(wrap(std::move(task), this, i));
    }
    bool allDone() const {
        return std::all_of(results_.begin(), results_.end(), [](const auto& r) { return r.has_value(); });
    }
    const std::vector<std::optional<std::string>>& results() const { return results_; }

private:
    static QCoro::Task<void> wrap(QCoro::Task<void> task, Running* self, std::size_t i) {
        std::string failure;
        try {
            co_await std::move(task);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        self->results_[i] = failure;
    }
    std::vector<QCoro::Task<void>> tasks_;
    std::vector<std::optional<std::string>> results_;
};

class LargeTransferTest : public UploadFixture {
protected:
    void SetUp() override {
        UploadFixture::SetUp();
        text = fileText();
    }
    void TearDown() override {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QSslConfiguration::setDefaultConfiguration(savedTls);
        KavroConfig::setCurrent(config);
    }

    // A collection of `count` files of `text` the signed-in user may download.
    std::vector<DesktopDownloadFile> seed(int count = 1) {
        Json files = Json::array();
        for (int i = 0; i < count; ++i)
            files.push_back({{"id", "f" + std::to_string(i)}, {"name", "clip" + std::to_string(i) + ".mov"},
                             {"category", "raw_videos"}, {"text", text}});
        standin.control(QStringLiteral("downloads/project"),
                        {{"projectId", "shoot"}, {"uids", {uid}}, {"files", files}});
        return runTask(backend->projectFiles(QStringLiteral("shoot")));
    }

    // A backend whose storage addresses lead to `port`, trusting `caFile`.
    std::shared_ptr<CreatorBackend> backendFor(std::uint16_t port, const QString& caFile) {
        KavroConfig routed = config;
        routed.standinHttpsPort = port;
        routed.standinCaFile = caFile;
        KavroConfig::setCurrent(routed);
        auto b = CreatorBackend::create(identity.get(), routed);
        b->retryWait = [](std::chrono::milliseconds) { return noWait(); };
        return b;
    }

    // The download's failure text, "" when it arrived whole.
    std::string download(const std::shared_ptr<CreatorBackend>& through, const DesktopDownloadFile& file,
                         const QString& target, std::chrono::milliseconds limit = 60s) {
        try {
            runTask(through->downloadProjectFile(target, file, {}, false, QStringLiteral("shoot")), limit);
        } catch (const std::exception& e) {
            return e.what();
        }
        QFile f(target);
        f.open(QIODevice::ReadOnly);
        return f.readAll().toStdString() == text ? "" : "(wrong bytes)";
    }

    // Release routing (the address itself, Qt's default trust, https only)
    // behind an application proxy that tunnels every name to the stand-in.
    ConnectProxy& behindProxy(ConnectProxyOptions options = {}, const QString& user = {}, const QString& password = {},
                              QNetworkProxy::ProxyType type = QNetworkProxy::HttpProxy) {
        proxy = std::make_unique<ConnectProxy>([this](const std::string&, std::uint16_t) { return standin.httpsPort(); },
                                               std::move(options));
        QSslConfiguration tls = savedTls;
        tls.setCaCertificates(QSslCertificate::fromPath(standin.caFile()));
        QSslConfiguration::setDefaultConfiguration(tls);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(type, QStringLiteral("127.0.0.1"), proxy->port(), user, password));
        config.standinBuild = false;  // a release build speaks https only
        config.functionsBaseUrl = QStringLiteral("https://127.0.0.1:%1/functions").arg(standin.httpsPort());
        KavroConfig::setCurrent(config);
        backend = makeBackend();
        return *proxy;
    }

    std::string text;
    QSslConfiguration savedTls = QSslConfiguration::defaultConfiguration();
    std::unique_ptr<ConnectProxy> proxy;
};

TEST_F(LargeTransferTest, HostileStorageHostsFailTheDownloadStepWithOurOwnWords) {
    const DesktopDownloadFile file = seed().front();
    const std::string body = text;
    const std::vector<std::string> names = standin::tlsNames();
    struct Case {
        const char* name;
        HostileServer::Serve serve;
        HostileServerOptions options;
        std::string failure;  // "" when the file must arrive whole
    };
    const std::vector<Case> cases = {
        {"a well-behaved host", [&](PeerConnection& c) { c.readHead(), c.write(ok(body.size()) + body); }, {names}, ""},
        {"a silent host", [](PeerConnection& c) { c.readHead(), c.holdUntilStopped(); }, {names},
         "The storage host did not answer in time."},
        {"a head stalled half-way",
         [](PeerConnection& c) { c.readHead(), c.write("HTTP/1.1 200 OK\r\nContent-Le"), c.holdUntilStopped(); }, {names},
         "The storage host did not answer in time."},
        {"a head trickling a byte at a time",
         [](PeerConnection& c) {
             c.readHead();
             c.write("HTTP/1.1 200 OK\r\nX-Slow: ");
             while (!c.stopping()) c.write("a"), std::this_thread::sleep_for(50ms);
         },
         {names}, "The storage host did not answer in time."},
        {"a body stalled mid-way",
         [&](PeerConnection& c) { c.readHead(), c.write(ok(body.size()) + body.substr(0, 100000)), c.holdUntilStopped(); },
         {names}, "The storage host did not answer in time."},
        {"endless interim replies",
         [](PeerConnection& c) {
             c.readHead();
             // Many to a write: one TLS record each would make a loaded
             // machine spend the stall limit on records alone.
             std::string burst;
             for (int i = 0; i < 64; ++i) burst += "HTTP/1.1 100 Continue\r\n\r\n";
             while (!c.stopping()) c.write(burst);
         },
         {names}, "The media request failed."},
        {"a head with one header line of 1 MB",
         [](PeerConnection& c) {
             c.readHead();
             c.write("HTTP/1.1 200 OK\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\nContent-Length: 0\r\n\r\n");
         },
         {names}, "The media request failed."},
        {"a gzip coding under chunked",
         [&](PeerConnection& c) {
             c.readHead();
             c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n10\r\n\x1f\x8b\x08\x00\x00\x00\x00\x00"
                     "\x00\x03\x01\x02\x03\x04\x05\x06\r\n0\r\n\r\n");
         },
         {names}, "The media request failed."},
        {"a body shorter than its length",
         [&](PeerConnection& c) { c.readHead(), c.write(ok(body.size()) + body.substr(10)); }, {names},
         "The connection to the storage host failed."},
        {"a body longer than the file",
         [&](PeerConnection& c) { c.readHead(), c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body + "0123456789"); },
         {names}, "The download exceeded its expected size."},
        {"a malformed chunk",
         [&](PeerConnection& c) { c.readHead(), c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"); },
         {names}, "The connection to the storage host failed."},
        {"conflicting lengths",
         [&](PeerConnection& c) { c.readHead(), c.write(ok(body.size(), "Content-Length: 12\r\n") + body); }, {names},
         "The media request failed."},
        {"a certificate from another authority", [&](PeerConnection& c) { c.readHead(), c.write(ok(body.size()) + body); },
         {names, true}, "The storage host's secure connection could not be verified."},
        {"a certificate for another name", [&](PeerConnection& c) { c.readHead(), c.write(ok(body.size()) + body); },
         {{"elsewhere.example"}}, "The storage host's secure connection could not be verified."},
        {"TLS older than 1.2", [&](PeerConnection& c) { c.readHead(), c.write(ok(body.size()) + body); },
         {names, false, true}, "The storage host's secure connection could not be verified."},
    };
    const ShortLimits limits(400ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer host(c.serve, c.options);
        const QString target = files.filePath(QString::fromLatin1(c.name).replace(' ', '-') + QStringLiteral(".mov"));
        QElapsedTimer clock;
        clock.start();
        const std::string failure = download(backendFor(host.port(), host.caFile()), file, target);
        EXPECT_EQ(failure, c.failure.empty() ? "" : kPaused + c.failure);
        EXPECT_LT(clock.elapsed(), 10000);
        if (!c.failure.empty()) {
            EXPECT_FALSE(QFileInfo::exists(target));
        }
    }
}

TEST_F(LargeTransferTest, AStuckDownloadNeverHoldsUpTheCancellationOfOthers) {
    const std::vector<DesktopDownloadFile> all = seed(17);
    HostileServer silent([](PeerConnection& c) { c.readHead(), c.holdUntilStopped(); }, {standin::tlsNames()});
    const auto through = backendFor(silent.port(), silent.caFile());
    Running downloads;
    for (const DesktopDownloadFile& file : all)
        downloads.start(through->downloadProjectFile(files.filePath(file.name), file, {}, false, QStringLiteral("shoot")));
    ASSERT_TRUE(waitUntil([&] { return silent.connections() == 17; }, 20s));
    spinFor(200ms);
    QElapsedTimer clock;
    clock.start();
    through->httpClient()->close();  // what signing out does
    ASSERT_TRUE(waitUntil([&] { return downloads.allDone(); }, 5s));
    EXPECT_LT(clock.elapsed(), 200);
    for (const auto& result : downloads.results()) EXPECT_NE(*result, "");
}

TEST_F(LargeTransferTest, APartAnsweredBeforeItWasSentIsNeverCounted) {
    // Parts larger than the socket buffers on both sides, so that a reply
    // after 64 KiB really comes before the part could have been sent.
    standin.control(QStringLiteral("uploads/config"), {{"partSize", 32 * kMiB}});
    const QString path = makeFile(QStringLiteral("ceremony.mov"), 40 * kMiB, true);
    struct Case {
        const char* name;
        HostileServer::Serve serve;
        std::string failure;
        std::string orFailure = {};  // where the peer's timing decides between two
    };
    const std::string early = ok(0);
    const std::vector<Case> cases = {
        // The close resets the connection with the rest of the part unread:
        // the reset breaks off the sending before or after the early answer
        // is read, which only the scheduler decides. Refused either way.
        {"answered 200 and closed after 64 KiB",
         [&](PeerConnection& c) { c.readHead(), c.readBytes(64 * 1024), c.write(early); },
         "The connection to the service was interrupted. Try again.",
         "The connection to the service failed. Try again."},
        {"answered 200 after 64 KiB, then read the rest",
         [&](PeerConnection& c) {
             c.readHead();
             c.readBytes(64 * 1024);
             c.write(early);
             std::this_thread::sleep_for(200ms);
             c.readBytes(32 * kMiB - 64 * 1024);
             c.holdUntilStopped();
         },
         "The connection to the service failed. Try again."},
        {"never read nor answered", [](PeerConnection& c) { c.readHead(), c.holdUntilStopped(); },
         "The connection to the service timed out. Try again."},
    };
    const ShortLimits limits(400ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer store(c.serve, {standin::tlsNames()});
        backend = backendFor(store.port(), store.caFile());
        QFile::remove(dataHome.filePath(QStringLiteral("Kavro Haven/resumable_uploads.json")));
        std::vector<double> progress;
        std::string failure;
        try {
            upload(path, UploadCategory::rawVideos, &progress);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (c.orFailure.empty() || failure != kUploadPaused + c.orFailure) {
            EXPECT_EQ(failure, kUploadPaused + c.failure);
        }
        EXPECT_EQ(store.connections(), 3) << "each attempt sends the first part again";
        for (double f : progress) EXPECT_LT(f, 32.0 / 40.0) << "the first part never counts as done";
    }
}

TEST_F(LargeTransferTest, BehindAProxyDownloadsAndPartsGoThroughOneTunnelEach) {
    const DesktopDownloadFile file = seed().front();
    ConnectProxy& through = behindProxy();
    EXPECT_EQ(download(backend, file, files.filePath(QStringLiteral("clip.mov"))), "");
    const std::string store = standin::objectStoreHost() + ":443";
    EXPECT_EQ(through.tunnels(), std::vector<std::string>{store});

    const QString path = makeFile(QStringLiteral("ceremony.mov"), 17 * kMiB);
    const qint64 before = streamingPutConnections.load();
    const QString fileId = upload(path, UploadCategory::rawVideos);
    const qint64 opened = streamingPutConnections.load() - before;
    EXPECT_EQ(object("objects/" + fileId.toStdString())["sha256"], sha256Of(path));
    EXPECT_LE(opened, 1) << "four parts, one connection at most";
    EXPECT_EQ(through.tunnels(), std::vector<std::string>(static_cast<std::size_t>(1 + opened), store));
}

TEST_F(LargeTransferTest, AProxyThatRefusesOrBreaksOffIsNamedAsTheCause) {
    const DesktopDownloadFile file = seed().front();
    using Answer = ConnectProxyOptions::Answer;
    const std::string asks =
        std::string(kPaused) + "The network proxy asks for a user name and password. Check the proxy settings.";
    const std::string broke =
        std::string(kPaused) + "The network proxy did not pass the request on. Check the proxy settings.";
    const std::string offered = "Proxy-Authorization: Basic a2F2cm86c2VjcmV0\r\n";  // kavro:secret
    struct Case {
        const char* name;
        ConnectProxyOptions options;
        QString user;
        QString password;
        QNetworkProxy::ProxyType type;
        std::string failure;  // "" when the file must arrive whole
    };
    const ConnectProxyOptions asking{"kavro:secret"};
    const ConnectProxyOptions askingThenClosing{"kavro:secret", true};
    const QString none;
    const auto http = QNetworkProxy::HttpProxy;
    const std::vector<Case> cases = {
        {"asks, none set", asking, none, none, http, asks},
        {"asks, the right ones set", asking, "kavro", "secret", http, ""},
        {"asks and closes after its 407, none set", askingThenClosing, none, none, http, asks},
        {"asks and closes after its 407, wrong ones set", askingThenClosing, "kavro", "wrong", http, asks},
        {"asks and closes after its 407, the right ones set", askingThenClosing, "kavro", "secret", http, ""},
        {"closes before it answers the CONNECT", {{}, false, Answer::close}, none, none, http, broke},
        {"a SOCKS5 proxy that closes before it answers", {{}, false, Answer::close}, none, none,
         QNetworkProxy::Socks5Proxy, broke},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectProxy& through = behindProxy(c.options, c.user, c.password, c.type);
        const std::string failure =
            download(backend, file, files.filePath(QString::fromLatin1(c.name).replace(' ', '-') + ".mov"));
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(failure.find("secret"), std::string::npos);
        if (c.failure.empty()) {
            // Offered with the first CONNECT, so a proxy that drops the
            // connection after a 407 never gets to refuse.
            EXPECT_EQ(through.refusals(), 0);
            EXPECT_EQ(through.tunnels().size(), 1u);
            ASSERT_FALSE(through.requests().empty());
            EXPECT_NE(through.requests().front().find(offered), std::string::npos);
        } else if (c.failure == broke) {
            EXPECT_EQ(through.connections(), 3) << "a proxy failure is tried three times, as any other";
        }
    }

    // The credentials go to the proxy alone, never to the storage host
    // through the tunnel; an upload's part passes the same proxy.
    ConnectProxy& through = behindProxy(askingThenClosing, QStringLiteral("kavro"), QStringLiteral("secret"));
    const QString path = makeFile(QStringLiteral("ceremony.mov"), kMiB);
    const QString fileId = upload(path, UploadCategory::rawVideos);
    EXPECT_EQ(object("objects/" + fileId.toStdString())["sha256"], sha256Of(path));
    EXPECT_EQ(through.refusals(), 0);
    const Json seen = standin.control(QStringLiteral("requests?prefix=/"));
    ASSERT_FALSE(seen.empty());
    for (const Json& request : seen) {
        for (const auto& [name, value] : request["headers"].items()) {
            EXPECT_NE(QString::fromStdString(name).toLower(), "proxy-authorization") << request["path"];
            EXPECT_EQ(value.get<std::string>().find("a2F2cm86c2VjcmV0"), std::string::npos) << request["path"];
        }
    }
}

TEST_F(LargeTransferTest, ConnectingEndsAtTheConnectLimit) {
    const DesktopDownloadFile file = seed().front();
    HostileServer handshakeless([](PeerConnection&) {}, {standin::tlsNames(), false, false, true});
    // The stall limit is far off: only the connect limit can end these.
    constexpr auto limit = 500ms;
    const ShortLimits limits(30s, limit);
    {
        SCOPED_TRACE("a host that accepts and never finishes TLS");
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(download(backendFor(handshakeless.port(), handshakeless.caFile()), file,
                           files.filePath(QStringLiteral("a.mov")), 20s),
                  std::string(kPaused) + "The storage host did not answer in time.");
        EXPECT_EQ(handshakeless.connections(), 3);
        EXPECT_GE(clock.elapsed(), 3 * limit.count());
        EXPECT_LT(clock.elapsed(), 3 * limit.count() + 8000);
    }
    {
        SCOPED_TRACE("a proxy that accepts and never answers the CONNECT");
        const ConnectProxy& silent = behindProxy({{}, false, ConnectProxyOptions::Answer::silence});
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(download(backend, file, files.filePath(QStringLiteral("b.mov")), 20s),
                  std::string(kPaused) + "The network proxy did not pass the request on. Check the proxy settings.");
        EXPECT_EQ(silent.requests().size(), 3u);
        EXPECT_GE(clock.elapsed(), 3 * limit.count());
        EXPECT_LT(clock.elapsed(), 3 * limit.count() + 8000);
    }
}

}  // namespace
}  // namespace kavro::test
