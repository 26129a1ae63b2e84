#include "kavro_media/transfer_target.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include "kavro_media/media_http.h"
#include "kavro_media/proxy_guard.h"

namespace kavro {
namespace {

// A host as it stands in an address: IPv6 literals in brackets.
QString addressHost(const QString& host) {
    return host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
}

// The first proxy of Qt's answer that can carry a TLS tunnel, the way Qt's
// own HTTP requests pick one; none when Qt connects directly.
void chooseProxy(const QUrl& url, TransferTarget& target) {
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    for (const QNetworkProxy& proxy : proxies) {
        if (proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::DefaultProxy) return;
        if (tunnelThrough(proxy, target)) return;
    }
}

}  // namespace

bool tunnelThrough(const QNetworkProxy& proxy, TransferTarget& target) {
    QString scheme;
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
        scheme = QStringLiteral("http");
        break;
    case QNetworkProxy::Socks5Proxy:
        // Names are resolved by the proxy, as Qt lets a SOCKS5 proxy do.
        scheme = QStringLiteral("socks5h");
        break;
    default:
        return false;  // caching proxies cannot tunnel
    }
    target.proxy = (scheme + QStringLiteral("://") + addressHost(proxy.hostName()) + QLatin1Char(':') +
                    QString::number(proxy.port()))
                       .toStdString();
    target.proxyCredentialsWithheld = hasUnsendableCredentials(proxy);
    target.proxyCredentialsTooLong = hasOverlongSocksCredentials(proxy);
    if (!target.proxyCredentialsWithheld && !target.proxyCredentialsTooLong) {
        target.proxyUser = proxy.user().toStdString();
        target.proxyPassword = proxy.password().toStdString();
    }
    return true;
}

TransferTarget transferTargetOf(const QNetworkRequest& request) {
    const QUrl url = request.url();
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty())
        throw MediaNetworkError(QNetworkReply::ProtocolUnknownError);
    TransferTarget target;
    const int port = url.port(443);
    const QString peer = request.peerVerifyName().isEmpty() ? url.host() : request.peerVerifyName();
    QUrl asked = url;
    asked.setFragment(QString());
    asked.setUserInfo(QString());
    if (peer != url.host()) {
        // A routed request: the peer's name is what TLS verifies and what the
        // request names; the connection goes to the request's own host.
        asked.setHost(peer);
        target.connectTo = (addressHost(peer) + QLatin1Char(':') + QString::number(port) + QLatin1Char(':') +
                            addressHost(url.host()) + QLatin1Char(':') + QString::number(port))
                               .toStdString();
    }
    target.url = asked.toEncoded().toStdString();
    const QByteArray host = request.rawHeader("Host");
    if (!host.isEmpty()) target.hostHeader = "Host: " + host.toStdString();
    for (const QSslCertificate& root : request.sslConfiguration().caCertificates())
        target.caPem += root.toPem().toStdString();
    chooseProxy(url, target);
    return target;
}

}  // namespace kavro
