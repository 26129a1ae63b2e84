/*
 * Asks the service's functions address which desktop builds are current and allowed, and tells how
 * the installed build compares. check() sends the platform, version and build number in one POST,
 * post() holds the shared HTTP client while it runs, and policyFrom turns the reply into a
 * DesktopVersionPolicy or none. The policy's two questions both go to isOlder, which compares
 * builds first and falls back to the numbers that _parts finds in the version texts.
 */
#include "kavro_uploader/app_version_service.h"

#include <QNetworkRequest>
#include <limits>

#include "kavro_auth/http_client.h"
#include "kavro_common/bounded_json.h"
#include "kavro_common/coro.h"
#include "kavro_common/lenient_json.h"
#include "kavro_uploader/package_info.h"

namespace kavro {
namespace {

// A policy is a handful of fields; anything larger is not one.
constexpr qint64 kMaxReplyBytes = 256 * 1024;

// A reply value in text form: texts as they are, other values as JSON text,
// `fallback` when absent or null.
QString textForm(const Json& value, const QString& fallback = {}) {
    if (value.is_null()) return fallback;
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

// QChar::isDigit would also accept digits of other scripts, and _parts subtracts '0' from what
// passes here, which only works for 0 to 9.
bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// Text that is no number, or too large for 64 bits, gives 0, which isOlder treats as an unknown
// build; " 15 " gives 15.
std::int64_t parsedBuild(const QString& text) {
    bool ok = false;
    const qint64 build = text.trimmed().toLongLong(&ok);
    return ok ? build : 0;
}

// Keeps the client alive for as long as its request runs, even when the
// check that started it has already given up.
QCoro::Task<HttpResponse> post(std::shared_ptr<HttpClient> client, QNetworkRequest request, QByteArray body) {
    QCoro::Task<HttpResponse> sending = client->send(std::move(request), QByteArrayLiteral("POST"), std::move(body),
                                                     kMaxReplyBytes);
    HttpResponse response = co_await std::move(sending);
    co_return response;
}

std::optional<DesktopVersionPolicy> policyFrom(const Json& body, const QString& version, const QString& build) {
    if (!body.is_object()) return std::nullopt;
    const auto result = body.find("result");
    // A null "result" counts as absent, so {"result": null, "data": {...}} reads the data. Both
    // branches yield a copy, which the reference keeps alive to the end of the function.
    const Json& payload = result != body.end() && !result->is_null() ? *result : body.value("data", Json());
    if (!payload.is_object()) return std::nullopt;
    const auto enabled = payload.find("enabled");
    if (enabled == payload.end() || !enabled->is_boolean() || !enabled->get<bool>()) return std::nullopt;
    const QUrl updateUrl(textForm(payload.value("updateUrl", Json())), QUrl::StrictMode);
    if (!updateUrl.isValid() || updateUrl.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return std::nullopt;

    const LenientRecord record(payload);
    DesktopVersionPolicy policy;
    policy.currentVersion = version;
    policy.currentBuild = parsedBuild(build);
    // Without a published latest version the installed one takes its place, so the version
    // comparison offers no update.
    policy.latestVersion = textForm(record.raw("latestVersion"), version);
    policy.latestBuild = record.integer("latestBuild");
    policy.minimumVersion = textForm(record.raw("minimumVersion"), QStringLiteral("0.0.0"));
    policy.minimumBuild = record.integer("minimumBuild");
    policy.updateUrl = updateUrl;
    policy.message = textForm(record.raw("message")).trimmed();
    return policy;
}

}  // namespace

bool DesktopVersionPolicy::updateRequired() const {
    return DesktopVersionService::isOlder(currentVersion, currentBuild, minimumVersion, minimumBuild);
}

bool DesktopVersionPolicy::updateAvailable() const {
    return DesktopVersionService::isOlder(currentVersion, currentBuild, latestVersion, latestBuild);
}

DesktopVersionService::DesktopVersionService(KavroConfig config, std::chrono::milliseconds timeout)
    : config_(std::move(config)), timeout_(timeout), client_(std::make_shared<HttpClient>()) {}

DesktopVersionService::~DesktopVersionService() { close(); }

void DesktopVersionService::close() { client_->close(); }

QCoro::Task<std::optional<DesktopVersionPolicy>> DesktopVersionService::check() {
    const PackageInfo installed = packageInfo();
    Json data = Json::object();
    data["platform"] = kPlatform;
    data["currentVersion"] = installed.version.toStdString();
    data["currentBuild"] = installed.buildNumber.toStdString();
    Json envelope = Json::object();
    envelope["data"] = std::move(data);

    QNetworkRequest request(QUrl(config_.functionsBaseUrl + QStringLiteral("/getAppVersionPolicy")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Qt ends the request itself too, so a reply that never comes does not
    // keep a connection open after the check gave up.
    request.setTransferTimeout(static_cast<int>(timeout_.count()));
    QCoro::Task<HttpResponse> sending = post(client_, std::move(request), QByteArray::fromStdString(envelope.dump()));
    QCoro::Task<HttpResponse> bounded = withTimeout(std::move(sending), timeout_, "The version policy did not arrive in time.");
    // After this wait only locals are read, so the coroutine does not touch the service if it was
    // destroyed meanwhile.
    const HttpResponse response = co_await std::move(bounded);

    // A refusal by status means no policy, while a 2xx reply that cannot be parsed is an error the
    // caller sees.
    if (response.status < 200 || response.status > 299) co_return std::nullopt;
    const Json body = parseBoundedJson(std::string_view(response.body.constData(), size_t(response.body.size())));
    if (body.is_discarded()) throw FormatError("The version policy is not JSON.");
    co_return policyFrom(body, installed.version, installed.buildNumber);
}

bool DesktopVersionService::isOlder(const QString& version, std::int64_t build, const QString& otherVersion,
                                    std::int64_t otherBuild) {
    // Builds 14 and 15 decide at once, whatever the versions say. With equal builds, or one below
    // 1, "1.4.2" against "1.5.0" is settled at the second part, 4 < 5.
    if (build >= 1 && otherBuild >= 1 && build != otherBuild) return build < otherBuild;
    const auto own = _parts(version);
    const auto other = _parts(otherVersion);
    for (size_t i = 0; i < own.size(); ++i) {
        if (own[i] != other[i]) return own[i] < other[i];
    }
    return false;
}

std::array<std::int64_t, 4> DesktopVersionService::_parts(const QString& version) {
    std::array<std::int64_t, 4> parts{0, 0, 0, 0};
    size_t found = 0;
    qsizetype i = 0;
    while (found < parts.size() && i < version.size()) {
        if (!isAsciiDigit(version[i])) {
            ++i;
            continue;
        }
        std::int64_t value = 0;
        bool fits = true;
        for (; i < version.size() && isAsciiDigit(version[i]); ++i) {
            const int digit = version[i].unicode() - u'0';
            // Tests before multiplying, since signed overflow is undefined. The limit ends in
            // 5807: 922337203685477580 may still take a 7, but not an 8.
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) fits = false;
            if (fits) value = value * 10 + digit;
        }
        // A run that is too long was still read to its end, so its tail is not taken for the next
        // part: "1.99999999999999999999.3" gives 1, 0, 3, 0.
        parts[found++] = fits ? value : 0;
    }
    return parts;
}

}  // namespace kavro
