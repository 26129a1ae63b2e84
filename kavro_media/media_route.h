#pragma once
// The one place where a media request is aimed at the network. Every reader
// of media (bounded requests, collection downloads, the linked-folder reader)
// builds its request here, so a stand-in build and a release build differ in
// this function only.
#include <QNetworkRequest>
#include <QUrl>

#include "kavro_common/config.h"

namespace kavro {

// Checks `address` with checkedMediaUri (raising its FormatError when not
// approved) and returns the request to send: redirects never followed, TLS
// peer verification required.
//
// Release builds (config.standinBuild false): the request goes to `address`
// itself and trusts the system's certificate store.
//
// Stand-in builds: the connection goes to https://127.0.0.1:<standinHttpsPort>
// with the same path and query, while the certificate is verified for the
// original host name (which is also sent as SNI and as the Host header)
// against the stand-in's CA from config.standinCaFile only. A missing port or
// unreadable CA raises instead of falling back to anything, and so does a
// binary built without KAVRO_STANDIN_BUILD.
QNetworkRequest routedMediaRequest(const QUrl& address, const KavroConfig& config = KavroConfig::current());

}  // namespace kavro
