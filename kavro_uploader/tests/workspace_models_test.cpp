/*
 * Feeds small JSON replies to the workspace value types and reads the fields back, with no backend
 * running. Most workspace tests go through parse(), which builds a whole UploaderWorkspace; others
 * wrap one object in a LenientRecord and hand it to a single type's factory. Missing or null
 * optional fields become defaults, while a value of the wrong type or an absent id throws
 * TypeError. SortedCollections is compared with the workspace it points into, so addresses matter
 * there as well as order. The linked-folder tests build their trees and lists in memory instead of
 * from JSON.
 */
#include <gtest/gtest.h>

#include "kavro_uploader/sorted_collections.h"
#include "kavro_uploader/workspace_models.h"

using namespace kavro;

namespace {

UploaderWorkspace parse(const char* json) { return UploaderWorkspace::fromReply(Json::parse(json)); }

TEST(WorkspaceParsing, FullReply) {
    const auto w = parse(R"({
      "profileType": "videographer",
      "subscription": {"active": true, "storageLimitBytes": 15000000000, "storageLabel": "15 GB",
                       "provider": "kavro_trial", "expiresAt": 1.7e12, "graceEndsAt": null},
      "usage": {"storedBytes": 1024.9, "reservedBytes": 10},
      "sharingLimit": 3.0,
      "clients": [{"id": "c1", "displayName": "Ann", "email": "ann@example.com", "blockedByOther": true},
                  "not an object", 7, {"id": "c2"}],
      "projects": [{"id": "p1", "name": "Wedding", "totalBytes": 12.7, "rawPhotoCount": 4.9,
                    "models": ["Ann", 3, null, "Bo"], "photographerName": "  Jo  ", "rawSharingEnabled": true,
                    "createdAt": "2024-01-02T03:04:05Z"}],
      "sharedProjects": [{"id": "s1", "creatorName": "Studio"}],
      "personalProjects": [{"id": "m1", "spaceType": "personal", "privateCollection": true, "creatorName": "Me"}],
      "watermark": {"opacity": 0.5, "kind": "text", "text": "© Jo"},
      "instagramPublishing": {"caption": "Hi", "watermarkEnabled": true, "version": 4}
    })");
    // The reply says "videographer", which is stored as "photographer", so code that compares the
    // profile type meets one name for both professions.
    EXPECT_EQ(w.profileType, "photographer");
    EXPECT_TRUE(w.isCreator());
    EXPECT_TRUE(w.active);
    // Fractions are cut off, not rounded: 1024.9 bytes become 1024, and the limit sent as 3.0
    // becomes 3.
    EXPECT_EQ(w.storedBytes, 1024);
    EXPECT_EQ(w.reservedBytes, 10);
    EXPECT_EQ(w.sharingLimit, 3);
    EXPECT_EQ(w.storageLimitBytes, 15'000'000'000);  // from the subscription when usage lacks it
    EXPECT_EQ(w.storageLabel, "15 GB");
    // The provider is optional, so this comparison holds when a value is present and equal; an
    // unset one would fail it.
    EXPECT_EQ(w.provider, QString("kavro_trial"));
    ASSERT_TRUE(w.expiresAt);
    // A time may arrive as a floating-point number of milliseconds since the epoch: 1.7e12 must
    // come out exactly.
    EXPECT_EQ(w.expiresAt->toMSecsSinceEpoch(), 1'700'000'000'000);
    EXPECT_FALSE(w.graceEndsAt);

    // Four entries were sent. The string and the number 7 are not objects and are skipped without
    // failing the load, which leaves c1 and c2.
    ASSERT_EQ(w.clients.size(), 2u);
    EXPECT_TRUE(w.clients[0].blocked);
    // c2 carries nothing but its id, so its name falls back to the placeholder and it counts as
    // not blocked.
    EXPECT_EQ(w.clients[1].displayName, "Recipient");
    EXPECT_FALSE(w.clients[1].blocked);

    ASSERT_EQ(w.projects.size(), 1u);
    const auto& p = w.projects[0];
    EXPECT_EQ(p.totalBytes, 12);
    EXPECT_EQ(p.rawPhotoCount, 4);
    // The 3 and the null are dropped from the list and the remaining names keep their order.
    EXPECT_EQ(p.models, (QStringList{"Ann", "Bo"}));
    // The reply has no creatorName here, so the trimmed photographerName supplies it. The source
    // and space types below are defaults too, as the reply names neither.
    EXPECT_EQ(p.creatorName, "Jo");
    EXPECT_EQ(p.sourceType, "r2");
    EXPECT_EQ(p.spaceType, "creator");
    EXPECT_TRUE(p.rawSharingEnabled);
    EXPECT_EQ(w.sharedProjects[0].photographerName(), "Studio");

    // A recipient's own name on a Personal Space collection is not its creator.
    const auto& mine = w.personalProjects[0];
    EXPECT_TRUE(mine.privateCollection);
    EXPECT_EQ(mine.creatorName, "");
    // An empty creator name is shown as a placeholder instead of a blank.
    EXPECT_EQ(mine.photographerName(), "Not provided");

    EXPECT_EQ(w.watermark.kind, WatermarkContentKind::text);
    EXPECT_DOUBLE_EQ(w.watermark.opacity, 0.5);
    EXPECT_EQ(w.instagramPublishing.caption, "Hi");
    EXPECT_TRUE(w.instagramPublishing.watermarkEnabled);
}

TEST(WorkspaceParsing, DefaultsOfAnEmptyReply) {
    const auto w = parse("{}");
    // Without a profile type the account is taken for a recipient, so creator features stay off
    // unless the reply grants them.
    EXPECT_EQ(w.profileType, "client");
    EXPECT_FALSE(w.isCreator());
    EXPECT_EQ(w.sharingLimit, 1);
    EXPECT_EQ(w.storageLabel, "No storage plan");
    EXPECT_FALSE(w.provider);
    EXPECT_EQ(w.storageLimitBytes, 0);
    EXPECT_DOUBLE_EQ(w.watermark.positionY, 0.86);
    EXPECT_TRUE(w.collections().empty());

    // A null name is treated like a missing one and gets the default, while an absent createdAt
    // stays unset instead of becoming some fixed date.
    const auto p = UploaderProject::fromJson(LenientRecord(Json::parse(R"({"id": "x", "name": null})")));
    EXPECT_EQ(p.name, "Collection");
    EXPECT_EQ(p.photographerName(), "Not provided");
    EXPECT_FALSE(p.createdAt);
}

// Both places may state a limit. The 5 from usage beats the 9 from the subscription; FullReply
// covers the fallback when usage has none.
TEST(WorkspaceParsing, UsageLimitWinsOverSubscription) {
    const auto w = parse(R"({"usage": {"storageLimitBytes": 5}, "subscription": {"storageLimitBytes": 9}})");
    EXPECT_EQ(w.storageLimitBytes, 5);
}

// Present values are not coerced: the text "12" is not read as 12, nor true as 1. One such field
// deep in a list fails the whole reply, unlike a list entry that is no object at all, which is
// skipped.
TEST(WorkspaceParsing, WrongTypesAndMissingIdsFailTheWholeLoad) {
    const char* bad[] = {
        R"({"projects": [{"id": 5}]})",
        R"({"projects": [{"name": "no id"}]})",
        R"({"clients": [{"id": null}]})",
        R"({"projects": [{"id": "p", "totalBytes": "12"}]})",
        R"({"projects": [{"id": "p", "models": "Ann"}]})",
        R"({"usage": {"storedBytes": "1"}})",
        R"({"usage": []})",
        R"({"profileType": 3})",
        R"({"sharingLimit": true})",
        R"({"watermark": {"opacity": "high"}})",
        R"({"instagramPublishing": {"caption": 1}})",
        R"({"clients": {"id": "c"}})",
    };
    for (const char* json : bad) EXPECT_THROW(parse(json), TypeError) << json;
}

// The three lists are merged into one order. "new" is from 2030, "a" and "b" share the time 2000
// and fall back to their ids although they come from different lists, "old" has 1000, and "none"
// has no date and goes last. Dates may be numbers or ISO text.
TEST(WorkspaceParsing, CollectionsNewestFirstThenById) {
    const auto w = parse(R"({
      "projects": [{"id": "b", "createdAt": 2000}, {"id": "none"}],
      "sharedProjects": [{"id": "a", "createdAt": 2000}, {"id": "new", "createdAt": "2030-01-01"}],
      "personalProjects": [{"id": "old", "createdAt": 1000}]
    })");
    QStringList ids;
    for (const auto& p : w.collections()) ids << p.id;
    EXPECT_EQ(ids, (QStringList{"new", "a", "b", "old", "none"}));
    // The lookup covers the personal list as well, and an unknown id gives a null pointer that
    // callers must check.
    ASSERT_TRUE(w.findCollection("old"));
    EXPECT_EQ(w.findCollection("missing"), nullptr);

    // Sorted once and kept: the same order, each id's place, and, over a copy
    // with a new plan, the same order pointing into the copy.
    const auto loaded = std::make_shared<const UploaderWorkspace>(w);
    const SortedCollections sorted(loaded);
    QStringList sortedIds;
    for (const auto& p : sorted) sortedIds << p.id;
    EXPECT_EQ(sortedIds, ids);
    EXPECT_EQ(sorted.indexOf("old"), 3);
    EXPECT_EQ(sorted.indexOf("missing"), -1);
    // Compares addresses, not contents: the result must point into the loaded workspace itself, so
    // that workspace has to stay alive while the pointer is used.
    EXPECT_EQ(sorted.find("a"), &loaded->sharedProjects[0]);
    const auto renewed = std::make_shared<const UploaderWorkspace>(loaded->withSubscription(Json::parse(R"({"active": true})")));
    const SortedCollections kept(sorted, renewed);
    ASSERT_EQ(kept.size(), sorted.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].id, sorted[i].id);
    // "new" sorts first but is the second shared project, so its address shows that the kept order
    // points into the renewed copy and no longer into the old workspace.
    EXPECT_EQ(&kept[0], &renewed->sharedProjects[1]);
    EXPECT_EQ(kept.find("none"), &renewed->projects[1]);
}

TEST(WorkspaceParsing, WithSubscriptionReplacesOnlyThePlan) {
    const auto w = parse(R"({"profileType": "photographer", "usage": {"storedBytes": 7, "storageLimitBytes": 100},
                             "subscription": {"active": true, "storageLabel": "Old", "provider": "x"}})");
    const auto renewed = w.withSubscription(Json::parse(R"({"active": false, "expiresAt": "2020-01-01"})"));
    EXPECT_FALSE(renewed.active);
    // Plan fields that the new subscription lacks are reset, not carried over: the limit falls
    // from 100 to 0, the label loses "Old" and the provider is unset. Usage and profile type stay
    // as loaded.
    EXPECT_EQ(renewed.storageLimitBytes, 0);
    EXPECT_EQ(renewed.storageLabel, "No storage plan");
    EXPECT_FALSE(renewed.provider);
    ASSERT_TRUE(renewed.expiresAt);
    EXPECT_EQ(renewed.storedBytes, 7);
    EXPECT_EQ(renewed.profileType, "photographer");
    EXPECT_FALSE(renewed.canUseStorage());
}

TEST(WorkspaceStorage, DerivedFiguresFollowThePlan) {
    // One instant is taken and passed to each call, so the figures cannot disagree because the
    // clock moved between them.
    const auto now = QDateTime::currentDateTimeUtc();
    auto w = parse(R"({"subscription": {"active": true}, "usage": {"storedBytes": 300000000,
                       "storageLimitBytes": 250000000}})");
    EXPECT_TRUE(w.canUseStorage(now));
    EXPECT_TRUE(w.isFree(now));
    // 300,000,000 bytes are stored against a limit of 250,000,000. The remainder stops at 0
    // instead of going 50,000,000 below it, and the used fraction stops at 1.0 instead of 1.2.
    EXPECT_EQ(w.remainingStorageBytes(now), 0);
    EXPECT_DOUBLE_EQ(w.storageUsedFraction(now), 1.0);
    // An expiry one second ago ends the plan although active is still true, and the total drops
    // from the stated limit to 0.
    w.expiresAt = now.addSecs(-1);
    EXPECT_FALSE(w.canUseStorage(now));
    EXPECT_EQ(w.totalStorageBytes(now), 0);
}

TEST(WatermarkSettings, ClampsAndDefaults) {
    struct Row {
        const char* json;
        double opacity, scale, x, y;
        WatermarkContentKind kind;
    };
    // The first row gives the defaults, the others the bounds. Opacity runs from 0.1 to 1.0, so 0
    // still leaves a visible mark; scale 0.01 rises to 0.08 and 9 falls to 0.6; positions stay
    // within 0 and 1. The kind is matched by case, so "TEXT" falls back to logo.
    const Row rows[] = {
        {R"({})", 0.72, 0.22, 0.82, 0.86, WatermarkContentKind::logo},
        {R"({"opacity": 5, "scale": 0.01, "positionX": -1, "kind": "TEXT"})", 1.0, 0.08, 0.0, 0.86,
         WatermarkContentKind::logo},
        {R"({"opacity": 0, "scale": 9, "positionX": 2, "positionY": 0.5, "kind": "text"})", 0.1, 0.6, 1.0, 0.5,
         WatermarkContentKind::text},
    };
    for (const auto& r : rows) {
        const auto s = UploaderWatermarkSettings::fromJson(LenientRecord(Json::parse(r.json)));
        EXPECT_DOUBLE_EQ(s.opacity, r.opacity) << r.json;
        EXPECT_DOUBLE_EQ(s.scale, r.scale) << r.json;
        EXPECT_DOUBLE_EQ(s.positionX, r.x) << r.json;
        EXPECT_DOUBLE_EQ(s.positionY, r.y) << r.json;
        EXPECT_EQ(s.kind, r.kind) << r.json;
    }
    // An address made up of blanks counts as no logo.
    EXPECT_FALSE(UploaderWatermarkSettings::fromJson(LenientRecord(Json::parse(R"({"logoUrl": "  "})"))).hasLogo());
    EXPECT_TRUE(UploaderWatermarkSettings::fromJson(LenientRecord(Json::parse(R"({"logoUrl": "u"})"))).hasLogo());
    EXPECT_EQ(watermarkKindName(WatermarkContentKind::text), "text");
    EXPECT_EQ(watermarkKindName(WatermarkContentKind::logo), "logo");
}

TEST(LinkedCollections, ProjectAndCategoryMap) {
    // These are filled by position, with id, name and size first, so the order of the struct's
    // members matters here.
    RawPhoto raw{"r1", "a.CR3", 10, std::nullopt, "fh", {}, std::nullopt};
    RawPhoto video{"v1", "clip.final.mov", 20, std::nullopt, "fh", {}, std::nullopt};
    RawPhoto insta{"i1", "i.jpg", 5, std::nullopt, "fh", {}, std::nullopt};
    RawPhoto fb{"f1", "f.jpg", 5, std::nullopt, "fh", {}, std::nullopt};
    RawPhoto full{"q1", "q.jpg", 5, std::nullopt, "fh", {}, std::nullopt};
    RawPhoto nested{"n1", "n.jpg", 5, std::nullopt, "fh", {}, std::nullopt};
    PhotoCollection c;
    c.name = "Shoot";
    c.handle = QString("h");
    c.photos = {raw, video};
    PhotoCollection ci, cf, cq, sub;
    ci.name = "Instagram";
    ci.photos = {insta};
    cf.name = "Facebook & Status";
    cf.photos = {fb};
    cq.name = "Full Quality";
    cq.photos = {full};
    sub.name = "Extra";
    sub.photos = {nested};
    c.categories = {ci, cf, cq};
    c.children = {sub};

    const auto map = linkedCategoryMap(c);
    // Top-level files are sorted by their last extension, so "clip.final.mov" is a video in spite
    // of the dot in its name. Files in a category take the key that belongs to the category's
    // name, and files in child folders get no entry.
    EXPECT_EQ(map.value("r1"), "raw_photos");
    EXPECT_EQ(map.value("v1"), "raw_videos");
    EXPECT_EQ(map.value("i1"), "signature_insta");
    EXPECT_EQ(map.value("f1"), "signature_fb");
    EXPECT_EQ(map.value("q1"), "signature_full");
    EXPECT_FALSE(map.contains("n1"));

    const auto files = c.downloadablePhotos();
    const auto p = UploaderProject::linked(
        "linked:L:h", c, files,
        UploaderProject::LinkedSource::of(LenientRecord(Json::parse(R"({"createdAt": 1000})"))));
    // 10 + 20 + 5 + 5 + 5 + 5: n1 counts towards the size even though the category map leaves it
    // out.
    EXPECT_EQ(p.totalBytes, 50);  // every downloadable file, nested ones included
    EXPECT_EQ(p.sourceType, "mega");
    EXPECT_TRUE(p.isLinked());
    // The source record names no creator, so the default stands in.
    EXPECT_EQ(p.creatorName, "Kavro Haven");
    EXPECT_EQ(p.createdAt->toMSecsSinceEpoch(), 1000);
}

TEST(SharingMessage, FirstMatchingRule) {
    struct Row {
        const char* reply;
        const char* message;
    };
    // Order decides. The first row also has a pending notification, yet the running upload wins;
    // the second has no notification object at all, which differs from the empty one further down.
    // A pushSent of 1.5 counts as sent, 0 does not.
    const Row rows[] = {
        {R"({"uploadInProgress": true, "notification": {"pending": true}})",
         "Recipient added. They will be notified automatically when the current upload finishes."},
        {R"({"invitation": {"code": "ABC"}})", "Collection shared."},
        {R"({"notification": {"pending": true, "emailQueued": true}})",
         "Collection shared. Email queued; push status is still being confirmed."},
        {R"({"notification": {"emailQueued": true}})",
         "Collection shared. A registration invitation email is queued for sending."},
        {R"({"notification": {}})", "Collection shared. Use the invitation link to invite the recipient."},
        {R"({"clientLinked": true, "notification": {"emailQueued": true, "pushSent": 2}})",
         "Collection shared. A push alert was sent and an email is queued for sending."},
        {R"({"clientLinked": true, "notification": {"pushSent": 1.5}})",
         "Collection shared. Push alert sent; no email could be queued."},
        {R"({"clientLinked": true, "notification": {"pushSent": 0}})",
         "Collection shared. Notifications could not be confirmed. Check the recipient\u2019s email and "
         "notification settings."},
        {R"({"clientLinked": true, "notification": {"emailQueued": true,
             "pushUnavailableReason": "notifications_disabled"}})",
         "Collection shared. Email queued. The recipient has push notifications disabled."},
        {R"({"clientLinked": true, "notification": {"emailQueued": true, "pushUnavailableReason": "no_devices"}})",
         "Collection shared. Email queued. A push alert could not be sent to the recipient\u2019s devices."},
    };
    for (const auto& r : rows) {
        const auto a = ProjectClientAssignment::fromJson(LenientRecord(Json::parse(r.reply)));
        // The expected text holds a curly apostrophe, hence the explicit UTF-8 conversion.
        EXPECT_EQ(a.sharingMessage(), QString::fromUtf8(r.message)) << r.reply;
    }
    const auto a = ProjectClientAssignment::fromJson(
        LenientRecord(Json::parse(R"({"invitation": {"code": "C", "url": "https://x"}})")));
    EXPECT_EQ(a.code, "C");
    EXPECT_EQ(a.url, "https://x");
    EXPECT_FALSE(a.hasNotification);
}

TEST(TrashItems, ListedAndTrashReply) {
    const auto listed = CreatorTrashItem::fromListed(LenientRecord(Json::parse(R"({"id": "t1"})")));
    EXPECT_EQ(listed.rootName, "File");
    EXPECT_EQ(listed.totalBytes, 0);
    // A listed item without an expiry gets the epoch, which lies in the past, so it reads as
    // expired.
    EXPECT_EQ(listed.expiresAt.toMSecsSinceEpoch(), 0);
    EXPECT_LT(listed.expiresAt, QDateTime::currentDateTimeUtc());

    const auto moved = CreatorTrashItem::fromTrashReply(
        LenientRecord(Json::parse(R"({"trashId": "t2", "totalBytes": 9.9, "expiresAt": 1.7e12, "rootName": "x"})")));
    EXPECT_EQ(moved.id, "t2");
    // The reply to a trash request uses trashId for the id, and its rootName is ignored: "x" was
    // sent, "File" is kept.
    EXPECT_EQ(moved.rootName, "File");
    EXPECT_EQ(moved.totalBytes, 9);
    EXPECT_EQ(moved.expiresAt.toMSecsSinceEpoch(), 1'700'000'000'000);

    EXPECT_THROW(CreatorTrashItem::fromListed(LenientRecord(Json::parse(R"({"rootName": "a"})"))), TypeError);
    // A listed item may lack its size and expiry, but this reply may not. Below, an expiry that is
    // present but unreadable throws, where a missing one would give the epoch.
    EXPECT_THROW(CreatorTrashItem::fromTrashReply(LenientRecord(Json::parse(R"({"trashId": "t"})"))), TypeError);
    EXPECT_THROW(CreatorTrashItem::fromListed(LenientRecord(Json::parse(R"({"id": "t", "expiresAt": "soon"})"))),
                 TypeError);
}

// A linked collection's lists are searched through while short and indexed
// once longer: on either side every file is found, and a file given again
// replaces the one before it in its place.
TEST(LinkedLists, FindAndReplaceOnEitherSideOfTheIndex) {
    // Each count must be at least 2: f1 is inserted again below, and with a single file it would
    // be appended instead of replaced, breaking the size check.
    for (const int count : {3, 15, 16, 40}) {
        SCOPED_TRACE(count);
        LinkedPhotoList photos;
        LinkedCategoryMap categories;
        for (int i = 0; i < count; ++i) {
            RawPhoto photo;
            photo.id = QStringLiteral("f%1").arg(i);
            photo.name = QStringLiteral("first");
            photos.insert(photo);
            categories.insert(photo.id, QStringLiteral("raw_photos"));
        }
        RawPhoto again;
        again.id = QStringLiteral("f1");
        again.name = QStringLiteral("again");
        photos.insert(again);
        categories.insert(again.id, QStringLiteral("signature_insta"));
        ASSERT_EQ(photos.photos().size(), std::size_t(count));
        EXPECT_EQ(photos.photos()[1].name, "again");
        EXPECT_EQ(categories.size(), count);
        EXPECT_EQ(categories.value("f1"), "signature_insta");
        EXPECT_EQ(categories.value("f0"), "raw_photos");
        EXPECT_EQ(categories.value("gone", "fallback"), "fallback");
        EXPECT_FALSE(categories.contains("gone"));
        EXPECT_EQ(photos.find("gone"), nullptr);
        // Built from a finished vector instead of by insert(), so lookups must work on this path
        // too.
        const LinkedPhotoList made(photos.photos());
        for (int i = 0; i < count; ++i) {
            const QString id = QStringLiteral("f%1").arg(i);
            ASSERT_TRUE(photos.find(id));
            EXPECT_EQ(photos.find(id)->id, id);
            ASSERT_TRUE(made.find(id));
            EXPECT_EQ(made.find(id)->name, i == 1 ? "again" : "first");
        }
    }
}

}  // namespace
