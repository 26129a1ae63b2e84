#pragma once
// The backend's side of the connections package: the call channel its
// gateway runs over.
#include <memory>

#include "kavro_connections/connections_gateway.h"

namespace kavro {

class CreatorBackend;

// A gateway whose calls go through `backend`'s authenticated callable-function
// call, with its envelope, uid binding and error mapping. A gateway over a
// revoked backend fails every call as the backend does. Adding a contact and
// saving a copy go through the backend's operations for them, which never
// make again what was made but not yet shown.
ConnectionsGateway connectionsGateway(std::shared_ptr<CreatorBackend> backend);

}  // namespace kavro
