/*
 * Words proxy failures for the user and decides which credentials Qt gets to see. queryProxy
 * rewrites the proxies Qt is about to use, and afterwards replyError takes a finished reply's
 * challenge and asks withheldFor whether the configured credentials were the reason. Its two codes
 * of our own are worded by proxyFailureSentence before Qt's.
 */
#include "kavro_media/proxy_guard.h"

#include <QNetworkAccessManager>

#include <algorithm>

#include "kavro_media/proxy_relay.h"

namespace kavro {

const char* proxyFailureSentence(QNetworkReply::NetworkError code) {
    if (code == kProxyCredentialsUnsendable) return kProxyCredentialsUnsendableMessage;
    if (code == kProxyCredentialsTooLong) return kProxyCredentialsTooLongMessage;
    switch (code) {
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return "The network proxy asks for a user name and password. Check the proxy settings.";
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return "The network proxy did not pass the request on. Check the proxy settings.";
    default:
        return nullptr;
    }
}

bool holdsControlCharacter(QStringView text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

bool hasUnsendableCredentials(const QNetworkProxy& proxy) {
    return holdsControlCharacter(proxy.user()) || holdsControlCharacter(proxy.password());
}

bool hasOverlongSocksCredentials(const QNetworkProxy& proxy) {
    constexpr qsizetype kSocksFieldBytes = 255;
    // The limit counts UTF-8 bytes, not characters: 128 letters that take two bytes each make 256
    // and are too long.
    return proxy.type() == QNetworkProxy::Socks5Proxy &&
           (proxy.user().toUtf8().size() > kSocksFieldBytes || proxy.password().toUtf8().size() > kSocksFieldBytes);
}

QList<QNetworkProxy> GuardedProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
    QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(query);
    for (QNetworkProxy& proxy : proxies) {
        // Without a user name or password there is nothing to withhold, so the entry stays as it
        // was found.
        if (proxy.user().isEmpty() && proxy.password().isEmpty()) continue;
        const bool tunnels = proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::Socks5Proxy;
        if (const std::optional<QNetworkProxy> relay = tunnels ? relayedProxy(proxy) : std::nullopt) {
            proxy = *relay;
        } else if (hasUnsendableCredentials(proxy) || tunnels) {
            // Reached when the relay gave no place, or for another proxy type with a control
            // character in its credentials. An HTTP or SOCKS5 proxy then loses even well-formed
            // ones, so Qt holds none to offer.
            proxy.setUser(QString());
            proxy.setPassword(QString());
        }
    }
    return proxies;
}

std::optional<QNetworkReply::NetworkError> GuardedProxyFactory::withheldFor(const QNetworkProxyQuery& query) {
    // Looks the proxies up afresh, since queryProxy's result has lost the configured credentials.
    // The first match decides, and a control character goes before excess length.
    for (const QNetworkProxy& proxy : QNetworkProxyFactory::proxyForQuery(query)) {
        if (hasUnsendableCredentials(proxy)) return kProxyCredentialsUnsendable;
        if (hasOverlongSocksCredentials(proxy)) return kProxyCredentialsTooLong;
    }
    return std::nullopt;
}

void guardProxyCredentials(QNetworkAccessManager& manager) { manager.setProxyFactory(new GuardedProxyFactory); }

QNetworkReply::NetworkError replyError(const QNetworkReply& reply) {
    const QNetworkReply::NetworkError error = reply.error();
    if (error != QNetworkReply::ProxyAuthenticationRequiredError || !reply.manager()) return error;
    // A manager without the guard offered what it had, and the proxy refused it.
    if (!dynamic_cast<GuardedProxyFactory*>(reply.manager()->proxyFactory())) return error;
    return GuardedProxyFactory::withheldFor(QNetworkProxyQuery(reply.request().url())).value_or(error);
}

}  // namespace kavro
