#include "kavro_common/app_lifetime.h"

#include <QCoreApplication>

namespace kavro {

void deleteWithApplication(QObject* object) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !object) return;
    // `object` as the context: deleted first, the connection goes with it.
    QObject::connect(app, &QObject::destroyed, object, [object] { delete object; });
}

}  // namespace kavro
