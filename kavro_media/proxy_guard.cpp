#include "kavro_media/proxy_guard.h"

#include <QNetworkAccessManager>

#include <algorithm>

namespace kavro {

const char* proxyFailureSentence(QNetworkReply::NetworkError code) {
    if (code == kProxyCredentialsUnsendable) return kProxyCredentialsUnsendableMessage;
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

QList<QNetworkProxy> GuardedProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
    QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(query);
    for (QNetworkProxy& proxy : proxies) {
        if (!hasUnsendableCredentials(proxy)) continue;
        proxy.setUser(QString());
        proxy.setPassword(QString());
    }
    return proxies;
}

bool GuardedProxyFactory::withholdsFor(const QNetworkProxyQuery& query) {
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(query);
    return std::any_of(proxies.begin(), proxies.end(), hasUnsendableCredentials);
}

void guardProxyCredentials(QNetworkAccessManager& manager) { manager.setProxyFactory(new GuardedProxyFactory); }

QNetworkReply::NetworkError replyError(const QNetworkReply& reply) {
    const QNetworkReply::NetworkError error = reply.error();
    if (error != QNetworkReply::ProxyAuthenticationRequiredError || !reply.manager()) return error;
    // A manager without the guard offered what it had, and the proxy refused it.
    if (!dynamic_cast<GuardedProxyFactory*>(reply.manager()->proxyFactory())) return error;
    return GuardedProxyFactory::withholdsFor(QNetworkProxyQuery(reply.request().url())) ? kProxyCredentialsUnsendable
                                                                                        : error;
}

}  // namespace kavro
