// The small requests that go through Qt's network access managers (callable
// functions, the linked-folder API) behind a proxy that asks for Digest
// credentials: a user name or password holding a control character never
// reaches it, and the user is told why.
#include <gtest/gtest.h>

#include <QNetworkProxy>

#include <functional>
#include <memory>

#include "kavro_common/config.h"
#include "kavro_media/mega_http.h"
#include "kavro_media/proxy_guard.h"
#include "kavro_uploader/backend.h"
#include "testsupport/run_task.h"
#include "testsupport/test_peers.h"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProxyPassedNothingOn = "The network proxy did not pass the request on. Check the proxy settings.";
constexpr const char* kProxyAsksForCredentials =
    "The network proxy asks for a user name and password. Check the proxy settings.";

// Release addresses on names only the proxy hears of: it never tunnels
// anywhere, so nothing leaves the machine.
KavroConfig releaseConfigBehindProxy() {
    KavroConfig config = KavroConfig::compiledIn();
    config.standinBuild = false;
    config.functionsBaseUrl = QStringLiteral("https://functions.kavro-haven.test/functions");
    config.mediaDomainPrimary = QStringLiteral("kavro-linked.test");
    config.megaApiUrl = QStringLiteral("https://g.api.kavro-linked.test/cs");
    return config;
}

// One request through a manager of its own. Tasks are named before they are
// awaited (GCC 12 destroys temporaries of a co_await expression twice).
using ProxiedRequest = std::function<QCoro::Task<void>(KavroConfig)>;

QCoro::Task<void> callFunctionBehindProxy(KavroConfig config) {
    const std::shared_ptr<CreatorBackend> backend = CreatorBackend::create(nullptr, config);
    auto calling = backend->_call(std::string("getAppVersionPolicy"), Json{{"platform", "linux"}}, false);
    co_await std::move(calling);
}

QCoro::Task<void> readLinkedFolderBehindProxy(KavroConfig config) {
    OwnedMegaHttpClient client;
    const QUrl address(config.megaApiUrl + QStringLiteral("?id=1"));
    auto posting = megaPost(client, address, QByteArray("[]"), QByteArray("application/json"), 1024, 30s, config);
    co_await std::move(posting);
}

// The request's failure text, "" when it succeeded.
std::string proxiedFailureOf(const ProxiedRequest& request, const KavroConfig& config) {
    try {
        runTask(request(config));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class ProxyCredentialsTest : public ::testing::Test {
protected:
    void TearDown() override { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }
};

TEST_F(ProxyCredentialsTest, QtRequestsNeverOfferCredentialsWithAControlCharacter) {
    const KavroConfig config = releaseConfigBehindProxy();
    struct Manager {
        const char* name;
        ProxiedRequest request;
    };
    const std::vector<Manager> managers = {{"a callable function", callFunctionBehindProxy},
                                           {"the linked-folder API", readLinkedFolderBehindProxy}};
    struct Case {
        QString user;
        QString password;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("kavro\r\nX-Injected: 1"), QStringLiteral("s3cret"), kProxyCredentialsUnsendableMessage},
        {QStringLiteral("kavro"), QString::fromUtf8("s3\0cret", 7), kProxyCredentialsUnsendableMessage},
        // Sendable credentials are offered: wrong ones are refused, right
        // ones pass the proxy's check (it then closes).
        {QStringLiteral("kavro"), QStringLiteral("wrong"), kProxyAsksForCredentials},
        {QStringLiteral("kavro"), QStringLiteral("s3cret"), kProxyPassedNothingOn},
    };
    for (const Manager& manager : managers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(manager.name) + " as " +
                         QString(c.user + QLatin1Char(':') + c.password).toUtf8().toPercentEncoding().toStdString());
            // It never tunnels: after a CONNECT it accepts, it closes.
            ConnectProxy proxy([](const std::string&, std::uint16_t) { return std::uint16_t{1}; },
                               {.credentials = "kavro:s3cret",
                                .accepted = ConnectProxyOptions::Answer::close,
                                .scheme = ConnectProxyOptions::Scheme::digest});
            QNetworkProxy::setApplicationProxy(
                QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port(), c.user, c.password));
            EXPECT_EQ(proxiedFailureOf(manager.request, config), c.failure);
            ASSERT_FALSE(proxy.requests().empty());
            // Qt tries a closed connection again: it may be accepted more than once.
            EXPECT_EQ(proxy.acceptances() > 0, c.failure == kProxyPassedNothingOn);
            const bool withheld = c.failure == kProxyCredentialsUnsendableMessage;
            bool offered = false;
            for (const std::string& head : proxy.requests()) {
                EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
                offered = offered || head.find("Proxy-Authorization: Digest") != std::string::npos;
            }
            EXPECT_EQ(offered, !withheld);
        }
    }
}

TEST_F(ProxyCredentialsTest, QtRequestsAnswerAProxysOwnSchemeAsTheTransfersDo) {
    const KavroConfig config = releaseConfigBehindProxy();
    using Scheme = ConnectProxyOptions::Scheme;
    struct Case {
        const char* name;
        Scheme scheme;
        QString user;
        QString password;
    };
    // A quote or a backslash in the user name is escaped in the Digest
    // answer; Qt alone would send it as it stands.
    const std::vector<Case> cases = {
        {"Digest, a quote and a backslash in the user name", Scheme::digest, QStringLiteral("ka\"v\\ro"),
         QStringLiteral("s3cret")},
        {"NTLM", Scheme::ntlm, QStringLiteral("kavro"), QStringLiteral("s3cret")},
        {"NTLM, a password beyond ASCII", Scheme::ntlm, QStringLiteral("kavro"), QString::fromUtf8("p\u00e4ssw\u00f6rd")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string credentials = (c.user + QLatin1Char(':') + c.password).toStdString();
        // It never tunnels: after a CONNECT it accepts, it closes.
        ConnectProxy proxy([](const std::string&, std::uint16_t) { return std::uint16_t{1}; },
                           {.credentials = credentials, .accepted = ConnectProxyOptions::Answer::close, .scheme = c.scheme});
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port(), c.user, c.password));
        EXPECT_EQ(proxiedFailureOf(callFunctionBehindProxy, config), kProxyPassedNothingOn);
        EXPECT_GT(proxy.acceptances(), 0) << "the answer passed the proxy's check";
    }
}

}  // namespace
}  // namespace kavro::test
