#pragma once
// The name a local socket is bound or connected under. A socket address
// holds a path of at most 107 bytes, and the per-user folder may lie deeper
// than that leaves room for (the data-folder fallback under a long home
// folder): such a socket is reached through a descriptor of its folder,
// "/proc/self/fd/N/<file name>", which is short wherever the folder is. The
// socket file itself stays where the path says.
#include <QString>

namespace kavro::host {

class LocalSocketAddress {
public:
    explicit LocalSocketAddress(const QString& path);
    ~LocalSocketAddress();
    LocalSocketAddress(const LocalSocketAddress&) = delete;
    LocalSocketAddress& operator=(const LocalSocketAddress&) = delete;

    // What QLocalServer::listen and QLocalSocket::connectToServer take: the
    // path itself when it fits, else the short form (valid while this lives);
    // the path itself when the folder cannot be opened either.
    const QString& name() const { return name_; }

    // The longest path a local socket's address holds.
    static constexpr int kMaxPathBytes = 107;

private:
    int folder_ = -1;
    QString name_;
};

}  // namespace kavro::host
