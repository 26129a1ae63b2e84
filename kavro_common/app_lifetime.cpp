#include "kavro_common/app_lifetime.h"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <vector>

namespace kavro {

namespace {

std::vector<QPointer<QObject>>& pending() {
    static auto* objects = new std::vector<QPointer<QObject>>;
    return *objects;
}

// A post routine runs first in the application's destructor, while the
// application object is still whole: Qt's TLS layer, which a closing network
// manager's sockets call into, needs it.
void deletePending() {
    const std::vector<QPointer<QObject>> objects = std::move(pending());
    pending().clear();
    for (const QPointer<QObject>& object : objects) delete object.data();
}

}  // namespace

void deleteWithApplication(QObject* object) {
    if (!QCoreApplication::instance() || !object) return;
    static const bool registered = (qAddPostRoutine(deletePending), true);
    (void)registered;
    std::vector<QPointer<QObject>>& objects = pending();
    std::erase_if(objects, [](const QPointer<QObject>& o) { return o.isNull(); });
    objects.emplace_back(object);
}

}  // namespace kavro
