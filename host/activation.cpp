/*
 * Both ends of a one-message exchange over a local socket. The server takes each queued
 * connection, drops it unless the peer runs under this process's effective user id, and emits its
 * signal once the exact message arrives. The client retries the connection until its time is up,
 * then sends that message and reads no reply. An empty path turns either end off.
 */
#include "host/activation.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "kavro_common/debug_print.h"

namespace kavro::host {
namespace {

const QByteArray kActivate = QByteArrayLiteral("activate\n");
constexpr int kIdleMs = 2000;  // a connection that says nothing is dropped
constexpr int kRetryMs = 50;

}  // namespace

bool peerIsSameUser(qintptr socketDescriptor) {
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return length == sizeof peer && peer.uid == ::geteuid();
}

ActivationServer::ActivationServer(const QString& socketPath, QObject* parent)
    : QObject(parent), address_(socketPath) {
    if (socketPath.isEmpty()) return;
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(address_.name());
    if (!server_.listen(address_.name())) {
        // No hand-off then; this instance still runs.
        debugPrint(QStringLiteral("Kavro Haven: a second launch will not reach this instance: ") + server_.errorString());
        return;
    }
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
        // The socket is the timer's context object, so a socket deleted earlier takes the pending
        // call with it and the lambda never touches a dead pointer.
        QTimer::singleShot(kIdleMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A stream may deliver the nine bytes in pieces: with four there, nothing is consumed
            // and the next readyRead checks again.
            if (socket->bytesAvailable() < kActivate.size()) return;
            const QByteArray message = socket->read(kActivate.size());
            if (message == kActivate) emit activationRequested();
            socket->disconnectFromServer();
        });
    }
}

bool requestActivation(const QString& socketPath, int timeoutMs) {
    if (socketPath.isEmpty()) return false;
    QElapsedTimer elapsed;
    elapsed.start();
    // Made once, outside the loop: a shortened name works only while this object keeps its folder
    // descriptor open.
    const LocalSocketAddress address(socketPath);
    QLocalSocket socket;
    // Nobody listens yet (the holder of the lock is starting up) or a file left
    // by a killed instance answers nothing: try again until the time is up.
    for (;;) {
        socket.connectToServer(address.name());
        // Clamped to 1 because Qt takes -1 as no time limit: with 400 allowed and 401 elapsed, the
        // wait is 1 ms.
        if (socket.waitForConnected(std::max<qint64>(1, timeoutMs - elapsed.elapsed()))) break;
        socket.abort();
        if (elapsed.elapsed() >= timeoutMs) return false;
        QThread::msleep(kRetryMs);
    }
    socket.write(kActivate);
    const bool sent = socket.waitForBytesWritten(std::max<qint64>(1, timeoutMs - elapsed.elapsed()));
    socket.disconnectFromServer();
    return sent;
}

}  // namespace kavro::host
