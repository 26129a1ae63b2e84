#include "kavro_uploader/connections_channel.h"

#include "kavro_uploader/backend.h"

namespace kavro {

namespace {

QString textOf(const Json& request, const char* key) {
    return QString::fromStdString(LenientRecord(request).text(key));
}

// The calls that make something go through the backend's operations for
// them, which ask its record of what was made but not yet shown: a contact
// added again from the pool, or a copy saved again by the block dialog, is
// never made a second time, whichever screen made it first.
QCoro::Task<Json> addContact(std::shared_ptr<CreatorBackend> backend, Json request) {
    co_await backend->createClient(textOf(request, "displayName"), textOf(request, "email"));
    co_return Json::object();
}

QCoro::Task<Json> saveCopy(std::shared_ptr<CreatorBackend> backend, Json request) {
    const QString name = co_await backend->saveSharedProjectToPersonalSpace(textOf(request, "projectId"));
    co_return Json{{"projectName", name.toStdString()}};
}

}  // namespace

ConnectionsGateway connectionsGateway(std::shared_ptr<CreatorBackend> backend) {
    // Not a coroutine: the backend's call copies its arguments into its own
    // frame and keeps the backend alive while it waits.
    return ConnectionsGateway{[backend](const QString& function, const Json& request) -> QCoro::Task<Json> {
        if (!backend) throw StateError(kConnectFirstMessage);
        if (function == QLatin1String("createCreatorClient")) return addContact(backend, request);
        if (function == QLatin1String("copySharedProjectToPersonalSpace")) return saveCopy(backend, request);
        return backend->_call(function.toStdString(), request);
    }};
}

}  // namespace kavro
