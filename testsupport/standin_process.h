#pragma once
// Starts `kavro_standin` on free loopback ports for end-to-end tests and
// stops it when the object goes away.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <nlohmann/json.hpp>

#include "kavro_common/config.h"

namespace kavro::test {

class StandinProcess {
public:
    // The stand-ins of tests share one authority, kept in the build folder
    // (never the user's own, which a running app trusts); a test that needs
    // an authority nobody else trusts asks for its own.
    enum class Ca { Shared, Own };

    // `environment` holds "NAME=value" entries set on top of this process's.
    explicit StandinProcess(QStringList extraArgs = {}, Ca ca = Ca::Shared, const QStringList& environment = {});
    ~StandinProcess();
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    quint16 httpPort() const { return httpPort_; }
    quint16 httpsPort() const { return httpsPort_; }
    QString httpBase() const;   // http://127.0.0.1:PORT
    QString caFile() const { return caFile_; }
    // Points the callable functions and the identity service of `config` here.
    void pointAt(KavroConfig& config) const;
    QString stateDir() const { return stateDir_; }

    // The control interface, called synchronously (tests only).
    // `timeoutMs` bounds the wait (seeding large objects takes longer).
    nlohmann::json control(const QString& path, const nlohmann::json& body = nullptr, int timeoutMs = 10000);

    // Sends `signal` and waits for the stand-in to end: true when it ended by
    // itself with status 0 within `timeoutMs`.
    bool stop(int signal, int timeoutMs = 10000);

    static QString executable();

private:
    std::unique_ptr<QProcess> process_;
    quint16 httpPort_ = 0;
    quint16 httpsPort_ = 0;
    QString caFile_;
    QString stateDir_;
};

}  // namespace kavro::test
