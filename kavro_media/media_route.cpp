#include "kavro_media/media_route.h"

#include <QSslCertificate>
#include <QSslConfiguration>

#include "kavro_common/build_config.h"
#include "kavro_common/errors.h"
#include "kavro_media/media_http.h"

namespace kavro {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

void requireVerifiedTls(QNetworkRequest& request, const QList<QSslCertificate>* onlyTrust) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Replacing the CA list also stops Qt from loading the system roots on demand.
    if (onlyTrust) tls.setCaCertificates(*onlyTrust);
    request.setSslConfiguration(tls);
}

}  // namespace

QNetworkRequest routedMediaRequest(const QUrl& address, const KavroConfig& config) {
    const QUrl checked = checkedMediaUri(address, config);
    if (!config.standinBuild) {
        QNetworkRequest request(checked);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        requireVerifiedTls(request, nullptr);
        return request;
    }

    // A release binary carries no loopback route at all, whatever a
    // configuration record says.
    if (!KAVRO_STANDIN_BUILD) throw StateError("this build does not route media to the stand-in service");
    if (config.standinHttpsPort == 0) throw StateError("the stand-in HTTPS port is not configured");
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(config.standinCaFile, QSsl::Pem);
    if (config.standinCaFile.isEmpty() || ca.isEmpty())
        throw FileSystemError("Cannot read the stand-in certificate authority", config.standinCaFile.toStdString());

    const QString host = checked.host(QUrl::FullyEncoded);
    QUrl target = checked;
    target.setHost(QString::fromLatin1(kLoopback));
    target.setPort(config.standinHttpsPort);
    QNetworkRequest request(target);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // HTTP/2 would name the loopback address as the authority; HTTP/1.1 sends
    // the Host header below.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setPeerVerifyName(host);  // also the SNI name
    request.setRawHeader(QByteArrayLiteral("Host"), host.toLatin1());
    requireVerifiedTls(request, &ca);
    return request;
}

}  // namespace kavro
