// Large downloads and upload parts against peers that misbehave, through the
// real download step and the real part sender: servers of the test's own on
// loopback (silent, stalled, trickling, endless interim replies, codings,
// broken framing, bad trust) and a CONNECT proxy.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavro_media/media_http.h"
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

QCoro::Task<void> withoutResult(QCoro::Task<QString> task) { co_await std::move(task); }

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
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QSslConfiguration::setDefaultConfiguration(savedTls);
        KavroConfig::setCurrent(config);
    }

    // A collection of `count` files of `text` the signed-in user may download,
    // listed with their digests or without.
    std::vector<DesktopDownloadFile> seed(int count = 1, bool withDigests = true) {
        Json files = Json::array();
        for (int i = 0; i < count; ++i) {
            files.push_back({{"id", "f" + std::to_string(i)}, {"name", "clip" + std::to_string(i) + ".mov"},
                             {"category", "raw_videos"}, {"text", text}});
            if (!withDigests) files.back()["sha256"] = nullptr;
        }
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
        ConnectProxy& started = startProxy(std::move(options));
        QNetworkProxy::setApplicationProxy(QNetworkProxy(type, QStringLiteral("127.0.0.1"), started.port(), user, password));
        return started;
    }

    // The proxy, with the rest of release routing; the caller tells Qt of it.
    ConnectProxy& startProxy(ConnectProxyOptions options, std::uint16_t to = 0) {
        const std::uint16_t port = to ? to : standin.httpsPort();
        proxy = std::make_unique<ConnectProxy>([port](const std::string&, std::uint16_t) { return port; },
                                               std::move(options));
        forgetProxySchemes();
        QSslConfiguration tls = savedTls;
        tls.setCaCertificates(QSslCertificate::fromPath(standin.caFile()));
        QSslConfiguration::setDefaultConfiguration(tls);
        config.standinBuild = false;  // a release build speaks https only
        config.functionsBaseUrl = QStringLiteral("https://127.0.0.1:%1/functions").arg(standin.httpsPort());
        KavroConfig::setCurrent(config);
        backend = makeBackend();
        return *proxy;
    }

    // One callable function through a guarded Qt manager, to a name only the
    // proxy hears of; its failure text, "" when it succeeded.
    std::string qtRequestFailure() {
        KavroConfig release = config;
        release.standinBuild = false;
        release.functionsBaseUrl = QStringLiteral("https://functions.kavro-haven.test/functions");
        const auto through = CreatorBackend::create(nullptr, release);
        try {
            runTask(through->_call(std::string("getAppVersionPolicy"), Json{{"platform", "linux"}}, false));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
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

// Replies of a host for a resume across two runs of the app.
struct ResumeReplies {
    std::string text;     // the file as the first run saw it
    std::string changed;  // the same size, other bytes: the file as the host has it by the resume
    std::size_t half;
    explicit ResumeReplies(std::string first) : text(std::move(first)), changed(text), half(text.size() / 2) {
        for (char& c : changed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The whole file announced, `content` sent; `extra` are header lines.
    std::string whole(const std::string& content, const std::string& extra) const {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n" + extra + "\r\n" + content;
    }
    // The first run's reply, broken off half-way.
    std::string brokenOff(const std::string& extra) const { return whole(text.substr(0, half), extra); }
    // The rest of `content` with a Content-Range that matches the resume.
    std::string rest(const std::string& content, const std::string& extra) const {
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(half) + "-" +
               std::to_string(text.size() - 1) + "/" + std::to_string(text.size()) +
               "\r\nContent-Length: " + std::to_string(text.size() - half) + "\r\n" + extra + "\r\n" +
               content.substr(half);
    }
    // What a host that changed the file sends: the rest of it for a range, else all of it.
    std::function<std::string(const std::string&)> splicing(const std::string& extra) const {
        return [this, extra](const std::string& head) {
            return head.find("\r\nRange:") != std::string::npos ? rest(changed, extra) : whole(changed, extra);
        };
    }
};

// The Range and If-Range lines of a request head, "|" between them.
std::string resumeLines(const std::string& head) {
    std::string lines;
    for (const char* name : {"\r\nRange: ", "\r\nIf-Range: "}) {
        const auto at = head.find(name);
        if (at == std::string::npos) continue;
        if (!lines.empty()) lines += "|";
        lines += head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    }
    return lines;
}

TEST_F(LargeTransferTest, AResumeWithoutTheServicesDigestNeverSplicesTwoVersions) {
    const DesktopDownloadFile file = seed(1, false).front();
    ASSERT_TRUE(file.sha256.isEmpty());
    const ResumeReplies r(text);
    using Answer = std::function<std::string(const std::string& head)>;
    const std::string v1 = "ETag: \"v1\"\r\n", v2 = "ETag: \"v2\"\r\n";
    const std::string d1 = "Last-Modified: Tue, 01 Sep 2026 10:00:00 GMT\r\n";
    const std::string d2 = "Last-Modified: Wed, 02 Sep 2026 10:00:00 GMT\r\n";
    // The reply's own date: in the second its Last-Modified names, or one later.
    const std::string sameSecond = "Date: Tue, 01 Sep 2026 10:00:00 GMT\r\n";
    const std::string secondLater = "Date: Tue, 01 Sep 2026 10:00:01 GMT\r\n";
    const std::string range = "Range: bytes=" + std::to_string(r.half) + "-";
    const std::string resumedV1 = range + "|If-Range: \"v1\"";
    const std::string resumedD1 = range + "|If-Range: Tue, 01 Sep 2026 10:00:00 GMT";
    // A 416 to any range (the host's file ends before the bytes kept), the
    // unchanged file to a request without one.
    const Answer noSuchRange = [&](const std::string& head) {
        if (head.find("\r\nRange:") == std::string::npos) return r.whole(r.text, v1);
        return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(r.text.size()) +
               "\r\nContent-Length: 0\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::string first;                // header lines of the first run's reply
        std::vector<Answer> answers;      // the second run's replies, one per request
        std::vector<std::string> resumes; // the second run's Range and If-Range lines, per request
        const std::string* arrives;
    };
    const std::vector<Case> cases = {
        {"no validator: starts over", "", {r.splicing("")}, {""}, &r.changed},
        {"a Last-Modified in the second of the reply's Date: starts over", d1 + sameSecond,
         {r.splicing(d1 + sameSecond)}, {""}, &r.changed},
        {"a Last-Modified without a Date: starts over", d1, {r.splicing(d1)}, {""}, &r.changed},
        {"a weak ETag with a strong Last-Modified: starts over", "ETag: W/\"v1\"\r\n" + d1 + secondLater,
         {r.splicing("ETag: W/\"v2\"\r\n" + d1)}, {""}, &r.changed},
        {"a strong Last-Modified, the file unchanged: resumed", d1 + secondLater,
         {[&](const std::string&) { return r.rest(r.text, d1); }}, {resumedD1}, &r.text},
        {"a strong Last-Modified, and a range of another date", d1 + secondLater,
         {r.splicing(d2), r.splicing(d2)}, {resumedD1, ""}, &r.changed},
        {"a strong Last-Modified, and a range that now carries an ETag", d1 + secondLater,
         {r.splicing(d1 + v2), r.splicing(d1 + v2)}, {resumedD1, ""}, &r.changed},
        {"a strong Last-Modified, and the host sends the changed file whole", d1 + secondLater,
         {[&](const std::string& head) {
             return head.find("If-Range: Tue, 01 Sep 2026 10:00:00 GMT") != std::string::npos ? r.whole(r.changed, d2)
                                                                                            : r.rest(r.changed, d2);
         }},
         {resumedD1}, &r.changed},
        {"an ETag, and the host ignores If-Range for the changed file", v1, {r.splicing(v2), r.splicing(v2)},
         {resumedV1, ""}, &r.changed},
        {"an ETag, and a range that names it weakly", v1, {r.splicing("ETag: W/\"v1\"\r\n"), r.splicing(v2)},
         {resumedV1, ""}, &r.changed},
        {"an ETag, and the host leaves it out of the range", v1, {r.splicing(""), r.splicing(v2)}, {resumedV1, ""},
         &r.changed},
        {"an ETag, the file unchanged: resumed", v1, {[&](const std::string&) { return r.rest(r.text, v1); }},
         {resumedV1}, &r.text},
        {"an ETag, and the host has no such range any more: starts over", v1, {noSuchRange, noSuchRange},
         {resumedV1, ""}, &r.text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<std::string> heads;
        HostileServer host(
            [&](PeerConnection& p) {
                const std::string head = p.readHead();
                std::size_t n = 0;
                {
                    std::lock_guard lock(mutex);
                    heads.push_back(head);
                    n = heads.size();
                }
                if (n == 1) p.write(r.brokenOff(c.first));
                else if (n - 1 <= c.answers.size()) p.write(c.answers[n - 2](head));
            },
            {standin::tlsNames()});
        const QString target = files.filePath(QStringLiteral("resumed-%1.mov").arg(&c - cases.data()));
        // The first run ends after the break, as when the app quits: its
        // partial and receipt stay behind.
        const auto firstRun = backendFor(host.port(), host.caFile());
        firstRun->retryWait = [client = firstRun->httpClient()](std::chrono::milliseconds) {
            client->close();
            return noWait();
        };
        EXPECT_NE(download(firstRun, file, target), "");
        const QString partial = firstRun->_destinationFor(QStringLiteral("shoot"), file, target, false).partial();
        ASSERT_EQ(QFileInfo(partial).size(), static_cast<qint64>(r.half));
        ASSERT_EQ(heads.size(), 1u);

        const std::string failure = download(backendFor(host.port(), host.caFile()), file, target);
        QFile saved(target);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << failure;
        EXPECT_TRUE(saved.readAll().toStdString() == *c.arrives) << "the file is not one version whole";
        std::vector<std::string> resumes;
        for (std::size_t i = 1; i < heads.size(); ++i) resumes.push_back(resumeLines(heads[i]));
        EXPECT_EQ(resumes, c.resumes);
    }
}

TEST_F(LargeTransferTest, AResumeThatStartsOverDropsTheKeptBytesBeforeItRecordsTheNewValidator) {
    const DesktopDownloadFile file = seed(1, false).front();
    const ResumeReplies r(text);
    const QString target = files.filePath(QStringLiteral("restarted.mov"));
    std::optional<DownloadDestination> destination;
    std::atomic<qint64> keptWhileRecording{-2};
    std::string recorded;
    std::atomic<int> requests{0};
    HostileServer host(
        [&](PeerConnection& p) {
            p.readHead();
            const int n = ++requests;
            if (n == 1) return p.write(r.brokenOff("ETag: \"v1\"\r\n"));
            if (n > 2) return p.write(r.whole(r.changed, "ETag: \"v2\"\r\n"));
            // The resume is answered with the changed file whole. The
            // receipt's next write goes into a pipe, which holds the writer
            // until it is read: what the partial holds then is what a crash
            // at that moment would leave under the new validator.
            const QString pipe = destination->receiptPath() + QStringLiteral(".tmp");
            ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
            const int fd = ::open(QFile::encodeName(pipe).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            p.write(r.whole(r.changed, "ETag: \"v2\"\r\n"));
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 20000) == 1) {
                const QFileInfo kept(destination->partial());
                keptWhileRecording = kept.exists() ? kept.size() : -1;
                char buffer[4096];
                while (::poll(&ready, 1, 5000) == 1) {
                    const ssize_t got = ::read(fd, buffer, sizeof buffer);
                    if (got <= 0) break;
                    recorded.append(buffer, static_cast<std::size_t>(got));
                }
            }
            ::close(fd);
        },
        {standin::tlsNames()});
    const auto firstRun = backendFor(host.port(), host.caFile());
    destination.emplace(firstRun->_destinationFor(QStringLiteral("shoot"), file, target, false));
    firstRun->retryWait = [client = firstRun->httpClient()](std::chrono::milliseconds) {
        client->close();
        return noWait();
    };
    EXPECT_NE(download(firstRun, file, target), "");
    ASSERT_EQ(QFileInfo(destination->partial()).size(), static_cast<qint64>(r.half));

    download(backendFor(host.port(), host.caFile()), file, target);
    EXPECT_NE(recorded.find("v2"), std::string::npos) << recorded;
    EXPECT_LE(keptWhileRecording.load(), 0) << "the old bytes were still kept when the new validator was recorded";
}

TEST_F(LargeTransferTest, ASignOutEndsEveryStuckDownloadAtOnce) {
    // Seventeen downloads held by a silent host, and one more waiting to try
    // again after its host refused it.
    const std::vector<DesktopDownloadFile> all = seed(18);
    std::atomic<int> asked{0};
    HostileServer silent(
        [&asked](PeerConnection& c) {
            c.readHead();
            if (++asked == 18) c.write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
            c.holdUntilStopped();
        },
        {standin::tlsNames()});
    const auto through = backendFor(silent.port(), silent.caFile());
    int waiting = 0;
    through->retryWait = [&waiting](std::chrono::milliseconds delay) {
        ++waiting;
        return waitRealTime(delay);  // the real waits of 1 s and 2 s between attempts
    };
    Running downloads;
    for (const DesktopDownloadFile& file : all)
        downloads.start(through->downloadProjectFile(files.filePath(file.name), file, {}, false, QStringLiteral("shoot")));
    ASSERT_TRUE(waitUntil([&] { return waiting == 1; }, 20s));
    ASSERT_EQ(asked.load(), 18);
    // The service is slow to end the session: the transfers end all the same
    // the moment the sign-out begins, and the service is still told.
    fault({{"path", "/functions/endDesktopSession"}, {"hold", "end-session"}});
    QElapsedTimer clock;
    clock.start();
    Running signingOut;
    signingOut.start(through->signOut());
    ASSERT_TRUE(waitUntil([&] { return downloads.allDone(); }, 5s));
    EXPECT_LT(clock.elapsed(), 200) << "no download may wait to try again, nor for the service, once signing out";
    EXPECT_FALSE(signingOut.allDone()) << "the service's answer was not waited for";
    for (const auto& result : downloads.results()) EXPECT_EQ(*result, kDesktopSessionRevokedText);
    EXPECT_EQ(silent.connections(), 18);
    EXPECT_EQ(waiting, 1);
    standin.control(QStringLiteral("faults/release"), {{"hold", "end-session"}});
    ASSERT_TRUE(waitUntil([&] { return signingOut.allDone(); }, 10s));
    EXPECT_EQ(*signingOut.results().front(), "");
    EXPECT_EQ(calls("endDesktopSession"), 1u);
}

TEST_F(LargeTransferTest, ASignOutEndsTransfersWaitingForTheirStorageAddresses) {
    const DesktopDownloadFile file = seed().front();
    const QString path = makeFile(QStringLiteral("ceremony.mov"), 17 * kMiB);
    struct Case {
        const char* function;
        bool upload;
    };
    const std::vector<Case> cases = {{"getR2FileUrl", false}, {"getR2MultipartUploadPartUrls", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        signIn();
        backend = makeBackend();
        // The service holds the address request, and then the end of the
        // session; only the sign-out's start can end the transfer meanwhile.
        backend->endSessionTimeout = std::chrono::minutes(2);
        fault({{"path", std::string("/functions/") + c.function}, {"hold", "address"}});
        Running transfer;
        if (c.upload)
            transfer.start(withoutResult(backend->uploadFile(std::nullopt, UploadCategory::rawVideos, path, {}, project)));
        else transfer.start(backend->downloadProjectFile(files.filePath(file.name), file, {}, false, "shoot"));
        ASSERT_TRUE(waitUntil([&] { return standin.control(QStringLiteral("faults/held?hold=address"))["held"] == 1; },
                              20s));
        fault({{"path", "/functions/endDesktopSession"}, {"hold", "end-session"}});
        const std::size_t endings = calls("endDesktopSession");
        Running signingOut;
        signingOut.start(backend->signOut());
        ASSERT_TRUE(waitUntil([&] { return transfer.allDone(); }, 20s));
        EXPECT_FALSE(signingOut.allDone()) << "the service's answer was not waited for";
        EXPECT_EQ(*transfer.results().front(), kDesktopSessionRevokedText);
        standin.control(QStringLiteral("faults/release"), {{"hold", "end-session"}});
        standin.control(QStringLiteral("faults/release"), {{"hold", "address"}});
        ASSERT_TRUE(waitUntil([&] { return signingOut.allDone(); }, 20s));
        EXPECT_EQ(*signingOut.results().front(), "");
        EXPECT_EQ(calls("endDesktopSession"), endings + 1) << "the service is still told";
        standin.control(QStringLiteral("faults/clear"));
    }
}

TEST_F(LargeTransferTest, ClosingTheClientEndsLargeTransfersWhileThisThreadIsBusy) {
    const DesktopDownloadFile file = seed().front();
    const QString path = makeFile(QStringLiteral("ceremony.mov"), 17 * kMiB);
    struct Case {
        const char* name;
        bool upload;
    };
    const std::vector<Case> cases = {{"a download", false}, {"an upload's part", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> asked{false};
        std::atomic<bool> closedByClient{false};
        HostileServer host(
            [&](PeerConnection& p) {
                p.readHead();
                asked = true;
                closedByClient = p.readUntilClosed();
            },
            {standin::tlsNames()});
        backend = backendFor(host.port(), host.caFile());
        Running running;
        if (c.upload)
            running.start(withoutResult(backend->uploadFile(std::nullopt, UploadCategory::rawVideos, path, {}, project)));
        else running.start(backend->downloadProjectFile(files.filePath("held.mov"), file, {}, false, "shoot"));
        ASSERT_TRUE(waitUntil([&] { return asked.load(); }, 20s));
        backend->httpClient()->close();
        // No event loop runs from here: only the close itself can end the
        // transfer on the transfer thread, not a later look at the client.
        EXPECT_TRUE(kavro::test::waitBlocking([&] { return closedByClient.load(); }, 5s));
        ASSERT_TRUE(waitUntil([&] { return running.allDone(); }, 10s));
        EXPECT_NE(*running.results().front(), "");
    }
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
    const ConnectProxyOptions asking{.credentials = "kavro:secret"};
    const ConnectProxyOptions askingThenClosing{.credentials = "kavro:secret", .closeAfterRefusal = true};
    const QString none;
    const auto http = QNetworkProxy::HttpProxy;
    std::string manyLines;
    for (int i = 0; i < 100000; ++i) manyLines += "X-Line: " + std::to_string(i) + "\r\n";
    const std::vector<Case> cases = {
        {"asks, none set", asking, none, none, http, asks},
        {"asks, the right ones set", asking, "kavro", "secret", http, ""},
        {"asks and closes after its 407, none set", askingThenClosing, none, none, http, asks},
        {"asks and closes after its 407, wrong ones set", askingThenClosing, "kavro", "wrong", http, asks},
        {"asks and closes after its 407, the right ones set", askingThenClosing, "kavro", "secret", http, ""},
        {"closes before it answers the CONNECT", {.answer = Answer::close}, none, none, http, broke},
        {"a SOCKS5 proxy that closes before it answers", {.answer = Answer::close}, none, none,
         QNetworkProxy::Socks5Proxy, broke},
        // Opened with a reply no client takes: the proxy's failure, not the storage host's.
        {"opens the tunnel with a header line of 1 MiB",
         {.tunnelReplyHeaders = "X-Long: " + std::string(1 << 20, 'a') + "\r\n"}, none, none, http, broke},
        {"opens the tunnel with 100,000 header lines", {.tunnelReplyHeaders = manyLines}, none, none, http, broke},
        // Nothing was verified: the tunnel ended before the host said a word.
        {"opens the tunnel, then closes it", {.accepted = Answer::openThenClose}, none, none, http, broke},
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

    {
        SCOPED_TRACE("passes the request on to a host whose certificate does not verify");
        HostileServer untrusted([](PeerConnection& c) { c.readHead(); }, {standin::tlsNames(), true});
        const ConnectProxy& through = startProxy({}, untrusted.port());
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), through.port()));
        EXPECT_EQ(download(backend, file, files.filePath(QStringLiteral("untrusted.mov"))),
                  std::string(kPaused) + "The storage host's secure connection could not be verified.");
        EXPECT_EQ(through.tunnels().size(), 3u);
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

TEST_F(LargeTransferTest, AProxyThatAsksForDigestOrNtlmIsAnsweredInItsOwnScheme) {
    const DesktopDownloadFile file = seed().front();
    using Scheme = ConnectProxyOptions::Scheme;
    const std::string asks =
        std::string(kPaused) + "The network proxy asks for a user name and password. Check the proxy settings.";
    struct Case {
        const char* name;
        Scheme scheme;
        QString password;  // the proxy's is "s3cret" unless the case is about another
        std::string right;
        std::string failure;  // "" when the file must arrive whole
    };
    const std::vector<Case> cases = {
        {"Digest, the right password", Scheme::digest, "s3cret", "s3cret", ""},
        {"Digest, a wrong password", Scheme::digest, "wrong", "s3cret", asks},
        {"NTLM, the right password", Scheme::ntlm, "s3cret", "s3cret", ""},
        // Latin-1 beyond ASCII: the NT hash is taken over the real characters.
        {"NTLM, a password beyond ASCII", Scheme::ntlm, QString::fromUtf8("p\u00e4ssw\u00f6rd"),
         "p\u00e4ssw\u00f6rd", ""},
        {"NTLM, a wrong password", Scheme::ntlm, "wrong", "s3cret", asks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectProxyOptions options;
        options.credentials = "kavro:" + c.right;
        options.scheme = c.scheme;
        ConnectProxy& through = behindProxy(options, QStringLiteral("kavro"), c.password);
        const std::string failure =
            download(backend, file, files.filePath(QString::fromLatin1(c.name).replace(' ', '-') + ".mov"));
        EXPECT_EQ(failure, c.failure);
        // Basic went with the very first CONNECT only: once the proxy named
        // its own scheme, that one was answered.
        EXPECT_EQ(through.basicOffers(), std::vector<std::string>{"kavro:" + c.password.toStdString()});
        if (!c.failure.empty()) {
            EXPECT_TRUE(through.tunnels().empty());
            EXPECT_LE(through.requests().size(), 9u) << "at most three CONNECTs for each of the three attempts";
            continue;
        }
        EXPECT_EQ(through.tunnels().size(), 1u);
        EXPECT_LE(through.requests().size(), 3u) << "Basic, then the proxy's own scheme in at most two steps";
        // A later transfer through the same proxy, on a connection of its
        // own, answers the proxy's scheme at once.
        through.dropConnections();
        const QString path = makeFile(QStringLiteral("ceremony.mov"), kMiB);
        const QString fileId = upload(path, UploadCategory::rawVideos);
        EXPECT_EQ(object("objects/" + fileId.toStdString())["sha256"], sha256Of(path));
        EXPECT_EQ(through.tunnels().size(), 2u);
        EXPECT_EQ(through.basicOffers().size(), 1u);
    }
}

TEST_F(LargeTransferTest, TheProxyGetsTheUserNameAndPasswordByteForByte) {
    const DesktopDownloadFile file = seed().front();
    using Scheme = ConnectProxyOptions::Scheme;
    struct Case {
        const char* user;
        const char* password;
        Scheme scheme;
    };
    // Texts that an unescaping step would change, or refuse.
    const std::vector<Case> cases = {
        {"kavro", "p:a@s%25\u20ac\u00e9", Scheme::basic},
        {"kavro", "a%41b", Scheme::basic},
        {"kavro", "a%00b", Scheme::basic},
        {"kavro", "100% %zz %", Scheme::basic},
        {"u%41 \u00e9+x", "x:y", Scheme::basic},
        {"kavro", "p:a@s%25\u20ac\u00e9", Scheme::digest},
        {"k%41vro", "a%00b%41", Scheme::digest},
        {"k\"a\\vro", "s3cret", Scheme::digest},
    };
    for (const Case& c : cases) {
        const std::string credentials = std::string(c.user) + ":" + c.password;
        SCOPED_TRACE(credentials + (c.scheme == Scheme::digest ? " (Digest)" : " (Basic)"));
        ConnectProxyOptions options;
        options.credentials = credentials;
        options.scheme = c.scheme;
        const ConnectProxy& through = behindProxy(options, QString::fromUtf8(c.user), QString::fromUtf8(c.password));
        EXPECT_EQ(download(backend, file, files.filePath(QString::number(through.port()) + ".mov")), "");
        EXPECT_EQ(through.basicOffers().front(), credentials);
        EXPECT_EQ(through.tunnels().size(), 1u);
    }

    // From the system's settings: the address escapes the password, which
    // Qt holds unescaped once; the proxy gets what Qt holds.
    ConnectProxyOptions options;
    options.credentials = "kavro:a%41b";
    const ConnectProxy& through = startProxy(options);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    const QByteArray savedHttps = qgetenv("https_proxy");
    const QByteArray savedNo = qgetenv("no_proxy");
    qputenv("https_proxy", "http://kavro:a%2541b@127.0.0.1:" + QByteArray::number(through.port()));
    qunsetenv("no_proxy");
    const QList<QNetworkProxy> chosen = QNetworkProxyFactory::proxyForQuery(
        QNetworkProxyQuery(QUrl(QString::fromStdString("https://" + standin::objectStoreHost() + "/x"))));
    ASSERT_FALSE(chosen.isEmpty());
    EXPECT_EQ(chosen.front().password(), "a%41b");
    EXPECT_EQ(download(backend, file, files.filePath(QStringLiteral("from-settings.mov"))), "");
    EXPECT_EQ(through.basicOffers(), std::vector<std::string>{"kavro:a%41b"});
    qputenv("https_proxy", savedHttps);
    if (!savedNo.isNull()) qputenv("no_proxy", savedNo);
}

TEST_F(LargeTransferTest, AProxyThatAcceptsTheCredentialsAndThenFailsIsNotBlamedOnThem) {
    const DesktopDownloadFile file = seed().front();
    using Answer = ConnectProxyOptions::Answer;
    using Scheme = ConnectProxyOptions::Scheme;
    const std::string broke =
        std::string(kPaused) + "The network proxy did not pass the request on. Check the proxy settings.";
    // The silent ones end at the connect limit.
    const ShortLimits limits(30s, 1000ms);
    struct Case {
        const char* name;
        Scheme scheme;
        Answer accepted;
    };
    // Each accepts the answer to its own challenge, after a 407 earlier in
    // the same attempt (NTLM's after a first Basic, too).
    const std::vector<Case> cases = {
        {"NTLM accepted, then silence", Scheme::ntlm, Answer::silence},
        {"NTLM accepted, then closed", Scheme::ntlm, Answer::close},
        {"Digest accepted, then silence", Scheme::digest, Answer::silence},
        {"Digest accepted, then closed", Scheme::digest, Answer::close},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectProxyOptions options;
        options.credentials = "kavro:s3cret";
        options.scheme = c.scheme;
        options.accepted = c.accepted;
        const ConnectProxy& through = behindProxy(options, QStringLiteral("kavro"), QStringLiteral("s3cret"));
        EXPECT_EQ(download(backend, file, files.filePath(QString::fromLatin1(c.name).replace(' ', '-') + ".mov")),
                  broke);
        EXPECT_EQ(through.acceptances(), 3) << "each attempt's answer passed the proxy's check";
        EXPECT_TRUE(through.tunnels().empty());
    }
}

TEST_F(LargeTransferTest, CredentialsWithAControlCharacterAreNeverOfferedAndTheUserIsToldWhy) {
    const DesktopDownloadFile file = seed().front();
    using Scheme = ConnectProxyOptions::Scheme;
    const std::string unsendable = std::string(kPaused) + kProxyCredentialsUnsendableMessage;
    struct Case {
        QString user;
        QString password;
        Scheme scheme;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("kavro\r\nX-Injected: 1"), QStringLiteral("s3cret"), Scheme::digest},
        {QStringLiteral("kavro"), QStringLiteral("s3cret\nX-Injected: 1"), Scheme::basic},
        {QStringLiteral("kavro"), QString::fromUtf8("s3\0cret", 7), Scheme::ntlm},
        {QStringLiteral("kavro\t"), QStringLiteral("s3cret"), Scheme::basic},
        {QStringLiteral("kavro"), QStringLiteral("s3cret\x7f"), Scheme::digest},
        {QStringLiteral("kavro"), QString::fromUtf8("s3cr\u0085et"), Scheme::basic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString(c.user + QLatin1Char(':') + c.password).toUtf8().toPercentEncoding().toStdString());
        ConnectProxyOptions options;
        options.credentials = "kavro:s3cret";
        options.scheme = c.scheme;
        const ConnectProxy& through = behindProxy(options, c.user, c.password);
        EXPECT_EQ(download(backend, file, files.filePath(QString::number(through.port()) + ".mov")), unsendable);
        ASSERT_FALSE(through.requests().empty());
        for (const std::string& head : through.requests()) {
            EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
            EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
        }
    }

    // An upload's part is refused in the same words; a proxy that asks for
    // nothing takes the transfer without them.
    behindProxy({.credentials = "kavro:s3cret"}, QStringLiteral("kavro"), QStringLiteral("s3\ncret"));
    const QString path = makeFile(QStringLiteral("ceremony.mov"), kMiB);
    std::string failure;
    try {
        upload(path, UploadCategory::rawVideos);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    EXPECT_EQ(failure, kProxyCredentialsUnsendableMessage);  // a single PUT is tried once
    const ConnectProxy& open = behindProxy({}, QStringLiteral("kavro"), QStringLiteral("s3\ncret"));
    EXPECT_EQ(download(backend, file, files.filePath(QStringLiteral("open.mov"))), "");
    ASSERT_FALSE(open.requests().empty());
    EXPECT_EQ(open.requests().front().find("Proxy-Authorization"), std::string::npos);
}

TEST_F(LargeTransferTest, AProxyThatAskedForItsOwnSchemeIsNeverOfferedBasicAgain) {
    // An upload is the first transfer through the proxy: its next part is
    // made ready before the proxy has answered the first part's CONNECT.
    ConnectProxyOptions options;
    options.credentials = "kavro:s3cret";
    options.scheme = ConnectProxyOptions::Scheme::ntlm;
    const ConnectProxy& through = behindProxy(options, QStringLiteral("kavro"), QStringLiteral("s3cret"));
    const QString path = makeFile(QStringLiteral("ceremony.mov"), 17 * kMiB);
    const QString fileId = upload(path, UploadCategory::rawVideos);
    EXPECT_EQ(object("objects/" + fileId.toStdString())["sha256"], sha256Of(path));
    EXPECT_EQ(through.basicOffers(), std::vector<std::string>{"kavro:s3cret"}) << "Basic went with the first CONNECT only";
}

TEST_F(LargeTransferTest, NothingOffersBasicToAProxyOnceItAskedForItsOwnScheme) {
    const DesktopDownloadFile file = seed().front();
    using Scheme = ConnectProxyOptions::Scheme;
    const std::string asks = "The network proxy asks for a user name and password. Check the proxy settings.";
    // Anyone on the way can answer a CONNECT with a 407 that offers Basic
    // alone; the password would go in the clear.
    struct Case {
        const char* name;
        Scheme scheme;
        int basicOnlyAfter;
        bool basicOnlyWhenAnswered;
        bool firstArrives;
    };
    const std::vector<Case> cases = {
        {"NTLM, then Basic alone on later connections", Scheme::ntlm, 1, false, true},
        {"Digest, then Basic alone on later connections", Scheme::digest, 1, false, true},
        {"NTLM answered with Basic alone on its own connection", Scheme::ntlm, -1, true, false},
        {"Digest answered with Basic alone on its own connection", Scheme::digest, -1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectProxyOptions options;
        options.credentials = "kavro:s3cret";
        options.scheme = c.scheme;
        options.basicOnlyAfter = c.basicOnlyAfter;
        options.basicOnlyWhenAnswered = c.basicOnlyWhenAnswered;
        ConnectProxy& through = behindProxy(options, QStringLiteral("kavro"), QStringLiteral("s3cret"));
        const QString name = QString::fromLatin1(c.name).replace(' ', '-');
        EXPECT_EQ(download(backend, file, files.filePath(name + QStringLiteral("-first.mov"))),
                  c.firstArrives ? "" : kPaused + asks);
        through.dropConnections();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(download(backend, file, files.filePath(name + QStringLiteral("-%1.mov").arg(i))), kPaused + asks);
        EXPECT_EQ(qtRequestFailure(), asks);
        EXPECT_EQ(through.basicOffers(), std::vector<std::string>{"kavro:s3cret"})
            << "Basic went with the run's first CONNECT only";
    }
}

TEST_F(LargeTransferTest, ASocks5UserNameOrPasswordLongerThanSocks5TakesIsNeverSent) {
    const DesktopDownloadFile file = seed().front();
    const std::string tooLong = kProxyCredentialsTooLongMessage;
    const std::string broke = "The network proxy did not pass the request on. Check the proxy settings.";
    struct Case {
        QString user;
        QString password;
        bool sent;
    };
    // SOCKS5 gives each a length byte; Qt would send the length modulo 256.
    const std::vector<Case> cases = {
        {QString(255, QLatin1Char('u')), QStringLiteral("s3cret"), true},
        {QString(256, QLatin1Char('u')), QStringLiteral("s3cret"), false},
        {QString(128, QChar(0xE9)), QStringLiteral("s3cret"), false},  // 256 bytes in UTF-8
        {QStringLiteral("kavro"), QString(256, QLatin1Char('p')), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 and %2 bytes").arg(c.user.toUtf8().size()).arg(c.password.toUtf8().size()).toStdString());
        // It answers no one: whatever reaches it is closed unanswered.
        const ConnectProxy& through = behindProxy({.answer = ConnectProxyOptions::Answer::close}, c.user, c.password,
                                                  QNetworkProxy::Socks5Proxy);
        EXPECT_EQ(download(backend, file, files.filePath(QString::number(through.port()) + QStringLiteral(".mov"))),
                  kPaused + (c.sent ? broke : tooLong));
        EXPECT_EQ(qtRequestFailure(), c.sent ? broke : tooLong);
        if (!c.sent) {
            EXPECT_EQ(through.connections(), 0) << "nothing at all goes to the proxy";
        }
    }
}

TEST_F(LargeTransferTest, AReplyThatEndsAnAttemptEndsItsConnection) {
    const DesktopDownloadFile file = seed().front();
    const QString path = makeFile(QStringLiteral("ceremony.mov"), 17 * kMiB);
    // The host answers once, with an empty body, then keeps the connection
    // open and silent: an attempt that went into it would fail only at the
    // stall limit, and in other words.
    const ShortLimits limits(10s);
    const auto refusal = [](int status) {
        return "HTTP/1.1 " + std::to_string(status) + " Refused\r\nLocation: https://elsewhere.example/\r\n"
               "Content-Length: 0\r\n\r\n";
    };
    struct Case {
        int status;
        bool upload;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {301, false, std::string(kPaused) + "Download failed with status 301."},
        {302, false, std::string(kPaused) + "Download failed with status 302."},
        {307, false, std::string(kPaused) + "Download failed with status 307."},
        {503, false, std::string(kPaused) + "Download failed with status 503."},
        {302, true, std::string(kUploadPaused) + "Upload part failed with status 302."},
        {403, true, std::string(kUploadPaused) + "Upload part failed with status 403."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.upload ? " to a part" : " to a download"));
        const std::string reply = refusal(c.status);
        HostileServer host(
            [&reply](PeerConnection& p) {
                const std::string head = p.readHead();
                // A part's body is read whole first, so that the refusal
                // comes after the request, as a store's would.
                const auto length = head.find("Content-Length: ");
                if (length != std::string::npos)
                    p.readBytes(std::stoull(head.substr(length + 16, head.find("\r\n", length) - length - 16)));
                p.write(reply);
                p.holdUntilStopped();
            },
            {standin::tlsNames()});
        backend = backendFor(host.port(), host.caFile());
        std::string failure;
        if (c.upload) {
            QFile::remove(dataHome.filePath(QStringLiteral("Kavro Haven/resumable_uploads.json")));
            failure = failureOf(path);
        } else {
            failure = download(backend, file, files.filePath(QStringLiteral("refused-%1.mov").arg(c.status)));
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(host.connections(), 3) << "each attempt on a connection of its own";
    }
}

TEST_F(LargeTransferTest, TheConnectLimitCoversTheSwitchToTheProxysScheme) {
    const DesktopDownloadFile file = seed().front();
    // Each 407 waits `refusal`: the switch to NTLM comes then, and the NTLM
    // exchange after it ends well inside the limit; the accepted answer is
    // met with silence, so only the limit ends the attempt. Were the limit
    // started again at the switch, the attempt would last `refusal` longer.
    constexpr auto limit = 5000ms;
    constexpr auto refusal = 1500ms;
    const ShortLimits limits(30s, limit);
    ConnectProxyOptions options;
    options.credentials = "kavro:s3cret";
    options.scheme = ConnectProxyOptions::Scheme::ntlm;
    options.accepted = ConnectProxyOptions::Answer::silence;
    options.refusalDelay = refusal;
    const ConnectProxy& through = behindProxy(options, QStringLiteral("kavro"), QStringLiteral("s3cret"));
    // One attempt is enough: the download ends at its first retry.
    backend->retryWait = [client = backend->httpClient()](std::chrono::milliseconds) {
        client->close();
        return noWait();
    };
    EXPECT_NE(download(backend, file, files.filePath(QStringLiteral("late.mov"))), "");
    // Timed by the proxy: from the attempt's first connection to the end of
    // the one whose NTLM answer passed, which the limit closed (the proxy
    // notes that end on a thread of its own).
    const auto passedOf = [](const std::vector<ConnectProxy::Connection>& log) {
        return std::find_if(log.begin(), log.end(), [](const auto& c) { return c.passed; });
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<ConnectProxy::Connection> log = through.connectionLog();
            const auto passed = passedOf(log);
            return passed != log.end() && passed->ended.has_value();
        },
        10s))
        << "the NTLM exchange did not end within the limit";
    const std::vector<ConnectProxy::Connection> log = through.connectionLog();
    const auto passed = passedOf(log);
    const auto attempt = std::chrono::duration_cast<std::chrono::milliseconds>(*passed->ended - log.front().accepted);
    // The proxy's own clock starts late on a busy machine (its thread
    // accepts after libcurl's limit began): only the upper bound is tight.
    EXPECT_GE(attempt, limit - refusal);
    EXPECT_LT(attempt, limit + refusal / 2) << "the switch to NTLM started the connect limit again";
    EXPECT_TRUE(through.tunnels().empty());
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
        const ConnectProxy& silent = behindProxy({.answer = ConnectProxyOptions::Answer::silence});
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
