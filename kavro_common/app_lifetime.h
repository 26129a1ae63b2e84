#pragma once
// Objects that must not outlive the application object.

class QObject;

namespace kavro {

// Deletes `object` when the application object is destroyed, unless it was
// deleted first. For network managers: one kept alive by a task that was
// still waiting when the event loop ended would keep its network thread
// running into the process's static destruction, where a late signal from
// that thread finds Qt's type registry gone and crashes the exit. Without an
// application object, nothing happens.
void deleteWithApplication(QObject* object);

}  // namespace kavro
