#pragma once
// The records of the workspace reply and of the collection, settings and
// Trash operations, read leniently from the service's JSON.
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

#include "kavro_common/lenient_json.h"
#include "kavro_media/photo_models.h"
#include "kavro_media/storage_policy.h"
#include "kavro_media/uploader_client.h"
#include "kavro_uploader/project_contents.h"

namespace kavro {

// ---------------------------------------------------------------------------
// Collections and recipients
// ---------------------------------------------------------------------------

// Collections read from linked folders carry ids that begin with this prefix
// (and the source type "mega"); whether a collection is linked is decided by
// its id alone, everywhere.
inline constexpr char kLinkedCollectionIdPrefix[] = "linked:";
bool isLinkedCollectionId(const QString& collectionId);

struct UploaderProject {
    QString id;
    QString name;
    QString clientName;
    std::int64_t totalBytes = 0;
    std::optional<QDateTime> createdAt;
    QString sourceType;   // "r2" (stored by the service) or "mega" (linked)
    QString creatorName;
    QString spaceType;    // "creator" or "personal"
    bool privateCollection = false;
    QString clientId;
    QString location;
    QString shootDate;
    QStringList models;
    QString makeupArtist;
    std::int64_t rawPhotoCount = 0;
    std::int64_t rawVideoCount = 0;
    std::int64_t signatureEditCount = 0;
    std::int64_t sharedRecipientCount = 0;
    bool rawSharingEnabled = false;

    // A collection object of the reply; "id" is required.
    static UploaderProject fromJson(const LenientRecord& json);
    // What a linked collection takes from the reply's linked collection
    // object, read once for all the collections of its folder.
    struct LinkedSource {
        QString creatorName;                 // "creatorName", else "Kavro Haven"
        std::optional<QDateTime> createdAt;  // of "createdAt"
        static LinkedSource of(const LenientRecord& link);
    };
    // A collection read from a linked folder: `link` is what its linked
    // collection object gives, `files` the collection's downloadable files.
    static UploaderProject linked(const QString& id, const PhotoCollection& collection,
                                  const std::vector<RawPhoto>& files, const LinkedSource& link);

    // `creatorName` trimmed, or "Not provided".
    QString photographerName() const;
    bool isLinked() const { return isLinkedCollectionId(id); }
    bool isPersonal() const { return spaceType == QLatin1String("personal"); }

    bool operator==(const UploaderProject&) const = default;
};

// ---------------------------------------------------------------------------
// Creator settings
// ---------------------------------------------------------------------------

enum class WatermarkContentKind { logo, text };
QString watermarkKindName(WatermarkContentKind kind);  // "logo", "text"

struct UploaderWatermarkSettings {
    bool rawEnabled = false;
    bool signatureEnabled = false;
    WatermarkContentKind kind = WatermarkContentKind::logo;
    QString text;
    double opacity = 0.72;   // 0.1 .. 1.0
    double scale = 0.22;     // 0.08 .. 0.6
    double positionX = 0.82; // 0.0 .. 1.0
    double positionY = 0.86; // 0.0 .. 1.0
    std::optional<QString> logoUrl;

    static UploaderWatermarkSettings fromJson(const LenientRecord& json);
    bool hasLogo() const { return logoUrl && !logoUrl->trimmed().isEmpty(); }
};

struct UploaderInstagramSettings {
    QString caption;
    QString hashtags;
    QString mentions;
    QString credits;
    bool watermarkEnabled = false;

    static UploaderInstagramSettings fromJson(const LenientRecord& json);
};

// ---------------------------------------------------------------------------
// Workspace
// ---------------------------------------------------------------------------

struct UploaderWorkspace {
    QStringList linkedWarnings;
    bool active = false;
    std::int64_t storedBytes = 0;
    std::int64_t reservedBytes = 0;
    std::vector<UploaderClient> clients;
    std::vector<UploaderProject> projects;          // the professional's own
    UploaderWatermarkSettings watermark;
    UploaderInstagramSettings instagramPublishing;
    QString profileType;                            // "photographer" or "client"
    std::vector<UploaderProject> sharedProjects;    // then the linked collections
    std::vector<UploaderProject> personalProjects;  // Personal Space
    std::int64_t sharingLimit = 1;
    std::int64_t storageLimitBytes = 0;
    QString storageLabel;
    std::optional<QString> provider;
    std::optional<QDateTime> expiresAt;
    std::optional<QDateTime> graceEndsAt;

    // Builds the workspace from a "getDesktopWorkspace" reply; the linked
    // projects follow the reply's shared collections.
    static UploaderWorkspace fromReply(const Json& reply, std::vector<UploaderProject> linkedProjects = {},
                                       QStringList linkedWarnings = {});

    // A copy whose plan comes from a "getCreatorEntitlement" reply.
    UploaderWorkspace withSubscription(const Json& entitlement) const;

    bool isCreator() const { return profileType == QLatin1String("photographer"); }

    // Storage, evaluated against the clock at each read (see StorageAllowance).
    StorageAllowance storage() const;
    bool canUseStorage(const QDateTime& now = QDateTime::currentDateTimeUtc()) const {
        return storage().canUseStorage(now);
    }
    bool isFree(const QDateTime& now = QDateTime::currentDateTimeUtc()) const { return storage().isFree(now); }
    std::int64_t totalStorageBytes(const QDateTime& now = QDateTime::currentDateTimeUtc()) const {
        return storage().totalStorageBytes(now);
    }
    std::int64_t remainingStorageBytes(const QDateTime& now = QDateTime::currentDateTimeUtc()) const {
        return storage().remainingStorageBytes(now);
    }
    double storageUsedFraction(const QDateTime& now = QDateTime::currentDateTimeUtc()) const {
        return storage().storageUsedFraction(now);
    }

    // Own, shared and Personal Space collections, newest first (none as the
    // oldest); equal dates by id. Each date is read once, then one sort.
    std::vector<const UploaderProject*> collectionOrder() const;
    // Copies of the same, in that order.
    std::vector<UploaderProject> collections() const;
    // The collection with this id among all three lists, or null.
    const UploaderProject* findCollection(const QString& id) const;
};

// The stored category of each file of a linked collection: direct files by
// extension (RAW photos or videos), files of its category collections by
// that collection's name; nested sub-folders get none.
LinkedCategoryMap linkedCategoryMap(const PhotoCollection& collection);

// ---------------------------------------------------------------------------
// Sharing outcome
// ---------------------------------------------------------------------------

struct ProjectClientAssignment {
    bool uploadInProgress = false;
    bool clientLinked = false;
    QString code;
    QString url;
    std::int64_t pushSent = 0;
    bool emailQueued = false;
    bool hasNotification = false;
    QString pushUnavailableReason;
    bool pending = false;

    static ProjectClientAssignment fromJson(const LenientRecord& reply);
    // The user-facing sentence describing how the recipient was notified.
    QString sharingMessage() const;
};

// ---------------------------------------------------------------------------
// Trash
// ---------------------------------------------------------------------------

struct CreatorTrashItem {
    QString id;
    QString rootName;
    std::int64_t totalBytes = 0;
    QDateTime expiresAt;  // local time

    // An item of "listCreatorTrash": "id" required, no "expiresAt" is the epoch.
    static CreatorTrashItem fromListed(const LenientRecord& json);
    // The reply of "trashCreatorFile": "trashId" and "expiresAt" required.
    static CreatorTrashItem fromTrashReply(const LenientRecord& reply);
};

}  // namespace kavro
