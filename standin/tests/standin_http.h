#pragma once
// The stand-in's tests on the wire: one POST and its reply, read as JSON.
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <nlohmann/json.hpp>

namespace kavro::test {

struct StandinReply {
    int status = 0;
    nlohmann::json body;  // discarded when the reply is not JSON
};

// POSTs `body` to `base` + `path` and waits for the reply, at most 10 s.
inline StandinReply postToStandin(const QString& base, const QString& path, const QByteArray& body,
                                  const QByteArray& type = "application/json", const QByteArray& bearer = {}) {
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(base + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, type);
    if (!bearer.isEmpty()) request.setRawHeader("Authorization", "Bearer " + bearer);
    QNetworkReply* reply = network.post(request, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    StandinReply r{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                   nlohmann::json::parse(reply->readAll().toStdString(), nullptr, false)};
    reply->deleteLater();
    return r;
}

}  // namespace kavro::test
