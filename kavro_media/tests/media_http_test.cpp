#include "kavro_media/media_http.h"

#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

#include "kavro_common/build_config.h"
#include "kavro_media/media_route.h"
#include "standin/names.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"

namespace kavro {
namespace {

using kavro::test::runTask;

const QString kHex32 = QStringLiteral("0123456789abcdef0123456789abcdef");

KavroConfig fixedDomains() {
    KavroConfig c;
    c.mediaDomainPrimary = QStringLiteral("mega.nz");
    c.mediaDomainSecond = QStringLiteral("mega.co.nz");
    c.objectStoreDomain = QStringLiteral("r2.cloudflarestorage.com");
    return c;
}

bool approved(const QString& address, const KavroConfig& config = fixedDomains()) {
    try {
        return checkedMediaUri(address, config) == QUrl(address, QUrl::StrictMode);
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), kMediaAddressNotApproved);
        return false;
    }
}

TEST(CheckedMediaUri, ApprovalTable) {
    const QString store = QStringLiteral(".r2.cloudflarestorage.com");
    const struct {
        QString address;
        bool approved;
    } cases[] = {
        {QStringLiteral("https://mega.nz/file/abc"), true},
        {QStringLiteral("https://g.api.mega.co.nz/cs?id=1"), true},
        {QStringLiteral("https://gfs270n123.userstorage.mega.co.nz/dl/x"), true},
        {QStringLiteral("https://MEGA.NZ/x"), true},
        {QStringLiteral("https://mega.nz:443/x"), true},
        {QStringLiteral("http://mega.nz/x"), false},
        {QStringLiteral("ftp://mega.nz/x"), false},
        {QStringLiteral("https://user@mega.nz/x"), false},
        {QStringLiteral("https://user:secret@mega.nz/x"), false},
        {QStringLiteral("https://mega.nz:8443/x"), false},
        {QStringLiteral("https://mega.nz:80/x"), false},
        {QStringLiteral("https://evilmega.nz/x"), false},
        {QStringLiteral("https://mega.nz.evil.example/x"), false},
        {QStringLiteral("https://mega.nz./x"), false},
        {QString::fromUtf8("https://m\u0435ga.nz/x"), false},  // Cyrillic look-alike
        {QStringLiteral("https://example.com/x"), false},
        {QStringLiteral("https://127.0.0.1/x"), false},
        {QStringLiteral("https://[::1]/x"), false},
        {QStringLiteral("https:///x"), false},
        {QStringLiteral("not an address"), false},
        {QStringLiteral("https://") + kHex32 + store + QStringLiteral("/bucket/key"), true},
        {QStringLiteral("https://photos.") + kHex32 + store + QStringLiteral("/key?X-Amz-Signature=1"), true},
        {QStringLiteral("https://My-Bucket.") + kHex32.toUpper() + QStringLiteral(".R2.CloudflareStorage.com/k"), true},
        {QStringLiteral("https://a.b-c.") + kHex32 + store + QStringLiteral("/k"), true},
        {QStringLiteral("https://") + QStringLiteral("b").repeated(63) + QLatin1Char('.') + kHex32 + store, true},
        {QStringLiteral("https://") + QStringLiteral("b").repeated(64) + QLatin1Char('.') + kHex32 + store, false},
        {QStringLiteral("https://-bucket.") + kHex32 + store, false},
        {QStringLiteral("https://") + kHex32.left(31) + store, false},
        {QStringLiteral("https://") + kHex32 + QLatin1Char('0') + store, false},
        {QStringLiteral("https://0123456789abcdef0123456789abcdeg") + store, false},
        {QStringLiteral("https://bucket") + store, false},
        {QStringLiteral("https://") + kHex32 + store + QStringLiteral(".evil.example"), false},
        {QStringLiteral("https://") + kHex32 + QStringLiteral(".r2xcloudflarestorage.com"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(approved(c.address), c.approved) << c.address.toStdString();
}

TEST(CheckedMediaUri, UnsetDomainsApproveNothing) {
    const KavroConfig empty;
    EXPECT_FALSE(approved(QStringLiteral("https://mega.nz/x"), empty));
    EXPECT_FALSE(approved(QStringLiteral("https://x./y"), empty));
    EXPECT_FALSE(approved(QStringLiteral("https://") + kHex32 + QStringLiteral("./y"), empty));
}

TEST(RoutedMediaRequest, ReleaseBinariesRefuseStandinRouting) {
    KavroConfig config = fixedDomains();
    config.standinBuild = true;
    config.standinHttpsPort = 443;
    const QUrl address(QStringLiteral("https://mega.nz/file"));
    if (KAVRO_STANDIN_BUILD) GTEST_SKIP() << "stand-in build";
    EXPECT_THROW(routedMediaRequest(address, config), StateError);
    config.standinBuild = false;
    EXPECT_EQ(routedMediaRequest(address, config).url(), address);
}

// One stand-in for the whole suite; it also answers for a domain that never
// resolves, so that a release-style configuration can be tried on the very
// same addresses without touching the network.
class MediaHttpOverTls : public ::testing::Test {
protected:
    static inline std::unique_ptr<test::StandinProcess> standin;
    static constexpr const char* kTestDomain = "kavro-media.invalid";

    void SetUp() override {
        if (!KAVRO_STANDIN_BUILD) GTEST_SKIP() << "release builds carry no stand-in route";
    }
    static void SetUpTestSuite() {
        if (!KAVRO_STANDIN_BUILD) return;
        standin = std::make_unique<test::StandinProcess>(
            QStringList{QStringLiteral("--tls-name"), QStringLiteral("*.") + QLatin1String(kTestDomain)});
    }
    static void TearDownTestSuite() { standin.reset(); }

    static KavroConfig standinConfig() {
        KavroConfig c = KavroConfig::compiledIn();
        c.standinBuild = true;
        c.standinHttpsPort = standin->httpsPort();
        c.standinCaFile = standin->caFile();
        return c;
    }
    static KavroConfig releaseConfig() {
        KavroConfig c = standinConfig();
        c.standinBuild = false;
        return c;
    }
    static QString storeUrl(const QString& path) {
        return QStringLiteral("https://") + QString::fromStdString(standin::objectStoreHost()) + path;
    }
    static QString apiUrl(const QString& path) {
        return QStringLiteral("https://g.api.") + KavroConfig::compiledIn().mediaDomainSecond + path;
    }

    MediaResponse fetch(const QString& address, qint64 limit, MediaRequestOptions options = {},
                        std::optional<KavroConfig> config = std::nullopt) {
        return runTask(boundedMediaRequest(nam, QUrl(address), limit, std::move(options),
                                           config ? *config : standinConfig()));
    }
    std::string sizeRefusal(const QString& address, qint64 limit) {
        try {
            fetch(address, limit);
        } catch (const FormatError& e) {
            return e.message();
        }
        return "accepted";
    }
    static QByteArray pattern(qint64 n) {
        QByteArray out(n, '\0');
        for (qint64 i = 0; i < n; ++i) out[i] = char('a' + i % 26);
        return out;
    }
    size_t recorded(const QString& prefix) {
        const auto list = standin->control(QStringLiteral("requests?prefix=") + prefix);
        return list.is_array() ? list.size() : 0;
    }

    QNetworkAccessManager nam;
};

TEST_F(MediaHttpOverTls, ByteLimitsDeclaredAndCounted) {
    constexpr qint64 limit = 100000;
    const QString declared = storeUrl(QStringLiteral("/__media/bytes/%1"));
    const QString chunked = storeUrl(QStringLiteral("/__media/bytes/%1?mode=chunked"));

    const MediaResponse exact = fetch(declared.arg(limit), limit);
    EXPECT_EQ(exact.statusCode, 200);
    EXPECT_EQ(exact.body, pattern(limit));
    EXPECT_EQ(fetch(chunked.arg(limit), limit).body, pattern(limit));
    EXPECT_EQ(fetch(declared.arg(0), limit).body, QByteArray());

    EXPECT_EQ(sizeRefusal(declared.arg(limit + 10), limit), kMediaResponseTooLarge);
    EXPECT_EQ(sizeRefusal(chunked.arg(limit + 1), limit), kMediaResponseTooLarge);
    EXPECT_EQ(sizeRefusal(chunked.arg(3 * limit), limit), kMediaResponseTooLarge);
    // The declared length alone decides: the server sends less than the limit
    // and then drops the connection, which a counting reader would report as
    // a network failure instead.
    EXPECT_EQ(sizeRefusal(storeUrl(QStringLiteral("/__media/bytes/%1?mode=short&send=100")).arg(limit + 10), limit),
              kMediaResponseTooLarge);
}

TEST_F(MediaHttpOverTls, RedirectsAndErrorStatusesComeBackUnfollowed) {
    const MediaResponse moved = fetch(apiUrl(QStringLiteral("/__media/redirect")), 1024);
    EXPECT_EQ(moved.statusCode, 302);
    EXPECT_EQ(moved.header("location"), QByteArray("https://elsewhere.invalid/taken"));
    EXPECT_EQ(moved.body, QByteArray("moved"));

    for (int status : {400, 403, 404, 500, 503}) {
        const MediaResponse r = fetch(apiUrl(QStringLiteral("/__media/status/%1").arg(status)), 1024);
        EXPECT_EQ(r.statusCode, status);
        EXPECT_EQ(r.body, QByteArray("status body"));
    }
}

TEST_F(MediaHttpOverTls, SendsMethodBodyAndHeadersToTheCheckedHost) {
    MediaRequestOptions options;
    options.method = "POST";
    options.body = QByteArray("\x00\x01payload", 9);
    options.headers = {{"Content-Type", "application/octet-stream"}, {"Host", "attacker.example"}};
    const MediaResponse r = fetch(apiUrl(QStringLiteral("/__media/echo?q=1")), 8388608, options);
    ASSERT_EQ(r.statusCode, 200);
    const auto echo = nlohmann::json::parse(r.body.toStdString());
    const std::string host = "g.api." + KavroConfig::compiledIn().mediaDomainSecond.toStdString();
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["host"], host);
    EXPECT_EQ(echo["sni"], host);
    EXPECT_EQ(echo["tls"], true);
    EXPECT_EQ(echo["query"], "1");
    EXPECT_EQ(echo["body"], std::string("\x00\x01payload", 9));
    EXPECT_EQ(echo["headers"]["Content-Type"], "application/octet-stream");
}

TEST_F(MediaHttpOverTls, RefusedAddressesSendNothing) {
    const QString path = QStringLiteral("/__media/bytes/4242");
    const QString host = QString::fromStdString(standin::objectStoreHost());
    const QString refused[] = {
        QStringLiteral("http://") + host + path,
        QStringLiteral("https://") + host + QStringLiteral(":8443") + path,
        QStringLiteral("https://user:pw@") + host + path,
        QStringLiteral("https://evil") + KavroConfig::compiledIn().mediaDomainPrimary + path,
        QStringLiteral("https://127.0.0.1:%1").arg(standin->httpsPort()) + path,
        QStringLiteral("https://localhost:%1").arg(standin->httpsPort()) + path,
    };
    for (const QString& address : refused) {
        for (const auto& config : {standinConfig(), releaseConfig()}) {
            try {
                fetch(address, 1 << 20, {}, config);
                ADD_FAILURE() << "sent to " << address.toStdString();
            } catch (const FormatError& e) {
                EXPECT_EQ(e.message(), kMediaAddressNotApproved) << address.toStdString();
            }
        }
    }
    EXPECT_EQ(recorded(path), 0u);
}

TEST_F(MediaHttpOverTls, ClosingTheClientEndsTheRequest) {
    // The reply is held until the client has gone, whatever the machine's pace.
    standin->control(QStringLiteral("faults"), {{"path", "/__media/bytes/5"}, {"hold", "client"}});
    struct Release {
        ~Release() { standin->control(QStringLiteral("faults/release"), {{"hold", "client"}}); }
    } release;
    auto* client = new QNetworkAccessManager;
    QTimer::singleShot(200, client, [client] { delete client; });
    try {
        runTask(boundedMediaRequest(*client, QUrl(storeUrl(QStringLiteral("/__media/bytes/5"))), 1024, {},
                                    standinConfig()));
        FAIL() << "request outlived its client";
    } catch (const MediaNetworkError& e) {
        EXPECT_EQ(e.code(), QNetworkReply::OperationCanceledError);
    }
}

TEST_F(MediaHttpOverTls, CertificateMustNameTheOriginalHost) {
    // Approved, and routed to the stand-in, but its certificate does not carry
    // this name: verification stays on and fails.
    const QString address =
        QStringLiteral("https://a.b.") + KavroConfig::compiledIn().mediaDomainPrimary + QStringLiteral("/__media/echo");
    try {
        fetch(address, 1024);
        FAIL() << "unverified host accepted";
    } catch (const MediaNetworkError& e) {
        EXPECT_EQ(e.code(), QNetworkReply::SslHandshakeFailedError);
        EXPECT_EQ(std::string(e.what()).find("a.b."), std::string::npos) << "address leaked into the error";
    }
}

TEST_F(MediaHttpOverTls, ReleaseConfigurationNeverReachesTheStandin) {
    KavroConfig routed = standinConfig();
    routed.mediaDomainPrimary = QLatin1String(kTestDomain);
    KavroConfig release = routed;
    release.standinBuild = false;
    const QString address = QStringLiteral("https://files.%1/__media/echo").arg(QLatin1String(kTestDomain));

    const MediaResponse r = fetch(address, 4096, {}, routed);
    ASSERT_EQ(r.statusCode, 200);
    EXPECT_EQ(nlohmann::json::parse(r.body.toStdString())["host"], "files." + std::string(kTestDomain));
    const size_t before = recorded(QStringLiteral("/__media/echo"));

    // The same address in a release-style build goes to its own name, which
    // does not resolve: nothing is routed to loopback.
    EXPECT_THROW(fetch(address, 4096, {}, release), MediaNetworkError);
    EXPECT_EQ(recorded(QStringLiteral("/__media/echo")), before);

    const QNetworkRequest request = routedMediaRequest(QUrl(address), release);
    EXPECT_EQ(request.url(), QUrl(address));
    EXPECT_TRUE(request.peerVerifyName().isEmpty());
    EXPECT_FALSE(request.hasRawHeader("Host"));
    const auto standinCa = QSslCertificate::fromPath(standin->caFile());
    ASSERT_EQ(standinCa.size(), 1);
    EXPECT_FALSE(request.sslConfiguration().caCertificates().contains(standinCa.front()));
    EXPECT_EQ(request.sslConfiguration().peerVerifyMode(), QSslSocket::VerifyPeer);
    EXPECT_EQ(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
              int(QNetworkRequest::ManualRedirectPolicy));
}

TEST_F(MediaHttpOverTls, StandinRoutingTrustsOnlyTheStandinCa) {
    const QString address = storeUrl(QStringLiteral("/bucket/key?sig=1"));
    const QNetworkRequest request = routedMediaRequest(QUrl(address), standinConfig());
    EXPECT_EQ(request.url().host(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(request.url().port(), standin->httpsPort());
    EXPECT_EQ(request.url().path(), QStringLiteral("/bucket/key"));
    EXPECT_EQ(request.url().query(), QStringLiteral("sig=1"));
    EXPECT_EQ(request.peerVerifyName(), QString::fromStdString(standin::objectStoreHost()));
    EXPECT_EQ(request.rawHeader("Host"), QByteArray::fromStdString(standin::objectStoreHost()));
    EXPECT_EQ(request.sslConfiguration().caCertificates(), QSslCertificate::fromPath(standin->caFile()));

    KavroConfig noCa = standinConfig();
    noCa.standinCaFile = standin->stateDir() + QStringLiteral("/missing.pem");
    EXPECT_THROW(routedMediaRequest(QUrl(address), noCa), FileSystemError);
    KavroConfig noPort = standinConfig();
    noPort.standinHttpsPort = 0;
    EXPECT_THROW(routedMediaRequest(QUrl(address), noPort), StateError);
    EXPECT_THROW(routedMediaRequest(QUrl(QStringLiteral("https://example.com/")), standinConfig()), FormatError);
}

}  // namespace
}  // namespace kavro
