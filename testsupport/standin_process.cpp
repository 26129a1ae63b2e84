#include "testsupport/standin_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QTimer>
#include <stdexcept>

#include <signal.h>
#include <sys/prctl.h>

namespace kavro::test {

QString StandinProcess::executable() { return QStringLiteral(KAVRO_STANDIN_EXE); }

StandinProcess::StandinProcess(QStringList extraArgs, Ca ca, const QStringList& environment)
    : process_(std::make_unique<QProcess>()) {
    static int counter = 0;
    stateDir_ = QDir::tempPath() + QStringLiteral("/kavro-standin-test-%1-%2")
                                       .arg(QCoreApplication::applicationPid())
                                       .arg(++counter);
    QDir().mkpath(stateDir_);
    QFile::setPermissions(stateDir_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    caFile_ = QStringLiteral(KAVRO_TEST_CA_FILE);
    if (ca == Ca::Own) caFile_ = stateDir_ + QStringLiteral("/ca.pem");
    QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--https-port"),
                     QStringLiteral("0"), QStringLiteral("--ca-out"), caFile_};
    args += extraArgs;
    // A process environment replaces the inherited one, so the entries are added to a copy of it.
    // Each is cut at its first "=": "A=b=c" sets A to "b=c".
    if (!environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& entry : environment)
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        process_->setProcessEnvironment(env);
    }
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test or tour that crashes or is killed cannot stop its stand-in:
    // the stand-in then stops itself, and removes its folders, as on any
    // termination signal.
    process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process_->start(executable(), args);
    if (!process_->waitForStarted(10000)) throw std::runtime_error("stand-in did not start");
    // The stand-in prints one line "listening http=N https=M" once it serves.
    QByteArray line;
    // The line may arrive in pieces, so output is gathered up to a newline; the 15 seconds apply
    // to each wait, not to the whole loop.
    while (!line.contains('\n')) {
        if (!process_->waitForReadyRead(15000)) throw std::runtime_error("stand-in did not report its ports");
        line += process_->readAllStandardOutput();
    }
    const QString text = QString::fromUtf8(line).trimmed();
    for (const QString& part : text.split(QLatin1Char(' '))) {
        // "https=8443" does not match "http=", so the order of the parts is free. toUShort() gives
        // 0 for anything that is not a port number, which the check below rejects.
        if (part.startsWith(QStringLiteral("http="))) httpPort_ = part.mid(5).toUShort();
        if (part.startsWith(QStringLiteral("https="))) httpsPort_ = part.mid(6).toUShort();
    }
    if (httpPort_ == 0) throw std::runtime_error("stand-in reported no port");
}

StandinProcess::~StandinProcess() {
    process_->terminate();
    if (!process_->waitForFinished(3000)) {
        process_->kill();
        process_->waitForFinished(3000);
    }
    QDir(stateDir_).removeRecursively();
}

// True only for a child that was running and then exited by itself with code 0 within the time
// limit; death by the signal counts as false.
bool StandinProcess::stop(int signal, int timeoutMs) {
    if (process_->state() != QProcess::Running || ::kill(static_cast<pid_t>(process_->processId()), signal) != 0)
        return false;
    return process_->waitForFinished(timeoutMs) && process_->exitStatus() == QProcess::NormalExit &&
           process_->exitCode() == 0;
}

QString StandinProcess::httpBase() const { return QStringLiteral("http://127.0.0.1:%1").arg(httpPort_); }

void StandinProcess::pointAt(KavroConfig& config) const {
    config.functionsBaseUrl = httpBase() + QStringLiteral("/functions");
    config.identityBaseUrl = httpBase() + QStringLiteral("/identitytoolkit/v1");
    config.secureTokenBaseUrl = httpBase() + QStringLiteral("/securetoken/v1");
}

// A null body sends a GET, anything else, even an empty object, a POST. The local event loop makes
// the call synchronous while this thread's other events still run.
nlohmann::json StandinProcess::control(const QString& path, const nlohmann::json& body, int timeoutMs) {
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(httpBase() + QStringLiteral("/__control/") + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = body.is_null() ? nam.get(request)
                                          : nam.post(request, QByteArray::fromStdString(body.dump()));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray data = reply->readAll();
    reply->deleteLater();
    if (data.isEmpty()) return nullptr;
    // With exceptions off, a reply that is not JSON yields a discarded value (is_discarded()),
    // distinct from the null returned for an empty one.
    return nlohmann::json::parse(data.toStdString(), nullptr, false);
}

}  // namespace kavro::test
