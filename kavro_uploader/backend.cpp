/*
 * Sets up the process's default backend app and carries an account's calls to the service's
 * functions. Both call forms run through call(), which notes the user id, fetches that user's
 * token, sends the request and checks again that neither the user nor the instance has changed
 * before it reads the reply. Revocation is a flag tested around those waits, so
 * invalidateAccountContext sets it before it closes the client. Failures leave as exceptions, and
 * a suspension is also published in SuspendedAccountUid.
 */
#include "kavro_uploader/backend.h"

#include <QNetworkRequest>
#include <QUrl>
#include <cctype>
#include <set>

#include "kavro_common/bounded_json.h"
#include "kavro_common/debug_print.h"
#include "kavro_uploader/linked_workspace.h"

namespace kavro {

SuspendedAccountUid& SuspendedAccountUid::instance() {
    static SuspendedAccountUid* value = new SuspendedAccountUid();  // lives for the process
    return *value;
}

void SuspendedAccountUid::set(std::optional<QString> uid) {
    // Setting the same id again ends here, so observers hear of real changes only; the emit
    // follows the store so that value() already gives them the new id.
    if (uid == value_) return;
    value_ = std::move(uid);
    emit changed(value_);
}

bool isAccountSuspended(const std::exception& error) {
    if (const auto* identity = dynamic_cast<const IdentityServiceError*>(&error))
        return identity->code() == "user-disabled";
    // call() reports a suspension as a StateError with this very text, so the match holds only
    // while both use the same constant.
    if (const auto* state = dynamic_cast<const StateError*>(&error))
        return state->message() == kAccountSuspendedMessage;
    return false;
}

bool isAccountSuspended(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isAccountSuspended(e);
    } catch (...) {
        return false;
    }
}

namespace {

bool secureEnough(const QString& url, const KavroConfig& config) {
    return config.standinBuild || url.startsWith(QStringLiteral("https://"));
}

// A status name as the service writes it ("NOT_FOUND") from either spelling
// its clients use ("not-found"), surrounding blanks dropped.
std::string canonicalStatus(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Blanks inside the text go too, so "not found" becomes "NOTFOUND", which is no status
        // name, while " not-found " becomes "NOT_FOUND". The casts are needed because a negative
        // char is undefined for these functions.
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

bool isStatusName(const std::string& canonical) {
    static const std::set<std::string> names{
        "OK",      "CANCELLED",         "UNKNOWN",        "INVALID_ARGUMENT",    "DEADLINE_EXCEEDED", "NOT_FOUND",
        "ALREADY_EXISTS", "PERMISSION_DENIED", "UNAUTHENTICATED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
        "ABORTED", "OUT_OF_RANGE",      "UNIMPLEMENTED",  "INTERNAL",            "UNAVAILABLE",       "DATA_LOSS"};
    return names.count(canonical) > 0;
}

// What a failed call tells the user. An unhandled failure of the service
// ("INTERNAL", "UNKNOWN") carries the service's own exception text, or just
// the status word, and a bare status word is no sentence either: those read
// as the generic sentence. Any other message is the service's own sentence.
std::string failureMessage(const std::string& status, const std::string& message) {
    const std::string canonical = canonicalStatus(status);
    if (canonical == "INTERNAL" || canonical == "UNKNOWN") return kServiceFailedMessage;
    const std::string word = canonicalStatus(message);
    if (message.find_first_not_of(" \t\r\n") == std::string::npos || isStatusName(word) ||
        (!canonical.empty() && word == canonical))
        return kServiceFailedMessage;
    return message;
}

}  // namespace

QCoro::Task<BackendApp*> initializeBackendService(KavroConfig config, std::shared_ptr<TokenStore> store) {
    const BackendAppOptions options{config.webApiKey,     config.appId,         config.messagingSenderId,
                                    config.projectId,     config.storageBucket, config.bundleId};
    BackendApp* app = BackendApp::defaultApp();
    // Only the call that finds no default app configures one; otherwise `store` and the addresses
    // of `config` are not used.
    if (!app) {
        if (!secureEnough(config.identityBaseUrl, config) || !secureEnough(config.secureTokenBaseUrl, config))
            throw StateError("The identity service address must use https.");
        IdentityEndpoints endpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey,
                                    config.standinBuild};
        if (!store)
            store = std::make_shared<KeychainTokenStore>(config.bundleId,
                                                         QStringLiteral("identity-session:") + config.projectId);
        app = BackendApp::configureDefault(options, std::move(endpoints), std::move(store));
    }
    if (app->options().apiKey != options.apiKey || app->options().storageBucket != options.storageBucket)
        throw IdentityServiceError("duplicate-app",
                                   "A backend app named \"[DEFAULT]\" already exists with a different configuration.",
                                   "core");
    if (!app->restored) {
        // Set before the wait, so a second call made during the restore does not start another; it
        // returns without waiting for the first.
        app->restored = true;
        co_await app->auth()->restore();
    }
    co_return app;
}

CreatorBackend::CreatorBackend(IdentityClient* identity, KavroConfig config)
    : auth(identity), config_(std::move(config)), httpClient_(std::make_unique<HttpClient>()) {
    // With no user here, boundUid stays empty and call() skips its comparison with the bound user.
    if (auth) boundUid = auth->currentUid();
}

CreatorBackend::~CreatorBackend() = default;

void CreatorBackend::invalidateAccountContext() {
    // First, because closing the client below aborts waiting calls, and call() reads this flag to
    // report that as a revocation.
    revoked = true;
    onSessionRevoked = nullptr;
    // 100,000 linked collections take a while to free: a worker does it.
    releaseOnWorker(std::exchange(linkedPhotos, {}), std::exchange(linkedCategories, {}));
    httpClient_->close();
}

QCoro::Task<Json> CreatorBackend::_call(std::string function, Json request, bool authenticated) {
    return call(std::move(function), std::move(request), authenticated, false);
}

QCoro::Task<Json> CreatorBackend::_transferCall(std::string function, Json request) {
    return call(std::move(function), std::move(request), true, true);
}

// The lock gives null for an instance not held by a shared_ptr; its owner must then keep it alive
// until the call ends.
QCoro::Task<Json> CreatorBackend::call(std::string function, Json request, bool authenticated, bool forTransfer) {
    // Keeps this instance alive while the call waits, when it is shared.
    const std::shared_ptr<CreatorBackend> keepAlive = weak_from_this().lock();
    if (revoked) throw DesktopSessionRevokedException();

    const QString base = config_.functionsBaseUrl;
    QNetworkRequest httpRequest{QUrl(base + QLatin1Char('/') + QString::fromStdString(function))};
    httpRequest.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));

    std::optional<QString> requestUid;
    if (authenticated) {
        // Kept for the whole call: after each wait the current user must still be this one. `auth`
        // is a QPointer that turns null when the client is destroyed, hence the repeated test.
        requestUid = auth ? auth->currentUid() : std::nullopt;
        if (!requestUid) throw StateError(kConnectFirstMessage);
        if (boundUid && *boundUid != *requestUid) throw DesktopSessionRevokedException();
        QString token;
        try {
            token = co_await auth->getIdToken(false);
        } catch (...) {
            // A token lost to a sign-out or user switch is a revocation, not
            // an identity failure.
            if (revoked || !auth || auth->currentUid() != requestUid) throw DesktopSessionRevokedException();
            throw;
        }
        // A token can also arrive after the user changed; sending it would run the request for the
        // wrong account.
        if (revoked || !auth || auth->currentUid() != requestUid) throw DesktopSessionRevokedException();
        httpRequest.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    }

    // Stands before the send so that neither the token nor the request goes out to an address this
    // build does not accept.
    if (!secureEnough(base, config_))
        throw StateError("The secure service address of this build does not use https.");
    const Json envelope = {{"data", request.is_null() ? Json::object() : std::move(request)}};
    HttpResponse response;
    try {
        response = co_await httpClient_->send(httpRequest, "POST", QByteArray::fromStdString(envelope.dump()),
                                              HttpClient::kDefaultMaxBody, forTransfer);
    } catch (const TransportError&) {
        // Closing the client on revocation aborts what is in flight; a
        // sign-out ends the transfers' own calls as it begins.
        if (revoked || (forTransfer && signOutStarted)) throw DesktopSessionRevokedException();
        throw;
    }

    // The reply may have arrived in full before the client closed, so success is checked as well;
    // its data belongs to an account this instance no longer serves.
    if (revoked) throw DesktopSessionRevokedException();
    if (authenticated && (!auth || auth->currentUid() != requestUid)) throw DesktopSessionRevokedException();

    Json reply = parseBoundedJson(std::string_view(response.body.constData(), static_cast<std::size_t>(response.body.size())));
    // A reply that parses to no map counts as an empty one: with status 200 the caller gets {},
    // with 500 the generic sentence.
    if (!reply.is_object()) reply = Json::object();
    const auto member = [&reply](const char* key) -> const Json* {
        auto it = reply.find(key);
        return it == reply.end() || it->is_null() ? nullptr : &*it;
    };

    const Json* error = member("error");
    // An "error" member fails the call even under a 2xx status; a null one counts as absent
    // through member().
    if (response.status >= 200 && response.status < 300 && !error) {
        const Json* payload = member("result");
        if (!payload) payload = member("data");
        if (!payload) co_return Json::object();
        if (!payload->is_object())
            throw TypeError("The secure service answered \"" + function + "\" with a value that is not a map.");
        co_return *payload;
    }

    // Fields of another type leave these empty, and an empty message ends as the generic sentence.
    std::string reason;
    std::string message;
    std::string status;
    if (error && error->is_object()) {
        auto details = error->find("details");
        if (details != error->end() && details->is_object()) {
            auto r = details->find("reason");
            if (r != details->end() && r->is_string()) reason = r->get<std::string>();
        }
        auto m = error->find("message");
        if (m != error->end() && m->is_string()) message = m->get<std::string>();
        auto st = error->find("status");
        if (st != error->end() && st->is_string()) status = st->get<std::string>();
    }
    if (reason == "account-suspended") {
        // An authenticated call names the user it was sent for; an unauthenticated one can only
        // name whoever is signed in now.
        suspendedAccountUid().set(authenticated ? requestUid : (auth ? auth->currentUid() : std::nullopt));
        throw StateError(kAccountSuspendedMessage);
    }
    if (reason == "desktop-session-revoked") {
        if (onSessionRevoked) {
            const auto callback = onSessionRevoked;  // may clear itself
            callback();
        }
        throw DesktopSessionRevokedException();
    }
    throw StateError(failureMessage(status, message));
}

}  // namespace kavro
