#include "kavro_uploader/connections_channel.h"

#include "kavro_uploader/backend.h"

namespace kavro {

ConnectionsGateway connectionsGateway(std::shared_ptr<CreatorBackend> backend) {
    // Not a coroutine: the backend's call copies its arguments into its own
    // frame and keeps the backend alive while it waits.
    return ConnectionsGateway{[backend](const QString& function, const Json& request) -> QCoro::Task<Json> {
        if (!backend) throw StateError(kConnectFirstMessage);
        return backend->_call(function.toStdString(), request);
    }};
}

}  // namespace kavro
