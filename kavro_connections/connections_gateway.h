#pragma once
// The connections package reaches the backend through one narrow channel: a
// gateway that holds a single call function (callable-function name and
// request in, reply map out). The package never holds a CreatorBackend; the
// gateway can be built over any such function, which is also how tests and
// the workspace (a gateway over "the backend of the moment") build theirs.
#include <QString>
#include <QCoroTask>
#include <functional>
#include <memory>

#include "kavro_common/lenient_json.h"

namespace kavro {

class CreatorBackend;
struct SharingConnection;

// Function name and request map → the reply map.
using ConnectionsCall = std::function<QCoro::Task<Json>(const QString& function, const Json& request)>;

struct ConnectionsGateway {
    ConnectionsCall call;

    // "getUserConnections" {}: the reply, unparsed (callers read "connections").
    QCoro::Task<Json> load() const;
    // "getBlockPreservationPreview" {"connectionId"}: the reply, unparsed.
    QCoro::Task<Json> preview(const SharingConnection& connection) const;
    // "setUserBlock" {"connectionId", "blocked", "requireSaved"}; the reply is ignored.
    QCoro::Task<void> setBlocked(const SharingConnection& connection, bool blocked, bool requireSaved = false) const;
    // "copySharedProjectToPersonalSpace" {"projectId"}; the reply is ignored.
    QCoro::Task<void> copy(const QString& projectId) const;
    // "createCreatorClient" {"displayName", "email"} (callers trim both); the reply is ignored.
    QCoro::Task<void> add(const QString& displayName, const QString& email) const;
};

// A gateway whose calls go through `backend`'s authenticated callable-function
// call, with its envelope, uid binding and error mapping. A gateway over a
// revoked backend fails every call as the backend does.
ConnectionsGateway connectionsGateway(std::shared_ptr<CreatorBackend> backend);

}  // namespace kavro
