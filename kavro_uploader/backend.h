#pragma once
// CreatorBackend: the one client of the service's backend for one signed-in
// account. Every callable function goes through `_call`, which attaches the
// identity, keeps the instance bound to the user it was made for, and turns
// the backend's error envelope into our errors.
//
// Layout for the operations added by other areas: each area declares its
// operations in its own section below and defines them in its own
// backend_<area>.cpp, so that areas never edit each other's lines.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavro_auth/backend_app.h"
#include "kavro_auth/http_client.h"
#include "kavro_auth/identity_client.h"
#include "kavro_common/config.h"
#include "kavro_common/errors.h"
#include "kavro_common/lenient_json.h"
#include "kavro_media/photo_models.h"
#include "kavro_uploader/desktop_session.h"
#include "kavro_uploader/download_destination.h"
#include "kavro_uploader/linked_folder_reader.h"
#include "kavro_uploader/media_preview.h"
#include "kavro_uploader/project_contents.h"
#include "kavro_uploader/transfer_retry.h"
#include "kavro_uploader/unshown_changes.h"
#include "kavro_uploader/workspace_models.h"

namespace kavro {

struct UploaderProject;  // workspace_models.h

inline constexpr const char* kAccountSuspendedMessage =
    "Your Kavro Haven account has been suspended. Please contact support for help.";
inline constexpr const char* kServiceFailedMessage = "The secure service could not complete this request.";
inline constexpr const char* kConnectFirstMessage = "Connect this computer first.";

// Process-wide observable: the user id the backend reported as suspended, or
// none. Lives on the UI thread; observers get `changed` on every change.
class SuspendedAccountUid : public QObject {
    Q_OBJECT
public:
    static SuspendedAccountUid& instance();  // created on first use
    const std::optional<QString>& value() const { return value_; }
    void set(std::optional<QString> uid);

signals:
    void changed(const std::optional<QString>& uid);

private:
    std::optional<QString> value_;
};

inline SuspendedAccountUid& suspendedAccountUid() { return SuspendedAccountUid::instance(); }

// True for an identity error "user-disabled" or the suspension state error.
bool isAccountSuspended(std::exception_ptr error);
bool isAccountSuspended(const std::exception& error);

// Starts the identity service's client with the compiled-in project options
// (web API key, app id, sender id, project id, storage bucket, bundle id) and
// loads a kept sign-in. An already configured default app whose API key or
// storage bucket differs fails with the duplicate-app error. `store` defaults
// to the system keyring.
QCoro::Task<BackendApp*> initializeBackendService(KavroConfig config = KavroConfig::current(),
                                                  std::shared_ptr<TokenStore> store = nullptr);

class CreatorBackend : public std::enable_shared_from_this<CreatorBackend> {
public:
    // Bound to `auth`'s current user at this moment (none: nobody signed in).
    explicit CreatorBackend(IdentityClient* auth, KavroConfig config = KavroConfig::current());
    ~CreatorBackend();
    CreatorBackend(const CreatorBackend&) = delete;
    CreatorBackend& operator=(const CreatorBackend&) = delete;

    static std::shared_ptr<CreatorBackend> create(IdentityClient* auth, KavroConfig config = KavroConfig::current()) {
        return std::make_shared<CreatorBackend>(auth, std::move(config));
    }

    // One callable function: POST {"data": request} to the functions base
    // address + "/" + name, with the bearer ID token when `authenticated`.
    // Returns the reply's payload object ("result", else "data"; empty when
    // absent). Only the two QR sign-in calls pass authenticated = false.
    // Used by every operation of this class and by the connections gateway.
    QCoro::Task<Json> _call(std::string function, Json request = Json::object(), bool authenticated = true);
    // A call an upload or a download waits on (its storage addresses and
    // status): a sign-out ends it the moment it begins, as it ends the
    // transfers themselves, with the revocation error.
    QCoro::Task<Json> _transferCall(std::string function, Json request);

    // Revokes this instance (the gate replaces it): every later call, and every
    // call whose reply is still on its way, fails with the revocation error.
    void invalidateAccountContext();

    // ---- Data of the instance -------------------------------------------------
    QPointer<IdentityClient> auth;
    std::optional<QString> boundUid;
    HttpClient* httpClient() const { return httpClient_.get(); }
    const KavroConfig& config() const { return config_; }
    bool revoked = false;                       // never returns to false
    bool signOutStarted = false;                // set when signOut begins; never returns to false
    std::function<void()> onSessionRevoked;     // set and cleared by the session guard

    // Linked collections of the last workspace load: linked collection id →
    // its files in load order, found by file id.
    QHash<QString, LinkedPhotoList> linkedPhotos;
    // linked collection id → (file id → category wire name)
    QHash<QString, LinkedCategoryMap> linkedCategories;
    QSet<QString> activeLinkedDownloads;        // cancelled at sign-out
    QStringList linkedWarnings;
    std::optional<QString> previewDirectory;    // deleted at sign-out

    // =========================================================================
    // Desktop sign-in and session
    // =========================================================================

    // Starts a QR sign-in session (unauthenticated).
    QCoro::Task<DesktopSession> startDesktopSignIn();
    // Polls `session`; on "approved" runs `onApproved`, then signs in with the
    // custom token. Returns the status text.
    QCoro::Task<QString> pollDesktopSignIn(DesktopSession session, std::function<void()> onApproved);
    bool isSignedIn() const;
    // The signed-in account, or DesktopSessionRevokedException when this is
    // not (or no longer) a desktop-uploader sign-in.
    QCoro::Task<DesktopAccount> checkDesktopSession();
    // The claims of an ID token (its decoded payload), or none.
    static std::optional<Json> _desktopTokenClaims(const std::optional<QString>& token);

    // Ends this computer's sign-in; `remotely`: the backend already ended the
    // session, so it is not asked again. The identity service signs out on
    // every path; the first failed clean-up step is raised afterwards.
    QCoro::Task<void> signOut(bool remotely = false);
    std::chrono::milliseconds endSessionTimeout{5000};

    // The account's profile map ("profileType", "creatorRole", …), checked to
    // belong to the signed-in user; and the first-time profile choice.
    QCoro::Task<Json> resolveAccountProfile();
    QCoro::Task<void> registerAccountProfile(QString profileType);

    // =========================================================================
    // Workspace, collections and settings
    // =========================================================================

    // The reader of linked folders; none lists no linked collections and
    // adds one warning per link.
    std::shared_ptr<LinkedFolderReader> linkedFolderReader;

    // Reads "getDesktopWorkspace" and opens every linked folder, one after
    // another; refreshes `linkedPhotos`, `linkedCategories` and
    // `linkedWarnings` unless this instance was revoked meanwhile. Once
    // `wanted` answers false (a load that replaces this one is asked for),
    // no further folder is read: the load fails with a state error and
    // changes nothing.
    QCoro::Task<UploaderWorkspace> loadWorkspace(std::function<bool()> wanted = {});
    // The reply of "getCreatorEntitlement" (see UploaderWorkspace::withSubscription).
    QCoro::Task<Json> loadStorageSubscription();

    // What the service made for this account that no shown load has listed
    // yet. The operations below that make something ask it first: one made
    // but not yet shown is answered from it and never made a second time.
    // The workspace screen reconciles it with every load it shows.
    UnshownChanges unshown;

    // Collections. Each returns the new collection's id: empty when the
    // service made it but its reply broke off before naming it (a load lists
    // it under its name). A collection of the same name still unshown is the
    // one returned; createProject brings its details up to date.
    QCoro::Task<QString> createProject(QString clientId, QString name, QString location,
                                       std::optional<QString> shootDate, QStringList models, QString makeupArtist);
    QCoro::Task<QString> createPrivateCollection(QString name);
    QCoro::Task<void> updateProjectDetails(QString projectId, QString name, QString location,
                                           std::optional<QString> shootDate, QStringList models,
                                           QString makeupArtist);
    QCoro::Task<void> updateProjectRawSharing(QString projectId, bool enabled, bool enforceLogoWatermark);
    // Returns the bytes released.
    QCoro::Task<std::int64_t> deletePersonalSpaceProject(QString projectId);
    // Returns the copy's name: empty when the service made the copy but its
    // reply broke off. A copy of the same collection still unshown is not
    // made again.
    QCoro::Task<QString> saveSharedProjectToPersonalSpace(QString projectId);

    // Recipients. The same contact (name and e-mail) still unshown is not made again.
    QCoro::Task<void> createClient(QString displayName, QString email);
    QCoro::Task<ProjectClientAssignment> assignProjectClient(QString projectId, QString clientId);
    // 9 bytes from the secure random source, base64url without padding: one
    // per sharing request, so that a retried request is not applied twice.
    static QString shareRequestId();

    // Profile: a new name and/or photo (standard base64 on the wire), or
    // `remove` to drop the photo.
    QCoro::Task<DesktopAccount> saveProfilePhoto(DesktopAccount account, std::optional<QByteArray> photo,
                                                 std::optional<QString> displayName, bool remove = false);

    // Creator settings; each returns the settings as the backend stored them.
    QCoro::Task<UploaderInstagramSettings> saveInstagramSettings(QString caption, QString credits, QString hashtags,
                                                                 QString mentions, bool watermarkEnabled);
    QCoro::Task<UploaderWatermarkSettings> saveWatermarkSettings(WatermarkContentKind kind,
                                                                 std::optional<QString> logoFile, bool rawEnabled,
                                                                 bool removeLogo, bool signatureEnabled, QString text,
                                                                 double opacity, double positionX, double positionY,
                                                                 double scale);
    // Decodes a PNG, JPEG or WebP logo within bounds, applies its orientation,
    // fits it into 1400 × 1400 and encodes a PNG of at most 2 MiB. CPU-heavy:
    // run it on a worker.
    static QByteArray _prepareWatermarkLogo(const QByteArray& bytes);

    // Trash.
    QCoro::Task<std::vector<CreatorTrashItem>> listCreatorTrash(QString projectId);
    QCoro::Task<CreatorTrashItem> trashCreatorFile(QString fileId, bool includeSignatureEdits, QString projectId,
                                                   QString notificationGroupId = {});
    QCoro::Task<void> restoreCreatorTrashItem(QString trashId);
    // Each returns the bytes released.
    QCoro::Task<std::int64_t> permanentlyDeleteCreatorTrashItem(QString trashId);
    QCoro::Task<std::int64_t> emptyCreatorTrash(QString projectId);

    // =========================================================================
    // Uploads
    // =========================================================================

    using UploadProgress = std::function<void(double fraction)>;
    // Starts a server-side upload batch whose files the backend then scans;
    // its id, or none.
    QCoro::Task<std::optional<QString>> beginProjectUpload(QString projectId);
    // Uploads `file` into `project` and returns the server file id: one signed
    // PUT below 16 MiB, a multipart upload from 16 MiB. Resumable through the
    // checkpoint file. `progress` gets fractions 0..1 (throttled; 1.0 always);
    // `onReserved` the file id once known; `onValidating` runs when every
    // byte is stored, right before the completion call.
    QCoro::Task<QString> uploadFile(std::optional<QString> batchId, UploadCategory category, QString file,
                                    UploadProgress progress, UploaderProject project,
                                    std::function<void(const QString& fileId)> onReserved = {},
                                    std::function<void()> onValidating = {},
                                    std::optional<QString> parentFileId = {});
    QCoro::Task<void> completeProjectUpload(QString projectId, std::optional<QString> batchId, bool successful);
    // The scan entries of the collection's uploads, in the reply's order.
    QCoro::Task<std::vector<Json>> uploadScanStatus(QString projectId);
    QCoro::Task<void> dismissFailedUpload(QString projectId, QString fileId);

    static QString _contentType(const QString& fileName);
    // True when the backend itself answered that it no longer knows the
    // upload ("not found", "expired", "no longer active"); transport and
    // local failures never count, whatever their text.
    static bool _isInactiveMultipartError(const std::exception_ptr& error);
    // The checkpoint file in the application-data folder (moving an older
    // folder into place and creating it when needed).
    QString _uploadCheckpointFile() const;
    OrderedJson _readUploadCheckpoints() const;
    void _writeUploadCheckpoints(const OrderedJson& checkpoints) const;
    std::string _uploadCheckpointKey(UploadCategory category, const QString& file, const QString& projectId) const;
    // Waits between attempts of part uploads and of downloads (1 s, then 2 s).
    RetryWait retryWait = waitRealTime;
    // True once signing out (or replacing this client) stopped its transfers:
    // a failed attempt is then never tried again, nor waited after.
    bool _transfersStopped() const { return revoked || httpClient_->areTransfersStopped(); }
    // The retry wait, cut short when the transfers stop; false when they did
    // (or had before).
    QCoro::Task<bool> _waitToRetry(std::chrono::milliseconds delay);
    // Least time between two progress reports (the final 1.0 always goes).
    std::chrono::milliseconds uploadProgressInterval{50};

    // =========================================================================
    // Collection contents and downloads
    // =========================================================================

    // The stored files of a collection with the manifest's counts (service
    // collections only); the files of either kind of collection.
    QCoro::Task<DesktopProjectContents> projectContents(QString projectId);
    QCoro::Task<std::vector<DesktopDownloadFile>> projectFiles(QString projectId);
    // Where an image view may load a thumbnail / larger preview of the file:
    // an approved https address or a JPEG in this client's preview folder;
    // none when there is nothing to show.
    QCoro::Task<std::optional<QUrl>> projectFileThumbnailUrl(DesktopDownloadFile file, QString projectId);
    QCoro::Task<std::optional<QUrl>> projectFilePreviewUrl(DesktopDownloadFile file, QString projectId);
    QCoro::Task<std::optional<QUrl>> _linkedImage(QString projectId, DesktopDownloadFile file, bool preview = false);
    // The rule for every image address a view may load: an approved https
    // storage address (checkedMediaUri), or a regular file directly inside
    // `previewDirectory`; none for anything else.
    static std::optional<QUrl> showableImageUrl(const QUrl& url, const std::optional<QString>& previewDirectory);

    using DownloadLabelProgress = std::function<void(const QString& label, double fraction)>;
    using DownloadProgress = std::function<void(double fraction)>;
    using DownloadByteProgress = std::function<void(std::int64_t bytes)>;
    // Every file of `project` into `folder`/<collection name>/<category folder>.
    // Names are checked, and every file's destination prepared, before any
    // byte moves.
    QCoro::Task<void> downloadProject(QString folder, DownloadLabelProgress progress, UploaderProject project);
    // One file to exactly `target`; `overwrite` only after the user confirmed Replace.
    QCoro::Task<void> downloadProjectFile(QString target, DesktopDownloadFile file, DownloadProgress progress,
                                          bool overwrite, QString projectId);
    QCoro::Task<void> _downloadFileResumable(DownloadByteProgress progress, QString projectId,
                                             DesktopDownloadFile file, QString target, bool overwrite = false);
    QCoro::Task<void> _downloadLinkedFile(QString projectId, DesktopDownloadFile file, QString target,
                                          DownloadProgress progress, bool overwrite = false);
    // One of the three attempts of _downloadFileResumable (its state lives in
    // the caller's frame, which awaits it).
    QCoro::Task<void> _downloadAttempt(int attempt, DownloadDestination* destination, Json* reply,
                                       const Json* request, const DesktopDownloadFile* file,
                                       const DownloadByteProgress* progress);
    DownloadDestination _destinationFor(const QString& projectId, const DesktopDownloadFile& file,
                                        const QString& target, bool overwrite) const;
    static QString _downloadCategoryPath(const QString& category) { return downloadCategoryPath(category); }
    // `path` must lie strictly inside `folder`, with no symbolic link from the
    // folder down.
    static void _rejectSymlinks(const QString& path, const QString& folder);
    // The collection name, when it is usable as a folder name.
    static QString _downloadName(const QString& name);

    // The linked-folder reader's file access; none until a reader is attached.
    std::shared_ptr<LinkedFileSource> linkedFiles;

    // =========================================================================
    // Media probe and previews
    // =========================================================================

    // These read no state of the client: the class is only their namespace.
    // One real decode of a file inside the protected helper: none when the
    // file may go on, else the user-facing block reason. Errors of the
    // decoder run reach the caller.
    static QCoro::Task<std::optional<QString>> verifyMediaCanBeDecoded(QString file, UploadCategory category);
    // The preview JPEG (and, for a RAW photo that is not a JPEG, the
    // conversion JPEG) after a RAW photo or RAW video upload; none for other
    // categories or when nothing could be made.
    static QCoro::Task<std::optional<PreparedMediaPreview>> createMediaPreview(QString file, UploadCategory category);
    // The bundled dcraw_emu when it exists (no trial run).
    static std::optional<QString> _libRawExecutable();
    // The bundled ffmpeg when a "-version" run through the helper succeeds;
    // asked again on every call.
    static QCoro::Task<std::optional<QString>> _ffmpegExecutable();

    // =========================================================================
    // Linked collections
    // =========================================================================

    // Makes the MEGA reader on first use (one per client, on this client's
    // HTTP client, caching and downloading in the per-user temporary folder)
    // and attaches it as `linkedFolderReader` and `linkedFiles` where none
    // is set.
    void _attachLinkedReader();
    // Running linked downloads per photo id: an id leaves
    // `activeLinkedDownloads` when its last download ends.
    QHash<QString, int> _linkedDownloadRuns;

private:
    QCoro::Task<Json> call(std::string function, Json request, bool authenticated, bool forTransfer);
    // `_call` for a function that makes something: none when the service
    // answered 2xx but the reply broke off, so it was made all the same.
    QCoro::Task<std::optional<Json>> callMaking(std::string function, Json request);

    std::shared_ptr<MegaLinkedFolders> megaReader_;
    KavroConfig config_;
    std::unique_ptr<HttpClient> httpClient_;
};

}  // namespace kavro
