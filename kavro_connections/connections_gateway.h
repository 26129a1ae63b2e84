#pragma once
// The connections package reaches the backend through one narrow channel: a
// gateway that holds a single call function (callable-function name and
// request in, reply map out). The package knows no backend class: the backend
// provides the function (kavro_uploader/connections_channel.h), and tests and
// the workspace (a gateway over "the backend of the moment") build theirs.
#include <QString>
#include <QCoroTask>
#include <functional>

#include "kavro_common/lenient_json.h"

namespace kavro {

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

}  // namespace kavro
