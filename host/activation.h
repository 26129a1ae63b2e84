#pragma once
// The hand-off between instances: the running instance listens on a local
// socket in the per-user folder; a second launch connects, asks it to bring
// its window forward, and exits.
#include <QLocalServer>
#include <QObject>
#include <QString>

#include "host/socket_address.h"

namespace kavro::host {

class ActivationServer : public QObject {
    Q_OBJECT
public:
    // Listens at `socketPath` (the caller holds the instance lock, so a file
    // left there by an earlier instance is stale and replaced).
    explicit ActivationServer(const QString& socketPath, QObject* parent = nullptr);
    bool isListening() const { return server_.isListening(); }

signals:
    void activationRequested();

private:
    void acceptConnections();

    LocalSocketAddress address_;  // outlives the server, which removes its file by this name
    QLocalServer server_;
};

// The duplicate's side: asks the instance listening at `socketPath` to come
// forward. False when nobody answered; the caller exits either way.
bool requestActivation(const QString& socketPath, int timeoutMs);

// Whether the peer of a connected local socket runs as this process's user.
bool peerIsSameUser(qintptr socketDescriptor);

}  // namespace kavro::host
