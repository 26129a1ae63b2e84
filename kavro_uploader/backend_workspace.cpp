// CreatorBackend: the workspace load with its linked collections, and the
// collection and recipient operations.
#include <openssl/rand.h>

#include "kavro_common/memory_release.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/linked_workspace.h"
#include "kavro_uploader/media_process.h"

namespace kavro {
namespace {

// The text names no collection, so two failed links put the same sentence in the list twice.
constexpr const char* kLinkedWarning = "One linked collection could not be loaded. Check your connection and refresh.";

std::string utf8(const QString& text) { return text.toStdString(); }

// Starts from an explicit array, so an empty list is sent as [] and not as null.
Json textArray(const QStringList& list) {
    Json out = Json::array();
    for (const auto& item : list) out.push_back(utf8(item));
    return out;
}

// An absent value becomes an explicit null, so its key stays in the request. The comparison of
// details in createProject then sees a removed date as a change.
Json optionalText(const std::optional<QString>& text) { return text ? Json(utf8(*text)) : Json(nullptr); }

// The "id" of a created collection: a text, required.
QString createdId(const Json& reply) {
    const LenientRecord r(reply);
    if (!r.has("id")) throw TypeError("The field id is missing.");
    return QString::fromStdString(r.text("id"));
}

}  // namespace

// Fetches the workspace, then opens its linked folders one after another. A folder that fails
// costs only its own collections: with three links of which the second cannot be opened, the first
// and third are still added and one warning is returned. A failed workspace call or a malformed
// reply fails the whole load. An empty `wanted` means that the load is never given up as replaced.
QCoro::Task<UploaderWorkspace> CreatorBackend::loadWorkspace(std::function<bool()> wanted) {
    // Holds the backend across every wait below, as members are used after each one. For an object
    // that no shared_ptr owns, lock() gives null where shared_from_this() would throw.
    const std::shared_ptr<CreatorBackend> keepAlive = weak_from_this().lock();
    // What this load frees on its way is given back to the system once it
    // is done, not while its threads still allocate.
    const LoadUnderWay underWay;
    const Json reply = co_await _call(std::string("getDesktopWorkspace"));
    // A malformed reply fails before any linked folder is opened.
    UploaderWorkspace workspace = UploaderWorkspace::fromReply(reply);
    const LenientRecord r(reply);

    QStringList warnings;
    // Shared, so that it can be handed to the worker calls that fill it while this coroutine is
    // suspended.
    const auto gathered = std::make_shared<LinkedWorkspace>();
    // The linked collections follow the reply's shared ones: added to them on
    // the worker, so that 100,000 collections are not moved here.
    gathered->projects = std::move(workspace.sharedProjects);
    for (const LenientRecord& link : r.records("linkedCollections")) {
        // A folder of 100,000 collections is no small read: not for a load
        // that another replaces.
        if (wanted && !wanted()) {
            // What earlier folders gave may be as large: freed on a worker.
            releaseOnWorker(std::move(gathered->photos), std::move(gathered->categories));
            releaseInBackground(std::move(gathered->projects));
            // Thrown outside the try block below, so it ends the load instead of becoming one more
            // warning.
            throw StateError("The workspace load was replaced.");
        }
        try {
            // Thrown inside the try block on purpose of the loop's shape: after a sign-out, each
            // remaining link ends here as a warning and no further folder is opened.
            if (revoked) throw StateError("Signed out.");
            // Asked for on each link, as the reader may have been dropped during an earlier wait.
            // When everything is still attached, this changes nothing.
            _attachLinkedReader();
            // Hold the reader: the backend may drop it while the folder loads.
            const std::shared_ptr<LinkedFolderReader> reader = linkedFolderReader;
            reader->setCacheScope(auth ? auth->currentUid() : std::nullopt);
            const QString linkId = QString::fromStdString(link.text("id"));
            const QString url = QString::fromStdString(link.text("collectionUrl"));
            auto opening = reader->openSharedFolder(url);
            PhotoCollection tree = co_await std::move(opening);
            // A sign-out can happen while the folder is being opened. Its tree is then dropped
            // before it reaches `gathered`.
            if (revoked) throw StateError("Signed out.");
            auto adding = addLinkedFolderOnWorker(gathered, std::move(tree), linkId, link);
            co_await std::move(adding);
        } catch (...) {
            warnings.append(QString::fromUtf8(kLinkedWarning));
        }
    }

    // After a sign-out the backend's linked files and categories must stay untouched. Otherwise
    // the swaps publish the new maps without copying and leave the previous load's maps in
    // `gathered`, where the release below picks them up.
    if (!revoked) {
        // Every collection of this load has its files and its categories.
        std::swap(linkedPhotos, gathered->photos);
        std::swap(linkedCategories, gathered->categories);
    }
    // What the previous load left (or, after a sign-out, this load's own) may
    // be as large: it is freed on a worker.
    releaseOnWorker(std::move(gathered->photos), std::move(gathered->categories));
    // The shared projects were moved out before the loop, so the workspace has no usable list
    // until this line puts them back with the linked ones added.
    workspace.sharedProjects = std::move(gathered->projects);
    // Copied before the next line moves the list away; in the other order the backend would keep a
    // moved-from list.
    linkedWarnings = warnings;
    workspace.linkedWarnings = std::move(warnings);
    co_return workspace;
}

// Builds the default reader on first use and keeps it in megaReader_, so a later attach reuses the
// same service. One object serves both as folder reader and as file source.
void CreatorBackend::_attachLinkedReader() {
    if (!megaReader_) {
        MegaServiceOptions options;
        options.config = config_;
        // Decrypted downloads go with this run (at quit, or at the next start
        // after a kill); the image cache lasts across runs.
        try {
            options.deliveryRoot = processTempFolder();
        } catch (const FileSystemError&) {
            // No private folder: the reader cannot download.
        }
        try {
            options.cacheRoot = mediaTempFolder();
        } catch (const FileSystemError&) {
            // No private folder: the reader caches nothing on disk.
        }
        auto service = MegaPublicFolderService::create(std::make_shared<BackendMegaClient>(httpClient()), options);
        megaReader_ = std::make_shared<MegaLinkedFolders>(std::move(service));
    }
    // Fills only empty places: a reader or file source that was set before stays in use.
    if (!linkedFolderReader) linkedFolderReader = megaReader_;
    if (!linkedFiles) linkedFiles = megaReader_;
}

QCoro::Task<Json> CreatorBackend::loadStorageSubscription() {
    co_return co_await _call(std::string("getCreatorEntitlement"));
}

// Makes a call that creates something and tells apart two kinds of failure. An empty result means
// that the server reported success but the reply did not arrive whole, so callers must record the
// thing as made, without an id. Every other failure is thrown, and callers then record nothing.
QCoro::Task<std::optional<Json>> CreatorBackend::callMaking(std::string function, Json request) {
    bool brokeOff = false;
    Json reply;
    try {
        reply = co_await _call(std::move(function), std::move(request));
    } catch (const TransportError& error) {
        // A status of 200 with a broken body gives nullopt; 503 is thrown on.
        if (error.status() < 200 || error.status() >= 300) throw;
        brokeOff = true;
    }
    if (brokeOff) co_return std::nullopt;
    co_return reply;
}

// Creates a collection, or returns the one already recorded under the same name in `unshown`. The
// result is its id, or an empty string when the reply of the creating call broke off.
QCoro::Task<QString> CreatorBackend::createProject(QString clientId, QString name, QString location,
                                                   std::optional<QString> shootDate, QStringList models,
                                                   QString makeupArtist) {
    Json request = {
                                                                  {"clientId", utf8(clientId)},
                                                                  {"name", utf8(name)},
                                                                  {"location", utf8(location)},
                                                                  {"shootDate", optionalText(shootDate)},
                                                                  {"models", textArray(models)},
                                                                  {"makeupArtist", utf8(makeupArtist)},
                                                              };
    // The recipient is shared with apart: only the details count.
    const auto details = [](Json r) {
        // Erases from its own copy, as `r` is taken by value. Two requests that differ only in
        // clientId, say "a" and "b", therefore compare equal and cause no update.
        r.erase("clientId");
        return r;
    };
    using Kind = UnshownChanges::Kind;
    if (const UnshownChanges::Made* made = unshown.find(Kind::collection, name)) {
        // A copy, so that nothing depends on the pointer from find() staying valid across the wait
        // below.
        UnshownChanges::Made again = *made;
        // Without an id, after a broken-off reply, there is nothing to address an update to, so
        // changed details are not sent.
        if (again.id && details(again.request) != details(request)) {
            co_await updateProjectDetails(*again.id, name, location, shootDate, models, makeupArtist);
            // Stored only after the update succeeded. If it throws, the record keeps the old
            // details and a retry sees the difference again.
            again.request = std::move(request);
            unshown.add(again);
        }
        co_return again.answer.value_or(QString());
    }
    // Passed as a copy, because the record below still needs the request.
    const std::optional<Json> reply = co_await callMaking(std::string("createCreatorProject"), request);
    UnshownChanges::Made made{Kind::collection, name, std::nullopt, std::nullopt, std::move(request)};
    if (reply) made.id = made.answer = createdId(*reply);
    // Recorded even without a reply, so that a retry does not create a second collection.
    unshown.add(made);
    co_return made.answer.value_or(QString());
}

// Uses the same backend function as createProject, but records under its own kind. A match needs
// no update of details, as the name is the only value that could differ.
QCoro::Task<QString> CreatorBackend::createPrivateCollection(QString name) {
    using Kind = UnshownChanges::Kind;
    if (const UnshownChanges::Made* made = unshown.find(Kind::privateCollection, name))
        co_return made->answer.value_or(QString());
    Json request = {{"name", utf8(name)}, {"privateCollection", true}};
    const std::optional<Json> reply = co_await callMaking(std::string("createCreatorProject"), request);
    UnshownChanges::Made made{Kind::privateCollection, name, std::nullopt, std::nullopt, std::move(request)};
    if (reply) made.id = made.answer = createdId(*reply);
    unshown.add(made);
    co_return made.answer.value_or(QString());
}

// Sends the full set of details, not just the changed ones: an empty model list goes out as [] and
// a missing date as null.
QCoro::Task<void> CreatorBackend::updateProjectDetails(QString projectId, QString name, QString location,
                                                       std::optional<QString> shootDate, QStringList models,
                                                       QString makeupArtist) {
    Json request = {
                                                      {"projectId", utf8(projectId)},
                                                      {"name", utf8(name)},
                                                      {"location", utf8(location)},
                                                      {"shootDate", optionalText(shootDate)},
                                                      {"models", textArray(models)},
                                                      {"makeupArtist", utf8(makeupArtist)},
                                                  };
    co_await _call(std::string("updateCreatorProjectDetails"), std::move(request));
}

QCoro::Task<void> CreatorBackend::updateProjectRawSharing(QString projectId, bool enabled, bool enforceLogoWatermark) {
    Json request = {{"projectId", utf8(projectId)},
                                                      {"enabled", enabled},
                                                      {"enforceLogoWatermark", enforceLogoWatermark}};
    co_await _call(std::string("updateCreatorProjectRawSharing"), std::move(request));
}

QCoro::Task<std::int64_t> CreatorBackend::deletePersonalSpaceProject(QString projectId) {
    Json request = {{"projectId", utf8(projectId)}};
    const Json reply = co_await _call(std::string("deletePersonalSpaceProject"), std::move(request));
    // Runs only after the delete succeeded. Without it, creating a collection of the same name
    // could return the deleted one's id from the record.
    unshown.forgetId(projectId);
    co_return LenientRecord(reply).integer("releasedBytes");
}

// Keyed by the id of the shared source project, while the answer is the name of the copy and not
// an id. The name is empty when the reply broke off.
QCoro::Task<QString> CreatorBackend::saveSharedProjectToPersonalSpace(QString projectId) {
    using Kind = UnshownChanges::Kind;
    if (const UnshownChanges::Made* made = unshown.find(Kind::savedCopy, projectId))
        co_return made->answer.value_or(QString());
    Json request = {{"projectId", utf8(projectId)}};
    const std::optional<Json> reply = co_await callMaking(std::string("copySharedProjectToPersonalSpace"), request);
    UnshownChanges::Made made{Kind::savedCopy, projectId, std::nullopt, std::nullopt, std::move(request)};
    if (reply) {
        const LenientRecord r(*reply);
        made.answer = QString::fromStdString(r.text("projectName", "Saved project"));
        // The copy's own id, where the reply gives it: deleting the copy forgets it.
        if (const auto id = reply->find("projectId"); id != reply->end() && id->is_string())
            made.id = QString::fromStdString(id->get<std::string>());
    }
    unshown.add(made);
    co_return made.answer.value_or(QString());
}

QCoro::Task<void> CreatorBackend::createClient(QString displayName, QString email) {
    using Kind = UnshownChanges::Kind;
    const QString key = UnshownChanges::contactKey(displayName, email);
    if (unshown.find(Kind::contact, key)) co_return;
    Json request = {{"displayName", utf8(displayName)}, {"email", utf8(email)}};
    // The result is ignored: a broken-off reply counts as added too. A thrown failure skips the
    // record below, so a retry calls the backend again.
    co_await callMaking(std::string("createCreatorClient"), request);
    unshown.add({Kind::contact, key, std::nullopt, std::nullopt, std::move(request)});
}

QString CreatorBackend::shareRequestId() {
    // Nine bytes are 72 bits, which make exactly 12 Base64 characters of 6 bits each, with no
    // padding.
    unsigned char bytes[9];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw StateError("The secure random source is not available.");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QCoro::Task<ProjectClientAssignment> CreatorBackend::assignProjectClient(QString projectId, QString clientId) {
    // Each call draws a new shareRequestId, so assigning the same pair twice sends two different
    // ids.
    Json request = {{"projectId", utf8(projectId)},
                                                                     {"clientId", utf8(clientId)},
                                                                     {"shareRequestId", utf8(shareRequestId())}};
    const Json reply = co_await _call(std::string("assignCreatorProjectClient"), std::move(request));
    co_return ProjectClientAssignment::fromJson(LenientRecord(reply));
}

}  // namespace kavro
