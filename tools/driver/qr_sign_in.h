#pragma once
// The QR sign-in road for the driver against the stand-in: start a session,
// let the stand-in's "phone" approve it, poll until the sign-in is done.
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <memory>

#include "kavro_uploader/backend.h"
#include "tools/driver/driver.h"

namespace kavro::driver {

struct QrSignInOptions {
    QString uid = QStringLiteral("driver-user");
    QString email;
    QString displayName;
    Json claims = Json::object();  // extra claims of the approval
};

// Consumes leading "--uid", "--email", "--name" and "--claims" pairs.
QrSignInOptions takeQrSignInOptions(QStringList& args);

// Signs in through a QR session and returns the backend of the new user.
QCoro::Task<std::shared_ptr<CreatorBackend>> qrSignIn(Context& context, QrSignInOptions options);

}  // namespace kavro::driver
