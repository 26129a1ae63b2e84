#pragma once
// Proxy credentials that could not be sent safely are never offered, through
// Qt's network access managers and libcurl's transfers alike. Qt puts a
// proxy's user name into a Digest `Proxy-Authorization` as it stands, so a
// line break in it would become a header line of its own at the proxy.
// A proxy's own failure reads the same, whichever request it ended.
#include <QList>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QStringView>

#include <optional>

class QNetworkAccessManager;

namespace kavro {

// A failure of our own beside Qt's codes: the proxy asked for credentials,
// and the user name or password set holds a control character, so none were
// offered.
inline constexpr auto kProxyCredentialsUnsendable = static_cast<QNetworkReply::NetworkError>(198);
inline constexpr const char* kProxyCredentialsUnsendableMessage =
    "The network proxy's user name or password holds a line break or another control character, so it is "
    "never sent. Check the proxy settings.";
// The proxy is a SOCKS5 one and its user name or password is longer than
// SOCKS5 can carry: nothing is sent to it at all.
inline constexpr auto kProxyCredentialsTooLong = static_cast<QNetworkReply::NetworkError>(197);
inline constexpr const char* kProxyCredentialsTooLongMessage =
    "The network proxy's user name or password is longer than the 255 bytes a SOCKS5 proxy takes, so nothing "
    "is sent to it. Check the proxy settings.";

// What a failure of the proxy itself reads as, whichever request it ended;
// null for a failure that is not the proxy's.
const char* proxyFailureSentence(QNetworkReply::NetworkError code);

// A control character: C0 (NUL, tab and the line breaks among them), DEL or C1.
bool holdsControlCharacter(QStringView text);

// `proxy` carries a user name or password, and one of them holds a control
// character: neither may be offered.
bool hasUnsendableCredentials(const QNetworkProxy& proxy);
// `proxy` is a SOCKS5 proxy whose user name or password is longer than the
// 255 bytes its user name and password request holds.
bool hasOverlongSocksCredentials(const QNetworkProxy& proxy);

// The proxies Qt would take for a query (the application's or the system's,
// QNetworkProxyFactory::proxyForQuery), where Qt never holds credentials: an
// HTTP or SOCKS5 proxy that carries them is reached through the relay
// (proxy_relay.h), and any other loses those that cannot be sent.
class GuardedProxyFactory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query = QNetworkProxyQuery()) override;
    // Why the credentials set for `query`'s proxy were never offered:
    // kProxyCredentialsUnsendable, kProxyCredentialsTooLong, or none.
    static std::optional<QNetworkReply::NetworkError> withheldFor(const QNetworkProxyQuery& query);
};

// Gives `manager` a GuardedProxyFactory (which it owns).
void guardProxyCredentials(QNetworkAccessManager& manager);

// The error of a finished reply: a proxy's request for credentials that a
// guarded manager withheld is kProxyCredentialsUnsendable or
// kProxyCredentialsTooLong, so the user hears why none went; any other
// error is the reply's own.
QNetworkReply::NetworkError replyError(const QNetworkReply& reply);

}  // namespace kavro
