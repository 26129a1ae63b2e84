#include "host/activation.h"

#include <QLocalSocket>
#include <QTimer>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::host {
namespace {

const QByteArray kActivate = QByteArrayLiteral("activate\n");
constexpr int kIdleMs = 2000;  // a connection that says nothing is dropped

}  // namespace

bool peerIsSameUser(qintptr socketDescriptor) {
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return length == sizeof peer && peer.uid == ::geteuid();
}

ActivationServer::ActivationServer(const QString& socketPath, QObject* parent) : QObject(parent) {
    if (socketPath.isEmpty()) return;
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(socketPath);
    if (!server_.listen(socketPath)) return;  // no hand-off then; this instance still runs
    connect(&server_, &QLocalServer::newConnection, this, &ActivationServer::acceptConnections);
}

void ActivationServer::acceptConnections() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsSameUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        QTimer::singleShot(kIdleMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() < kActivate.size()) return;
            const QByteArray message = socket->read(kActivate.size());
            if (message == kActivate) emit activationRequested();
            socket->disconnectFromServer();
        });
    }
}

bool requestActivation(const QString& socketPath, int timeoutMs) {
    if (socketPath.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(kActivate);
    const bool sent = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    return sent;
}

}  // namespace kavro::host
