#pragma once
// Where a large transfer goes and how, read off a routed media request
// (media_route.h) on the caller's thread, so the loop thread never touches
// Qt's request or proxy objects.
#include <QNetworkProxy>
#include <QNetworkRequest>

#include <string>

namespace kavro {

struct TransferTarget {
    std::string url;         // the address asked for; its host is the name verified and sent as SNI
    std::string connectTo;   // libcurl's "HOST:PORT:CONNECT-HOST:CONNECT-PORT", when routed elsewhere
    std::string hostHeader;  // the request's own Host header, when it sets one
    std::string caPem;       // the request's CA list; empty: the system store
    // The proxy Qt would take for the same address: empty for a direct
    // connection, else libcurl's form ("http://host:port", "socks5h://host:port").
    std::string proxy;
    std::string proxyUser;
    std::string proxyPassword;
    // The proxy carries credentials that cannot be sent (a control
    // character): proxyUser and proxyPassword are left empty.
    bool proxyCredentialsWithheld = false;
    // The proxy is a SOCKS5 one whose credentials are longer than it takes:
    // nothing may be sent to it (proxyUser and proxyPassword are empty).
    bool proxyCredentialsTooLong = false;
};

// Sets `target`'s proxy to `proxy` with the credentials that may go to it;
// false (nothing set) for a proxy that cannot carry a tunnel.
bool tunnelThrough(const QNetworkProxy& proxy, TransferTarget& target);

// Peer verification as for the Qt request: its CA list (the system store
// when it names none) and its peer name. An address that is not https
// raises MediaNetworkError(ProtocolUnknownError).
TransferTarget transferTargetOf(const QNetworkRequest& request);

}  // namespace kavro
