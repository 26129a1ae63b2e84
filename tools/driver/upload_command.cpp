// upload [--uid UID] [--https-port N] [--ca FILE] COLLECTION CATEGORY FILE…
// Signs in to the stand-in as UID (through its control interface), uploads
// each file into COLLECTION one after another as the backend's pipeline does,
// and prints a progress line per whole percent and one result line per file.
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QCoroNetworkReply>
#include <nlohmann/json.hpp>

#include "kavro_auth/identity_client.h"
#include "kavro_common/bounded_json.h"
#include "kavro_auth/token_store.h"
#include "kavro_media/photo_models.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/workspace_models.h"
#include "tools/driver/driver.h"
#include "tools/driver/media_category.h"

namespace kavro::driver {
namespace {

// A custom token for `uid` from the stand-in's control interface.
QCoro::Task<QString> standinCustomToken(QString serviceBase, QString uid) {
    // The post needs the network manager until the reply has finished. Both live in this
    // coroutine's frame, so they last across the await below.
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(serviceBase + QStringLiteral("/__control/identity/custom-token")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const nlohmann::json body = {{"uid", uid.toStdString()}, {"claims", {{"desktopUploader", true}}}};
    QNetworkReply* reply = network.post(request, QByteArray::fromStdString(body.dump()));
    // Resumes once the reply has finished, so readAll gets the whole body in one go.
    co_await reply;
    const auto json = parseBoundedJson(reply->readAll().toStdString());
    reply->deleteLater();
    // A JSON answer without customToken becomes a StateError here. The caller awaits this before
    // its per-file try block, so the error ends the whole command.
    if (!json.is_object() || !json.contains("customToken")) throw StateError("the stand-in gave no sign-in token");
    co_return QString::fromStdString(json["customToken"].get<std::string>());
}

int usage() {
    out(QStringLiteral("usage: upload [--uid UID] [--https-port N] [--ca FILE] COLLECTION CATEGORY FILE... "
                       "(CATEGORY one of %1)")
            .arg(mediaCategoryNames()));
    return 2;
}

// Signs in, opens one batch for the collection, sends the files in argument order and closes the
// batch with the overall result. Exit status is 0 when every file arrived, 1 when at least one
// failed and 2 for wrong usage.
QCoro::Task<int> upload(Context& context, QStringList args) {
    QString uid = QStringLiteral("pro-1");
    // A copy, so the port and CA options below leave the context's own configuration as it was.
    KavroConfig config = context.config;
    // Eats options in pairs until the first argument without "--": from "--uid u1 C1 CAT a.jpg" it
    // leaves "C1 CAT a.jpg".
    while (args.size() >= 2 && args[0].startsWith(QStringLiteral("--"))) {
        if (args[0] == QStringLiteral("--uid")) uid = args[1];
        else if (args[0] == QStringLiteral("--https-port")) config.standinHttpsPort = args[1].toUShort();
        else if (args[0] == QStringLiteral("--ca")) config.standinCaFile = args[1];
        else co_return usage();
        args = args.mid(2);
    }
    // Too few arguments and an unknown category both end as nullopt, so one check covers them.
    const std::optional<UploadCategory> category = args.size() >= 3 ? parseMediaCategory(args[1]) : std::nullopt;
    if (!category || context.serviceBase.isEmpty()) co_return usage();

    // The backend gets a plain pointer to this client. Declared first, the client is destroyed
    // after the local backend handle.
    IdentityClient identity({config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, config.standinBuild},
                            std::make_shared<MemoryTokenStore>());
    const QString customToken = co_await standinCustomToken(context.serviceBase, uid);
    co_await identity.signInWithCustomToken(customToken);
    auto backend = CreatorBackend::create(&identity, config);

    UploaderProject project;
    project.id = args[0];
    const std::optional<QString> batchId = co_await backend->beginProjectUpload(project.id);
    bool allDone = true;
    for (const QString& file : args.mid(2)) {
        const QString name = QFileInfo(file).fileName();
        // No percentage equals -1, so a first report of 0 is printed too.
        int shown = -1;
        // shown is held by reference and belongs to this loop pass; the upload is awaited within
        // the same pass.
        auto progress = [name, &shown](double fraction) {
            // The cast cuts off decimals: 0.507 gives 50, and a following 0.509 prints nothing.
            const int percent = static_cast<int>(fraction * 100);
            if (percent == shown) return;
            shown = percent;
            out(QStringLiteral("progress %1 %2%").arg(name).arg(percent));
        };
        // Caught per file, so one failure is reported and the remaining files are still tried.
        try {
            const QString fileId = co_await backend->uploadFile(batchId, *category, file, progress, project);
            out(QStringLiteral("uploaded %1 %2").arg(name, fileId));
        } catch (const std::exception& e) {
            allDone = false;
            out(QStringLiteral("failed %1: %2").arg(name, QString::fromUtf8(e.what())));
        }
    }
    // Also reached after failed files; allDone tells the backend which way the batch ended.
    co_await backend->completeProjectUpload(project.id, batchId, allDone);
    co_return allDone ? 0 : 1;
}

const Registration registration{
    {QStringLiteral("upload"), QStringLiteral("[--uid UID] [--https-port N] [--ca FILE] COLLECTION CATEGORY FILE..."),
     upload}};

}  // namespace
}  // namespace kavro::driver
