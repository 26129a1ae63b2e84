/*
 * Asks the backend whether the terms are accepted, shows the dialog if they are not, and reports
 * the consent back. The steps run strictly in that order, and a refusal or a closed screen ends
 * the coroutine before the acknowledgement is sent. The two address builders append a fixed path
 * to the website.
 */
#include "kavro_connections/acceptable_use.h"

#include "kavro_common/errors.h"

namespace kavro {

namespace {

// Removes every trailing slash, so a website ending in "//" still gives one slash before the
// appended path.
QString withoutTrailingSlash(QString address) {
    while (address.endsWith(QLatin1Char('/'))) address.chop(1);
    return address;
}

}  // namespace

QCoro::Task<bool> ensureAcceptableUse(AcceptableUseContext context, ConnectionsCall call) {
    if (!call) throw StateError("The connection to the service is not ready.");
    auto status = call(QStringLiteral("getAcceptableUseStatus"), Json::object());
    const Json reply = co_await std::move(status);
    const auto accepted = reply.is_object() ? reply.find("accepted") : reply.end();
    if (accepted != reply.end() && accepted->is_boolean() && accepted->get<bool>()) co_return true;
    // Tested after the status call because the screen may close while the reply is awaited; an
    // empty mounted function counts as closed.
    if (!context.mounted || !context.mounted()) co_return false;
    if (!context.askConsent) co_return false;
    auto asking = context.askConsent();
    const bool agreed = co_await std::move(asking);
    if (!agreed) co_return false;
    Json request = Json::object();
    request["accepted"] = true;
    const auto version = reply.is_object() ? reply.find("version") : reply.end();
    request["version"] = version != reply.end() ? *version : Json(nullptr);
    auto acknowledging = call(QStringLiteral("acknowledgeAcceptableUse"), request);
    co_await std::move(acknowledging);
    co_return true;
}

QString acceptableUseTermsUrl(const QString& website) {
    return withoutTrailingSlash(website) + QStringLiteral("/acceptable-use");
}

QString privacyPolicyUrl(const QString& website) { return withoutTrailingSlash(website) + QStringLiteral("/privacy"); }

}  // namespace kavro
