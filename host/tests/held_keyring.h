#pragma once
// A system keyring that keeps the application waiting, as a locked one does
// while its unlock prompt is up: a D-Bus session bus of its own on which this
// process owns the Secret Service's name and answers nothing, until
// `release` goes away from the bus (the bus then fails every pending call).
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QString>
#include <atomic>
#include <memory>
#include <stdexcept>

namespace kavro::test {

class HeldKeyring {
public:
    HeldKeyring() {
        bus_.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                    QStringLiteral("--print-address=1")});
        if (!bus_.waitForStarted(5000)) throw std::runtime_error("dbus-daemon could not start");
        while (!bus_.canReadLine() && bus_.waitForReadyRead(5000)) {
        }
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        if (address_.isEmpty()) throw std::runtime_error("dbus-daemon gave no address");
        QDBusConnection connection = QDBusConnection::connectToBus(address_, kConnection);
        if (!connection.isConnected()) throw std::runtime_error("no connection to the private bus");
        connection.registerVirtualObject(QStringLiteral("/"), &calls_, QDBusConnection::SubPath);
        if (!connection.registerService(QStringLiteral("org.freedesktop.secrets")))
            throw std::runtime_error("the Secret Service's name is taken");
    }
    ~HeldKeyring() {
        release();
        bus_.kill();
        bus_.waitForFinished(5000);
    }
    HeldKeyring(const HeldKeyring&) = delete;
    HeldKeyring& operator=(const HeldKeyring&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    const QString& address() const { return address_; }
    // Calls to the keyring that are waiting for an answer.
    int heldCalls() const { return calls_.count; }

    void release() {
        if (released_) return;
        released_ = true;
        QDBusConnection::disconnectFromBus(kConnection);
    }

private:
    // Takes every call and answers none.
    struct Silence : QDBusVirtualObject {
        QString introspect(const QString&) const override { return {}; }
        bool handleMessage(const QDBusMessage&, const QDBusConnection&) override {
            ++count;
            return true;
        }
        std::atomic<int> count{0};
    };

    static inline const QString kConnection = QStringLiteral("held-keyring");
    QProcess bus_;
    QString address_;
    Silence calls_;
    bool released_ = false;
};

}  // namespace kavro::test
