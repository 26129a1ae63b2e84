/*
 * Fetches media over HTTPS from approved hosts while holding the response body to a byte limit. An
 * address is parsed, checked for scheme, user information, port and host, and only then turned
 * into a request. The coroutine sleeps until the reply shows activity, drains what has arrived,
 * and repeats until the reply has finished. HTTP error statuses come back as ordinary responses,
 * whereas transport failures and oversized bodies leave as exceptions.
 */
#include "kavro_media/media_http.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QRegularExpression>
#include <array>
#include <coroutine>
#include <memory>

#include "kavro_media/media_route.h"
#include "kavro_media/reply_activity.h"

namespace kavro {
namespace {

// Read in bounded steps so that neither Qt's buffer nor ours outgrows the limit.
constexpr qint64 kReadChunk = 64 * 1024;

// `host` must already be lower case. The added dot keeps whole labels together: for "example.com",
// "cdn.example.com" matches and "notexample.com" does not.
bool isDomainOrSubdomain(const QString& host, const QString& domain) {
    if (domain.isEmpty()) return false;  // an unset domain approves nothing
    const QString d = domain.toLower();
    return host == d || host.endsWith(QLatin1Char('.') + d);
}

bool isObjectStoreEndpoint(const QString& host, const QString& endpointDomain) {
    if (endpointDomain.isEmpty()) return false;
    // The optional prefix must end in a dot, so the account label has exactly 32 hex digits; 31 or
    // 33 do not match. Escaping keeps the dots of the domain literal.
    const QRegularExpression pattern(
        QStringLiteral("^(?:[a-z0-9][a-z0-9.-]{0,62}\\.)?[0-9a-f]{32}\\.%1$")
            .arg(QRegularExpression::escape(endpointDomain.toLower())));
    return pattern.match(host).hasMatch();
}

[[noreturn]] void refuseAddress() { throw FormatError(kMediaAddressNotApproved); }

// These are fixed sentences because Qt's own error string can quote the request address.
std::string networkErrorText(QNetworkReply::NetworkError code) {
    if (const char* proxy = proxyFailureSentence(code)) return proxy;
    switch (code) {
    case QNetworkReply::HostNotFoundError:
        return "The storage host could not be found.";
    case QNetworkReply::TimeoutError:
        return "The storage host did not answer in time.";
    case QNetworkReply::OperationCanceledError:
        return "The media request was cancelled.";
    case QNetworkReply::SslHandshakeFailedError:
        return "The storage host's secure connection could not be verified.";
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return "The connection to the storage host failed.";
    default:
        return "The media request failed.";
    }
}


[[noreturn]] void refuseSize(QNetworkReply* reply) {
    // Stops the transfer at once; the caller's ReplyPtr gives up the reply as the exception
    // unwinds.
    reply->abort();
    throw FormatError(kMediaResponseTooLarge);
}

}  // namespace

bool isApprovedMediaHost(const QString& host, const KavroConfig& config) {
    const QString h = host.toLower();
    if (h.isEmpty()) return false;
    return isDomainOrSubdomain(h, config.mediaDomainPrimary) || isDomainOrSubdomain(h, config.mediaDomainSecond) ||
           isObjectStoreEndpoint(h, config.objectStoreDomain);
}

QUrl checkedMediaUri(const QUrl& address, const KavroConfig& config) {
    if (!address.isValid() || address.scheme() != QLatin1String("https")) refuseAddress();
    // The second test also refuses an "@" left in the authority when the user information itself
    // reads as empty.
    if (!address.userInfo(QUrl::FullyEncoded).isEmpty() || address.authority(QUrl::FullyEncoded).contains(u'@'))
        refuseAddress();
    if (address.port() != -1 && address.port() != 443) refuseAddress();
    // The ASCII (punycode) form: a look-alike Unicode name never equals a domain.
    if (!isApprovedMediaHost(address.host(QUrl::FullyEncoded), config)) refuseAddress();
    return address;
}

QUrl checkedMediaUri(const QString& address, const KavroConfig& config) {
    // Strict mode makes malformed text an invalid URL instead of repairing it, and the isValid
    // test then refuses it.
    return checkedMediaUri(QUrl(address, QUrl::StrictMode), config);
}

MediaNetworkError::MediaNetworkError(QNetworkReply::NetworkError code)
    : KavroError(networkErrorText(code), networkErrorText(code)), code_(code) {}

std::optional<QByteArray> MediaResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
}

// The arguments held by value live in the coroutine frame, but `client` is a reference and must
// outlive the task.
QCoro::Task<MediaResponse> boundedMediaRequest(QNetworkAccessManager& client, QUrl address, qint64 maximumBytes,
                                               MediaRequestOptions options, KavroConfig config) {
    QNetworkRequest request = routedMediaRequest(address, config);
    for (const auto& [name, value] : options.headers) {
        // The host is fixed by the checked address alone.
        if (name.compare("Host", Qt::CaseInsensitive) == 0) continue;
        request.setRawHeader(name, value);
    }
    ReplyPtr reply;
    if (options.body) {
        reply.reset(client.sendCustomRequest(request, options.method, *options.body));
    } else if (options.method == "GET") {
        reply.reset(client.get(request));
    } else {
        reply.reset(client.sendCustomRequest(request, options.method));
    }
    // Once this much is unread, Qt stops taking data from the connection; its default buffer has
    // no limit.
    reply->setReadBufferSize(kReadChunk);

    // Turns null if the reply is destroyed while the coroutine is suspended, for example along
    // with its access manager.
    QPointer<QNetworkReply> alive(reply.get());
    MediaResponse response;
    bool reserved = false;
    for (;;) {
        co_await ReplyActivity(reply.get());
        if (!alive) {
            (void)reply.release();  // already deleted by its owner
            throw MediaNetworkError(QNetworkReply::OperationCanceledError);
        }
        // Read again on every round, since the headers may not have arrived at the first wake-up.
        const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
        if (declared.isValid() && declared.toLongLong() > maximumBytes) refuseSize(reply.get());
        if (declared.isValid() && !reserved && declared.toLongLong() > 0) {
            // Large originals arrive without repeated regrowth of the buffer.
            response.body.reserve(qsizetype(declared.toLongLong()));
            reserved = true;
        }
        while (reply->bytesAvailable() > 0) {
            const qint64 available = reply->bytesAvailable();
            // Everything waiting is counted before any of it is read: with a limit of 1000, 900
            // bytes kept and 200 waiting are refused.
            if (response.body.size() + available > maximumBytes) refuseSize(reply.get());
            response.body += reply->read(std::min(available, kReadChunk));
        }
        // Tested after draining, so bytes that arrive together with the end of the reply are kept.
        if (reply->isFinished()) break;
    }

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = replyError(*reply);
    // Qt reports a 404 as an error too, and that one passes as a response. A connection lost in
    // mid-body throws although a status came back, so a truncated body is not returned as
    // complete.
    if (!status.isValid() || (error != QNetworkReply::NoError && !isHttpStatusError(error)))
        throw MediaNetworkError(error == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError : error);
    response.statusCode = status.toInt();
    response.headers = reply->rawHeaderPairs();
    co_return response;
}

}  // namespace kavro
