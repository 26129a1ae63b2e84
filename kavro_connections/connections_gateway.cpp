/*
 * Turns each operation into a backend function name and a JSON request and sends it through the
 * one stored call function. The public methods are plain functions that build the request and
 * return the task of invoke or invokeIgnoringReply. Their reference arguments are read before they
 * return, so the caller's objects need not outlive the task.
 */
#include "kavro_connections/connections_gateway.h"

#include "kavro_connections/sharing_records.h"
#include "kavro_common/errors.h"

namespace kavro {

namespace {

// The call function is copied into the frame: a gateway may be a temporary
// that is gone before the reply arrives.
QCoro::Task<Json> invoke(ConnectionsCall call, QString function, Json request) {
    // Thrown inside the coroutine, so the failure reaches whoever awaits the task and not the line
    // that creates it.
    if (!call) throw StateError("The connection to the service is not ready.");
    // The call function takes references; function and request live in this frame, so they stay
    // valid until the reply is there.
    auto pending = call(function, request);
    Json reply = co_await std::move(pending);
    co_return reply;
}

QCoro::Task<void> invokeIgnoringReply(ConnectionsCall call, QString function, Json request) {
    auto pending = invoke(std::move(call), std::move(function), std::move(request));
    // Only the reply is dropped: a failure is rethrown here and passes on to the caller.
    co_await std::move(pending);
}

}  // namespace

QCoro::Task<Json> ConnectionsGateway::load() const {
    return invoke(call, QStringLiteral("getUserConnections"), Json::object());
}

QCoro::Task<Json> ConnectionsGateway::preview(const SharingConnection& connection) const {
    Json request = Json::object();
    request["connectionId"] = connection.id.toStdString();
    return invoke(call, QStringLiteral("getBlockPreservationPreview"), std::move(request));
}

QCoro::Task<void> ConnectionsGateway::setBlocked(const SharingConnection& connection, bool blocked,
                                                 bool requireSaved) const {
    Json request = Json::object();
    request["connectionId"] = connection.id.toStdString();
    request["blocked"] = blocked;
    request["requireSaved"] = requireSaved;
    return invokeIgnoringReply(call, QStringLiteral("setUserBlock"), std::move(request));
}

QCoro::Task<void> ConnectionsGateway::copy(const QString& projectId) const {
    Json request = Json::object();
    request["projectId"] = projectId.toStdString();
    return invokeIgnoringReply(call, QStringLiteral("copySharedProjectToPersonalSpace"), std::move(request));
}

QCoro::Task<void> ConnectionsGateway::add(const QString& displayName, const QString& email) const {
    Json request = Json::object();
    request["displayName"] = displayName.toStdString();
    request["email"] = email.toStdString();
    return invokeIgnoringReply(call, QStringLiteral("createCreatorClient"), std::move(request));
}

}  // namespace kavro
