#pragma once
// Media bytes are fetched only from approved storage hosts over HTTPS, never
// through a redirect, and never read beyond the caller's byte limit.
#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QCoroTask>
#include <optional>

#include "kavro_common/config.h"
#include "kavro_common/errors.h"
#include "kavro_media/proxy_guard.h"

class QNetworkAccessManager;

namespace kavro {

inline constexpr const char* kMediaAddressNotApproved =
    "The media download address is not an approved secure storage provider.";
inline constexpr const char* kMediaResponseTooLarge = "The media response exceeds its allowed size.";

// Whether `host` is one of the configured storage providers: the linked-folder
// service's two web domains or a sub-domain of them, or an object-store
// account endpoint ([bucket.]<32 hex digits>.<endpoint domain>).
bool isApprovedMediaHost(const QString& host, const KavroConfig& config = KavroConfig::current());

// `address` when it is https, carries no user information, has no port or
// port 443 and names an approved host; otherwise raises FormatError with
// kMediaAddressNotApproved. The returned value is the parsed address that was
// checked: send exactly it, never a re-parsed text.
QUrl checkedMediaUri(const QUrl& address, const KavroConfig& config = KavroConfig::current());
// Parses `address` strictly first; text that does not parse is refused the same way.
QUrl checkedMediaUri(const QString& address, const KavroConfig& config = KavroConfig::current());

// A transport failure of a media request (no HTTP status came back, or the
// connection broke mid-body). Its text never carries the address: signed
// addresses are secrets.
class MediaNetworkError : public KavroError {
public:
    explicit MediaNetworkError(QNetworkReply::NetworkError code);
    QNetworkReply::NetworkError code() const noexcept { return code_; }

private:
    QNetworkReply::NetworkError code_;
};

struct MediaRequestOptions {
    QByteArray method = QByteArrayLiteral("GET");
    std::optional<QByteArray> body;
    QList<QPair<QByteArray, QByteArray>> headers;  // a "Host" header is ignored
};

struct MediaResponse {
    int statusCode = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first header of that name (case-insensitive), or none.
    std::optional<QByteArray> header(const QByteArray& name) const;
};

// One request through the caller's client with a capped response. Redirects
// come back as ordinary responses; every status is returned for the caller to
// judge. A declared length above `maximumBytes` is refused before any byte is
// kept, an undeclared body at the first chunk that would pass the limit; both
// cancel the reply and raise FormatError with kMediaResponseTooLarge.
QCoro::Task<MediaResponse> boundedMediaRequest(QNetworkAccessManager& client, QUrl address, qint64 maximumBytes,
                                               MediaRequestOptions options = {},
                                               KavroConfig config = KavroConfig::current());

}  // namespace kavro
