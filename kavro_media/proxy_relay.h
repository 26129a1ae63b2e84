#pragma once
// Qt's network access managers never hold a proxy's credentials. Qt answers
// a proxy's 407 in whatever scheme it names, Basic included, even after the
// proxy asked for Digest or NTLM (anyone on the way can send such a 407 to
// have the password in the clear), puts a Digest user name into its answer
// unescaped, and cuts a SOCKS5 user name to its length modulo 256. A proxy
// with credentials is therefore reached through a relay of ours on loopback:
// Qt asks it for a tunnel as it would ask an HTTP proxy (CONNECT, with a
// secret of this process in a header of its own), and the relay opens that
// tunnel through the real proxy on the loop of large transfers, under the
// rules the transfers follow (libcurl's schemes and escaping, the proxy's
// own scheme kept for the rest of the run, credentials that cannot be sent
// never offered). Once the tunnel is open the relay only moves bytes; TLS
// stays between Qt and the host. When the proxy wants credentials it did
// not get or refused, Qt hears a 407 it has nothing to answer with; any
// other failure closes Qt's connection, which Qt reports as the proxy's.
#include <QNetworkProxy>

#include <optional>

namespace kavro {

// The proxy Qt takes in place of `proxy` (an HTTP or SOCKS5 proxy): the
// relay, tunnelling through `proxy` with its credentials; none when the
// relay cannot listen.
std::optional<QNetworkProxy> relayedProxy(const QNetworkProxy& proxy);

}  // namespace kavro
