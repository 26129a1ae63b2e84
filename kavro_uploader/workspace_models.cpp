/*
 * Turns the service's JSON replies into workspace, collection, settings, sharing and Trash
 * records, and answers later questions from those records. UploaderWorkspace::fromReply is the
 * main path: it hands the nested objects to their own fromJson functions and appends the already
 * built linked collections to the shared ones. A missing required id throws TypeError out of the
 * whole parse, so no half-filled workspace is returned. collectionOrder and findCollection give
 * pointers into the workspace's own lists, so those lists must stay unchanged while the pointers
 * are in use.
 */
#include "kavro_uploader/workspace_models.h"

#include <algorithm>

namespace kavro {
namespace {

QString textOf(const LenientRecord& r, const char* key, const char* fallback = "") {
    return QString::fromStdString(r.text(key, fallback));
}

// Keeps "no value" as nullopt instead of turning it into an empty text, which callers such as
// hasLogo test for.
std::optional<QString> optionalText(const LenientRecord& r, const char* key) {
    const auto v = r.optionalText(key);
    return v ? std::optional<QString>(QString::fromStdString(*v)) : std::nullopt;
}

// "X is true": anything but the Boolean true reads as false.
bool isTrue(const LenientRecord& r, const char* key) { return r.raw(key) == Json(true); }

// A required id: absent or null fails the whole parse like a wrong type does.
QString requiredId(const LenientRecord& r, const char* key) {
    // Tested before textOf, whose fallback would otherwise let a record through with an empty id,
    // and ids are what findCollection matches on.
    if (!r.has(key)) throw TypeError(std::string("The field ") + key + " is missing.");
    return textOf(r, key);
}

QStringList textList(const LenientRecord& r, const char* key) {
    QStringList out;
    for (const auto& item : r.textList(key)) out << QString::fromStdString(item);
    return out;
}

// The first of the keys whose value is a text that is not blank, trimmed.
QString firstNonBlank(const LenientRecord& r, std::initializer_list<const char*> keys) {
    // The order of the keys is their priority. With a blank first value and " Studio " under the
    // second key, the result is "Studio".
    for (const char* key : keys) {
        const Json& v = r.raw(key);
        // A value of another type is passed over, so a later key still gets its chance.
        if (!v.is_string()) continue;
        const auto trimmed = QString::fromStdString(v.get<std::string>()).trimmed();
        if (!trimmed.isEmpty()) return trimmed;
    }
    // An empty result is what makes photographerName() show "Not provided".
    return {};
}

// Keeps the reply's order. One item without an id throws out of the loop and so discards the whole
// list, not just that item.
std::vector<UploaderProject> projectList(const LenientRecord& r, const char* key) {
    std::vector<UploaderProject> out;
    for (const auto& item : r.records(key)) out.push_back(UploaderProject::fromJson(item));
    return out;
}

// Shared by fromReply and withSubscription. It leaves storageLimitBytes alone because the two
// callers take the limit from different places; a new caller has to set it as well.
void applySubscription(UploaderWorkspace& w, const LenientRecord& sub) {
    w.active = isTrue(sub, "active");
    w.storageLabel = textOf(sub, "storageLabel", "No storage plan");
    w.provider = optionalText(sub, "provider");
    w.expiresAt = collectionDate(sub.raw("expiresAt"));
    w.graceEndsAt = collectionDate(sub.raw("graceEndsAt"));
}

}  // namespace

UploaderProject UploaderProject::fromJson(const LenientRecord& json) {
    UploaderProject p;
    p.id = requiredId(json, "id");
    p.name = textOf(json, "name", "Collection");
    p.clientName = textOf(json, "clientName");
    p.totalBytes = json.integer("totalBytes");
    p.createdAt = collectionDate(json.raw("createdAt"));
    p.sourceType = QStringLiteral("r2");
    // Must be set before creatorName and privateCollection, since isPersonal() reads this field;
    // moved below them, a Personal Space copy would be treated as a creator's collection.
    p.spaceType = textOf(json, "spaceType", "creator");
    // A recipient's own name on a Personal Space copy is not its creator.
    p.creatorName = p.isPersonal() ? firstNonBlank(json, {"photographerName", "sourceCreatorName"})
                                   : firstNonBlank(json, {"photographerName", "sourceCreatorName", "creatorName"});
    // The flag counts only in Personal Space; on another collection a true value in the reply is
    // dropped.
    p.privateCollection = p.isPersonal() && isTrue(json, "privateCollection");
    p.clientId = textOf(json, "clientId");
    p.location = textOf(json, "location");
    p.shootDate = textOf(json, "shootDate");
    p.models = textList(json, "models");
    p.makeupArtist = textOf(json, "makeupArtist");
    p.rawPhotoCount = json.integer("rawPhotoCount");
    p.rawVideoCount = json.integer("rawVideoCount");
    p.signatureEditCount = json.integer("signatureEditCount");
    p.sharedRecipientCount = json.integer("sharedRecipientCount");
    p.rawSharingEnabled = isTrue(json, "rawSharingEnabled");
    return p;
}

// The match is case-sensitive and at the start only: "linked:abc" is linked, "Linked:abc" and
// "my-linked:abc" are not.
bool isLinkedCollectionId(const QString& collectionId) {
    return collectionId.startsWith(QLatin1String(kLinkedCollectionIdPrefix));
}

UploaderProject::LinkedSource UploaderProject::LinkedSource::of(const LenientRecord& link) {
    LinkedSource source;
    source.creatorName = textOf(link, "creatorName", "Kavro Haven");
    // Held with its offset, as the folders' own dates are, so that sorting
    // every collection of the folder by it asks the zone nothing.
    if (const std::optional<QDateTime> created = collectionDate(link.raw("createdAt")))
        source.createdAt = LocalDates().fromMilliseconds(created->toMSecsSinceEpoch());
    return source;
}

// Fills only what a linked folder can tell; the counts, client and sharing fields keep their
// defaults. The id is stored as passed, so the caller must supply one with the linked prefix, or
// isLinked() returns false even though sourceType says "mega".
UploaderProject UploaderProject::linked(const QString& id, const PhotoCollection& collection,
                                        const std::vector<RawPhoto>& files, const LinkedSource& link) {
    UploaderProject p;
    p.id = id;
    p.name = collection.name;
    // A negative size counts as zero so that it cannot lower the total: sizes 500, -1 and 300 add
    // up to 800.
    for (const auto& f : files) p.totalBytes += std::max<std::int64_t>(f.size, 0);
    // The folder's own date wins; the link's date only fills the gap, and if neither exists the
    // collection stays undated.
    p.createdAt = collection.date ? collection.date : link.createdAt;
    p.sourceType = QStringLiteral("mega");
    p.creatorName = link.creatorName;
    p.spaceType = QStringLiteral("creator");
    return p;
}

QString UploaderProject::photographerName() const {
    const auto trimmed = creatorName.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("Not provided") : trimmed;
}

QString watermarkKindName(WatermarkContentKind kind) {
    return kind == WatermarkContentKind::text ? QStringLiteral("text") : QStringLiteral("logo");
}

UploaderWatermarkSettings UploaderWatermarkSettings::fromJson(const LenientRecord& json) {
    UploaderWatermarkSettings s;
    s.rawEnabled = isTrue(json, "rawEnabled");
    s.signatureEnabled = isTrue(json, "signatureEnabled");
    // Only the exact text "text" selects the text kind; a missing, unknown or non-text value means
    // logo.
    s.kind = json.raw("kind") == Json("text") ? WatermarkContentKind::text : WatermarkContentKind::logo;
    s.text = textOf(json, "text");
    s.opacity = std::clamp(json.real("opacity", 0.72), 0.1, 1.0);
    s.scale = std::clamp(json.real("scale", 0.22), 0.08, 0.6);
    s.positionX = std::clamp(json.real("positionX", 0.82), 0.0, 1.0);
    s.positionY = std::clamp(json.real("positionY", 0.86), 0.0, 1.0);
    s.logoUrl = optionalText(json, "logoUrl");
    return s;
}

UploaderInstagramSettings UploaderInstagramSettings::fromJson(const LenientRecord& json) {
    UploaderInstagramSettings s;
    s.caption = textOf(json, "caption");
    s.hashtags = textOf(json, "hashtags");
    s.mentions = textOf(json, "mentions");
    s.credits = textOf(json, "credits");
    s.watermarkEnabled = isTrue(json, "watermarkEnabled");
    return s;
}

// Takes the linked collections and warnings by value and moves them into the workspace, so a
// caller can hand over its lists without a copy.
UploaderWorkspace UploaderWorkspace::fromReply(const Json& reply, std::vector<UploaderProject> linkedProjects,
                                               QStringList linkedWarnings) {
    const LenientRecord r(reply);
    const auto sub = r.record("subscription");
    const auto usage = r.record("usage");

    UploaderWorkspace w;
    w.linkedWarnings = std::move(linkedWarnings);
    applySubscription(w, sub);
    w.storedBytes = usage.integer("storedBytes");
    w.reservedBytes = usage.integer("reservedBytes");
    for (const auto& item : r.records("clients")) w.clients.push_back(UploaderClient::fromJson(item));
    w.projects = projectList(r, "projects");
    w.watermark = UploaderWatermarkSettings::fromJson(r.record("watermark"));
    w.instagramPublishing = UploaderInstagramSettings::fromJson(r.record("instagramPublishing"));
    // Videographers work as photographers everywhere on the desktop.
    w.profileType = textOf(r, "profileType", "client");
    // Rewritten here, once, because isCreator() compares with "photographer" alone; without this a
    // videographer would not count as a creator.
    if (w.profileType == QLatin1String("videographer")) w.profileType = QStringLiteral("photographer");
    w.sharedProjects = projectList(r, "sharedProjects");
    // Appended after the reply's own entries, so a shared collection from the reply is found first
    // by findCollection if an id occurs twice.
    for (auto& p : linkedProjects) w.sharedProjects.push_back(std::move(p));
    w.personalProjects = projectList(r, "personalProjects");
    w.sharingLimit = r.integer("sharingLimit", 1);
    // The usage record has priority whenever it carries the field, so a limit of 0 there is kept
    // and does not fall back to the subscription's.
    w.storageLimitBytes = usage.has("storageLimitBytes") ? usage.integer("storageLimitBytes")
                                                         : sub.integer("storageLimitBytes");
    return w;
}

// Replaces the plan and its limit only. Stored and reserved bytes, collections and settings are
// carried over from this workspace, which itself stays unchanged.
UploaderWorkspace UploaderWorkspace::withSubscription(const Json& entitlement) const {
    const LenientRecord sub(entitlement);
    UploaderWorkspace copy = *this;
    applySubscription(copy, sub);
    // There is no usage record in this reply, so the limit comes from the entitlement alone,
    // unlike in fromReply.
    copy.storageLimitBytes = sub.integer("storageLimitBytes");
    return copy;
}

// Packs the plan and usage fields for the storage calculations. No time is stored in it; callers
// such as canUseStorage pass "now", so a plan can expire between two reads without a new reply.
StorageAllowance UploaderWorkspace::storage() const {
    StorageAllowance a;
    a.active = active;
    a.storageLimitBytes = storageLimitBytes;
    a.expiresAt = expiresAt;
    a.storedBytes = storedBytes;
    a.reservedBytes = reservedBytes;
    return a;
}

// The pointers refer to elements of this workspace's three lists. They dangle once the workspace
// is destroyed or a list reallocates; collections() gives copies that do not depend on it.
std::vector<const UploaderProject*> UploaderWorkspace::collectionOrder() const {
    // The date's key as `compareCollectionDates` reads it, taken once per
    // collection rather than per comparison.
    struct Keyed {
        qint64 ms;
        const UploaderProject* project;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(projects.size() + sharedProjects.size() + personalProjects.size());
    for (const auto* list : {&projects, &sharedProjects, &personalProjects})
        for (const UploaderProject& p : *list) keyed.push_back({collectionDateKey(p.createdAt), &p});
    // Larger keys come first, then smaller ids: (300, "b"), (100, "c"), (300, "a") becomes a, b,
    // c. Entries equal in both keep the order own, shared, personal because the sort is stable.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.ms != b.ms) return a.ms > b.ms;
        return a.project->id < b.project->id;
    });
    std::vector<const UploaderProject*> order;
    order.reserve(keyed.size());
    for (const Keyed& k : keyed) order.push_back(k.project);
    return order;
}

std::vector<UploaderProject> UploaderWorkspace::collections() const {
    std::vector<UploaderProject> all;
    const std::vector<const UploaderProject*> order = collectionOrder();
    all.reserve(order.size());
    for (const UploaderProject* p : order) all.push_back(*p);
    return all;
}

// A linear search that returns the first match, looking through own, then shared, then personal
// collections. The pointer has the same lifetime limits as those of collectionOrder().
const UploaderProject* UploaderWorkspace::findCollection(const QString& id) const {
    for (const auto* list : {&projects, &sharedProjects, &personalProjects}) {
        for (const auto& p : *list) {
            if (p.id == id) return &p;
        }
    }
    return nullptr;
}

LinkedCategoryMap linkedCategoryMap(const PhotoCollection& collection) {
    // Literals: every file of 100,000 collections shares them. They are the
    // categories' wire names.
    static_assert(wireName(UploadCategory::rawPhotos) == "raw_photos" &&
                  wireName(UploadCategory::rawVideos) == "raw_videos" &&
                  wireName(UploadCategory::facebook) == "signature_fb" &&
                  wireName(UploadCategory::instagram) == "signature_insta" &&
                  wireName(UploadCategory::fullQuality) == "signature_full");
    const QString rawPhotos = QStringLiteral("raw_photos");
    const QString rawVideos = QStringLiteral("raw_videos");
    LinkedCategoryMap map;
    // Counts the files first so that the map is sized once: 3 direct files and categories of 2 and
    // 4 files reserve room for 9.
    std::size_t files = collection.photos.size();
    for (const auto& category : collection.categories) files += category.photos.size();
    map.reserve(files);
    for (const auto& f : collection.photos) map.insert(f.id, f.isVideo() ? rawVideos : rawPhotos);
    for (const auto& category : collection.categories) {
        // Facebook is the default, not a match: a category collection with any name other than
        // exactly "Instagram" or "Full Quality" gets this wire name.
        QString wire = QStringLiteral("signature_fb");
        if (category.name == QLatin1String("Instagram")) wire = QStringLiteral("signature_insta");
        else if (category.name == QLatin1String("Full Quality")) wire = QStringLiteral("signature_full");
        for (const auto& f : category.photos) map.insert(f.id, wire);
    }
    return map;
}

ProjectClientAssignment ProjectClientAssignment::fromJson(const LenientRecord& reply) {
    ProjectClientAssignment a;
    const auto invitation = reply.record("invitation");
    const auto notification = reply.record("notification");
    a.uploadInProgress = isTrue(reply, "uploadInProgress");
    a.clientLinked = isTrue(reply, "clientLinked");
    a.code = textOf(invitation, "code");
    a.url = textOf(invitation, "url");
    a.pushSent = notification.integer("pushSent");
    a.emailQueued = isTrue(notification, "emailQueued");
    // Recorded separately because the fields read from a missing notification look the same as
    // those of one that reports nothing sent.
    a.hasNotification = reply.raw("notification").is_object();
    a.pushUnavailableReason = textOf(notification, "pushUnavailableReason");
    a.pending = isTrue(notification, "pending");
    return a;
}

// The first matching test decides, so the order matters: an upload in progress hides the other
// states, and a pending notification hides the push and email results, which are not final yet.
QString ProjectClientAssignment::sharingMessage() const {
    if (uploadInProgress)
        return QStringLiteral(
            "Recipient added. They will be notified automatically when the current upload finishes.");
    if (!hasNotification) return QStringLiteral("Collection shared.");
    if (pending) return QStringLiteral("Collection shared. Email queued; push status is still being confirmed.");
    // An unlinked recipient is answered here whatever pushSent holds, so the push messages further
    // down concern linked recipients only.
    if (!clientLinked) {
        return emailQueued
                   ? QStringLiteral("Collection shared. A registration invitation email is queued for sending.")
                   : QStringLiteral("Collection shared. Use the invitation link to invite the recipient.");
    }
    if (pushSent > 0) {
        return emailQueued
                   ? QStringLiteral("Collection shared. A push alert was sent and an email is queued for sending.")
                   : QStringLiteral("Collection shared. Push alert sent; no email could be queued.");
    }
    // No push was sent at this point. Once this test is passed an email is known to be queued, and
    // the remaining messages rely on that.
    if (!emailQueued)
        return QStringLiteral(
            "Collection shared. Notifications could not be confirmed. Check the recipient\u2019s email and "
            "notification settings.");
    if (pushUnavailableReason == QLatin1String("notifications_disabled"))
        return QStringLiteral("Collection shared. Email queued. The recipient has push notifications disabled.");
    return QStringLiteral(
        "Collection shared. Email queued. A push alert could not be sent to the recipient\u2019s devices.");
}

namespace {
// Yields local time, as the expiresAt field of CreatorTrashItem promises.
QDateTime fromMillis(std::int64_t ms) { return QDateTime::fromMSecsSinceEpoch(ms); }
}  // namespace

CreatorTrashItem CreatorTrashItem::fromListed(const LenientRecord& json) {
    CreatorTrashItem t;
    t.id = requiredId(json, "id");
    t.rootName = textOf(json, "rootName", "File");
    t.totalBytes = json.integer("totalBytes");
    // No expiry counts as the epoch itself, which is long past.
    t.expiresAt = fromMillis(json.integer("expiresAt"));
    return t;
}

// Reads the id from "trashId" rather than "id", and sets a fixed name because none is taken from
// this reply.
CreatorTrashItem CreatorTrashItem::fromTrashReply(const LenientRecord& reply) {
    CreatorTrashItem t;
    t.id = requiredId(reply, "trashId");
    t.rootName = QStringLiteral("File");
    t.totalBytes = reply.integer("totalBytes");
    // Required here, unlike in fromListed: a silent zero would make a file that was just moved to
    // the Trash look long expired.
    if (!reply.has("expiresAt")) throw TypeError("The field expiresAt is missing.");
    t.expiresAt = fromMillis(reply.integer("expiresAt"));
    return t;
}

}  // namespace kavro
