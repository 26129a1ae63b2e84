// The workspace, collection, recipient, settings and Trash operations of
// CreatorBackend against the stand-in backend.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <set>

#include "image_limits/png_encoder.h"
#include "kavro_media/bounded_image.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/tests/workspace_fixture.h"

using namespace kavro;
using kavro::test::runTask;
using kavro::test::WorkspaceOperations;
using kavro::test::failure;
using kavro::test::kDayMs;

namespace {


// A reader whose links either fail or answer with a fixed tree.
class FakeReader : public LinkedFolderReader {
public:
    // Maps a link to the tree it opens; a link absent from here is one that fails.
    std::map<QString, PhotoCollection> folders;
    // Filled before the lookup, so failed links are counted as well.
    QStringList opened;
    std::optional<QString> scope;
    void setCacheScope(std::optional<QString> uid) override { scope = std::move(uid); }
    QCoro::Task<PhotoCollection> openSharedFolder(QString url) override {
        opened << url;
        auto it = folders.find(url);
        // Thrown inside a coroutine, so the exception is kept in the task and reaches whoever
        // awaits it.
        if (it == folders.end()) throw MegaException("The folder link could not be opened.");
        // A copy: co_return moves from an lvalue it is given.
        PhotoCollection tree = it->second;
        // Two loads in LinkedCollections open the same link and expect the same files, so the
        // stored tree must outlast the first of them.
        co_return tree;
    }
};

TEST_F(WorkspaceOperations, CollectionsRecipientsAndSharing) {
    auto pro = account("pro", "videographer");
    auto recipient = account("riley", "client", 0);

    runTask(pro->createClient(QStringLiteral("Riley"), QStringLiteral("riley@example.test")));
    // No account is made for Sam, so this contact stays unlinked; sharing with it further down
    // yields an invitation code instead of a notice.
    runTask(pro->createClient(QStringLiteral("Sam"), QStringLiteral("sam@example.test")));
    auto w = runTask(pro->loadWorkspace());
    EXPECT_EQ(w.profileType, "photographer");
    ASSERT_EQ(w.clients.size(), 2u);
    EXPECT_EQ(w.clients[0].linkedUid, "riley");  // registered with that e-mail
    EXPECT_EQ(w.sharingLimit, 3);

    // Ids are looked up by e-mail, so the sharing steps do not depend on the order in which
    // contacts are listed.
    const QString riley = clientIdFor(w, "riley@example.test");
    const QString sam = clientIdFor(w, "sam@example.test");
    const QString id = runTask(pro->createProject(riley, QStringLiteral("Wedding"), QStringLiteral("Lisbon"),
                                                  std::nullopt, {"Ann", "Bo"}, QStringLiteral("Mia")));
    const Json created = sent("createCreatorProject").back();
    // All six fields are sent even when one is unset: the missing shoot date travels as an
    // explicit null instead of being left out.
    EXPECT_EQ(created.size(), 6u);
    EXPECT_TRUE(created["shootDate"].is_null());

    runTask(pro->updateProjectDetails(id, QStringLiteral("Wedding Day"), QStringLiteral("Porto"),
                                      QStringLiteral("2026-05-18"), {}, QString()));
    runTask(pro->updateProjectRawSharing(id, true, false));

    const auto linked = runTask(pro->assignProjectClient(id, riley));
    EXPECT_TRUE(linked.clientLinked);
    EXPECT_EQ(linked.sharingMessage(),
              "Collection shared. A push alert was sent and an email is queued for sending.");
    // Same call, other outcome: with no linked account the reply carries an 8-character code and a
    // link to pass on.
    const auto invited = runTask(pro->assignProjectClient(id, sam));
    EXPECT_FALSE(invited.clientLinked);
    EXPECT_EQ(invited.code.size(), 8);
    EXPECT_FALSE(invited.url.isEmpty());

    // Every request carries a fresh 12-character base64url share id.
    std::set<std::string> ids;
    for (const auto& request : sent("assignCreatorProjectClient")) {
        const auto shareId = request["shareRequestId"].get<std::string>();
        EXPECT_EQ(shareId.size(), 12u);
        // Finding no character outside this alphabet means that the whole id is base64url and fits
        // in a URL unescaped.
        EXPECT_EQ(shareId.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        ids.insert(shareId);
    }
    // Two assignments were sent, so two entries in the set mean that neither request reused the
    // other's id.
    EXPECT_EQ(ids.size(), 2u);

    // Loaded again to read what the service stored, since the calls above hand back no updated
    // collection.
    w = runTask(pro->loadWorkspace());
    ASSERT_EQ(w.projects.size(), 1u);
    const auto& project = w.projects[0];
    EXPECT_EQ(project.name, "Wedding Day");
    EXPECT_EQ(project.location, "Porto");
    EXPECT_EQ(project.shootDate, "2026-05-18");
    EXPECT_EQ(project.clientName, "Riley");
    // Riley and Sam both count, though Sam has not registered; the client name remains that of the
    // client chosen at creation.
    EXPECT_EQ(project.sharedRecipientCount, 2);
    EXPECT_TRUE(project.rawSharingEnabled);
    EXPECT_EQ(project.photographerName(), "pro");

    // The recipient sees it as shared; nobody else may change it.
    const auto seen = runTask(recipient->loadWorkspace());
    EXPECT_EQ(seen.profileType, "client");
    ASSERT_EQ(seen.sharedProjects.size(), 1u);
    EXPECT_EQ(seen.sharedProjects[0].id, id);
    // Being a recipient gives no right to change sharing: the answer is the same as for a
    // collection that does not exist. Creating one is refused by account type instead.
    EXPECT_EQ(failure([&] { runTask(recipient->updateProjectRawSharing(id, false, false)); }), "Collection not found.");
    EXPECT_EQ(failure([&] { runTask(recipient->createProject({}, "Mine", {}, {}, {}, {})); }),
              "Only professional accounts can do this.");
}

TEST_F(WorkspaceOperations, SharingLimitAndBlockedRecipients) {
    auto pro = account("pro", "photographer", 250'000'000);  // free plan: one recipient per collection
    runTask(pro->createClient(QStringLiteral("A"), QStringLiteral("a@example.test")));
    runTask(pro->createClient(QStringLiteral("B"), QStringLiteral("b@example.test")));
    auto w = runTask(pro->loadWorkspace());
    EXPECT_EQ(w.sharingLimit, 1);
    EXPECT_TRUE(w.isFree());
    const QString a = clientIdFor(w, "a@example.test");
    const QString b = clientIdFor(w, "b@example.test");
    const QString id = runTask(pro->createProject(a, QStringLiteral("Shoot"), {}, {}, {}, {}));
    runTask(pro->assignProjectClient(id, a));
    runTask(pro->assignProjectClient(id, a));  // a reminder takes no new slot
    // The limit counts recipients, not requests: A was shared with twice and holds one slot, and B
    // would be the second.
    EXPECT_EQ(failure([&] { runTask(pro->assignProjectClient(id, b)); }),
              "Sharing is full. Remove a recipient or upgrade to add someone.");

    // The limit applies to each collection, and this new one has its slot free, so the refusal
    // below comes from the block and not from a full collection.
    const QString other = runTask(pro->createProject({}, QStringLiteral("Other"), {}, {}, {}, {}));
    standin.control("workspace/client", {{"clientId", b.toStdString()}, {"blockedByOther", true}});
    EXPECT_EQ(failure([&] { runTask(pro->assignProjectClient(other, b)); }),
              "This recipient cannot receive collections from you.");
    EXPECT_TRUE(runTask(pro->loadWorkspace()).clients[1].blocked);
}

// What the service made is made once until a shown load has listed it: asked
// again, each making operation answers with what was made (a collection's
// details brought up to date), also when its reply broke off after the
// service's 200; a load shown after it, or the deletion, lets it be made anew.
TEST_F(WorkspaceOperations, WhatWasMadeIsNotMadeAgainUntilShown) {
    auto pro = account("pro", "photographer");
    const QString shoot = runTask(pro->createProject({}, QStringLiteral("Shoot"), {}, {}, {}, {}));
    // The same name again returns the first id. The new location goes out as an update of the
    // existing collection, so the count of create requests stays at 1.
    EXPECT_EQ(runTask(pro->createProject({}, QStringLiteral("Shoot"), QStringLiteral("Porto"), {}, {}, {})), shoot);
    EXPECT_EQ(sent("createCreatorProject").size(), 1u);
    ASSERT_EQ(sent("updateCreatorProjectDetails").size(), 1u);
    EXPECT_EQ(sent("updateCreatorProjectDetails")[0]["location"], "Porto");
    runTask(pro->createClient(QStringLiteral("Riley"), QStringLiteral("riley@example.test")));
    // The address is compared without outer blanks and without regard to case, so this is the
    // contact already made. The name counts too, which is why "Riley (studio)" below is a new one.
    runTask(pro->createClient(QStringLiteral("Riley"), QStringLiteral(" Riley@Example.TEST ")));
    EXPECT_EQ(sent("createCreatorClient").size(), 1u);
    runTask(pro->createClient(QStringLiteral("Riley (studio)"), QStringLiteral("riley@example.test")));
    EXPECT_EQ(sent("createCreatorClient").size(), 2u) << "another contact of the same address";

    // Made, but the reply broke off after its status: no id, made all the same.
    auto recipient = account("riley", "client");
    standin.control("faults", {{"method", "POST"}, {"path", "/functions/createCreatorProject"}, {"dropAfter", 5}});
    // An empty id means made, but with the id unknown. The second call gives the same answer
    // without a request: of the two creations counted below, one is Shoot and one is Trip.
    EXPECT_EQ(runTask(recipient->createPrivateCollection(QStringLiteral("Trip"))), QString());
    EXPECT_EQ(runTask(recipient->createPrivateCollection(QStringLiteral("Trip"))), QString());
    EXPECT_EQ(sent("createCreatorProject").size(), 2u);

    // A load shown after the making lists it, or finds it gone: made anew.
    const std::uint64_t shown = recipient->unshown.loadBegins();
    recipient->unshown.shown(shown);
    const QString trip = runTask(recipient->createPrivateCollection(QStringLiteral("Trip")));
    EXPECT_EQ(sent("createCreatorProject").size(), 3u);
    // Deleting it forgets it; a load begun before it was made does not count.
    const std::uint64_t early = recipient->unshown.loadBegins();
    runTask(recipient->deletePersonalSpaceProject(trip));
    const QString anew = runTask(recipient->createPrivateCollection(QStringLiteral("Trip")));
    EXPECT_NE(anew, trip);
    recipient->unshown.shown(early);
    EXPECT_EQ(runTask(recipient->createPrivateCollection(QStringLiteral("Trip"))), anew);
    EXPECT_EQ(sent("createCreatorProject").size(), 4u);
}

TEST_F(WorkspaceOperations, PersonalSpace) {
    auto pro = account("pro", "photographer");
    // 1,000,000 bytes of storage: room for the 400-byte collection, but not for the 2,000,000-byte
    // file added later.
    auto recipient = account("riley", "client", 1'000'000);
    runTask(pro->createClient(QStringLiteral("Riley"), QStringLiteral("riley@example.test")));
    const QString riley = runTask(pro->loadWorkspace()).clients[0].id;
    const QString shared = runTask(pro->createProject(riley, QStringLiteral("Wedding"), {}, {}, {}, {}));
    addFile(shared, "a.jpg", "signature_full", 400);
    runTask(pro->assignProjectClient(shared, riley));

    EXPECT_EQ(runTask(recipient->saveSharedProjectToPersonalSpace(shared)), "Wedding");
    const QString mine = runTask(recipient->createPrivateCollection(QStringLiteral("Trip")));
    const auto w = runTask(recipient->loadWorkspace());
    ASSERT_EQ(w.personalProjects.size(), 2u);
    // A saved copy takes up the recipient's own storage, while the empty Trip adds nothing.
    EXPECT_EQ(w.storedBytes, 400);
    // The order of the two personal collections is not relied on; whichever is not Trip is the
    // copy.
    const auto* copy = w.findCollection(w.personalProjects[0].id == mine ? w.personalProjects[1].id
                                                                         : w.personalProjects[0].id);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->creatorName, "pro");  // the original's creator, not the recipient
    EXPECT_TRUE(w.findCollection(mine)->privateCollection);

    // Deleting returns the number of bytes it freed, here the copy's single file.
    EXPECT_EQ(runTask(recipient->deletePersonalSpaceProject(copy->id)), 400);
    // The shared original belongs to the professional, so it cannot be deleted through the
    // recipient's Personal Space.
    EXPECT_EQ(failure([&] { runTask(recipient->deletePersonalSpaceProject(shared)); }), "Collection not found.");
    // Not enough storage left for a second copy of a large collection.
    addFile(shared, "big.jpg", "signature_full", 2'000'000);
    EXPECT_EQ(failure([&] { runTask(recipient->saveSharedProjectToPersonalSpace(shared)); }),
              "There is not enough storage left to save this collection.");

    replyOnce("copySharedProjectToPersonalSpace", R"({"result": {}})");
    EXPECT_EQ(runTask(recipient->saveSharedProjectToPersonalSpace(shared)), "Saved project");
    replyOnce("createCreatorProject", R"({"result": {"ok": true}})");
    // A complete reply that lacks the id is an error, unlike the reply cut off in transit in the
    // test before, which gave an empty id. The name is a new one, so the call is not answered from
    // what was made earlier.
    EXPECT_THROW(runTask(recipient->createPrivateCollection(QStringLiteral("X"))), TypeError);
}

TEST_F(WorkspaceOperations, LinkedCollections) {
    auto pro = account("pro", "photographer");
    // Three entries: a link the reader cannot open, a value that is no object, and a good link
    // placed last, so it loads only if the earlier two do not stop the loop.
    standin.control("workspace/account",
                    {{"uid", "pro"},
                     {"linkedCollections",
                      {{{"id", "L1"}, {"collectionUrl", "https://mega.test/folder/bad"}},
                       "not an object",
                       {{"id", "L2"}, {"collectionUrl", "https://mega.test/folder/good"}, {"creatorName", "Jo"},
                        {"createdAt", 1000}}}}});
    auto reader = std::make_shared<FakeReader>();
    PhotoCollection tree;
    tree.name = "Shoot";
    tree.handle = QStringLiteral("H");
    tree.photos = {RawPhoto{"f1", "a.CR3", 10, {}, "H", {}, {}}, RawPhoto{"f2", "b.mov", 20, {}, "H", {}, {}}};
    reader->folders[QStringLiteral("https://mega.test/folder/good")] = tree;
    pro->linkedFolderReader = reader;

    const auto w = runTask(pro->loadWorkspace());
    // Both links were tried and the string entry was passed over without a warning; the single
    // warning belongs to the bad link.
    EXPECT_EQ(reader->opened.size(), 2);
    // The reader's cache is scoped to the signed-in account.
    EXPECT_EQ(reader->scope, QString("pro"));
    EXPECT_EQ(w.linkedWarnings,
              QStringList{"One linked collection could not be loaded. Check your connection and refresh."});
    ASSERT_EQ(w.sharedProjects.size(), 1u);
    const auto& linked = w.sharedProjects[0];
    // Joined from the link's id and the folder's handle, which keeps the id the same from one load
    // to the next; it is also the key of both maps.
    EXPECT_EQ(linked.id, "linked:L2:H");
    EXPECT_EQ(linked.sourceType, "mega");
    EXPECT_EQ(linked.creatorName, "Jo");
    EXPECT_EQ(linked.totalBytes, 30);
    // Checked first because operator[] on a Qt map that is not const would insert an empty list
    // for a missing key.
    ASSERT_TRUE(pro->linkedPhotos.contains(linked.id));
    EXPECT_EQ(pro->linkedPhotos[linked.id].photos().size(), 2u);
    EXPECT_EQ(pro->linkedCategories[linked.id].value("f2"), "raw_videos");

    // The backend's own reader refuses these hosts: every link warns and the
    // previous maps are replaced.
    pro->linkedFolderReader.reset();
    const auto again = runTask(pro->loadWorkspace());
    EXPECT_EQ(again.linkedWarnings.size(), 2);
    // A load that finishes replaces the maps even when no link opened, so files from the earlier
    // load do not linger.
    EXPECT_TRUE(pro->linkedPhotos.isEmpty());
    EXPECT_TRUE(pro->linkedCategories.isEmpty());

    // A failing workspace call leaves the maps alone.
    pro->linkedFolderReader = reader;
    // Fills the maps again, so that the failing call below has something it could wrongly clear.
    EXPECT_EQ(runTask(pro->loadWorkspace()).linkedWarnings.size(), 1);
    EXPECT_TRUE(pro->linkedPhotos.contains(QStringLiteral("linked:L2:H")));
    replyOnce("getDesktopWorkspace", R"({"error": {"message": "Service unavailable."}})");
    // An error from the service ends the load with an exception, before the maps are replaced.
    EXPECT_THROW(runTask(pro->loadWorkspace()), StateError);
    EXPECT_TRUE(pro->linkedPhotos.contains(QStringLiteral("linked:L2:H")));
}

// Signs the backend out while a folder is being read.
class RevokingReader : public LinkedFolderReader {
public:
    // A plain pointer back to the backend, which itself holds this reader by shared_ptr; an owning
    // pointer here would keep both alive for good. It must be set before the first folder is
    // opened.
    CreatorBackend* backend = nullptr;
    PhotoCollection tree;
    void setCacheScope(std::optional<QString>) override {}
    int opened = 0;
    QCoro::Task<PhotoCollection> openSharedFolder(QString) override {
        ++opened;
        // The account is signed out first and the tree is returned afterwards, so the load
        // receives a perfectly good folder that it may no longer use.
        backend->invalidateAccountContext();
        PhotoCollection copy = tree;
        co_return copy;
    }
};

TEST_F(WorkspaceOperations, SignOutDuringTheLoadLeavesTheLinkedMapsAlone) {
    auto pro = account("pro", "photographer");
    standin.control("workspace/account",
                    {{"uid", "pro"},
                     {"linkedCollections",
                      {{{"id", "L1"}, {"collectionUrl", "https://mega.test/a"}},
                       {{"id", "L2"}, {"collectionUrl", "https://mega.test/b"}}}}});
    auto reader = std::make_shared<RevokingReader>();
    reader->backend = pro.get();
    reader->tree.name = "Shoot";
    reader->tree.photos = {RawPhoto{"f1", "a.jpg", 1, {}, "H", {}, {}}};
    pro->linkedFolderReader = reader;
    // The load returns normally; being signed out halfway shows up as warnings instead of an
    // exception.
    const auto w = runTask(pro->loadWorkspace());
    EXPECT_EQ(w.linkedWarnings.size(), 2);  // one per link: "Signed out."
    EXPECT_EQ(reader->opened, 1);            // nothing more is read once signed out
    // The first link did deliver a tree, yet it is dropped, because the account it was read for is
    // gone by then.
    EXPECT_TRUE(w.sharedProjects.empty());
    EXPECT_TRUE(pro->linkedPhotos.isEmpty());
    EXPECT_TRUE(pro->linkedCategories.isEmpty());
}

TEST_F(WorkspaceOperations, StorageEntitlement) {
    auto pro = account("pro", "photographer");
    // One day ago: the plan below is still marked active, and its past expiry alone must stop the
    // use of storage.
    const long long past = QDateTime::currentMSecsSinceEpoch() - kDayMs;
    standin.control("workspace/account",
                    {{"uid", "pro"},
                     {"subscription",
                      {{"active", true}, {"storageLimitBytes", 15'000'000'000LL}, {"provider", "kavro_trial"},
                       {"expiresAt", past}}}});
    const auto w = runTask(pro->loadWorkspace());
    EXPECT_FALSE(w.canUseStorage());
    standin.control("workspace/account", {{"uid", "pro"},
                                          {"subscription",
                                           {{"active", true}, {"storageLimitBytes", 50'000'000'000LL},
                                            {"storageLabel", "50 GB"}}}});
    // The new plan is fetched by itself and laid over the workspace already loaded, so collections
    // need not be loaded again. The new plan has no expiry, and the old one must not survive, or
    // storage would stay blocked.
    const auto renewed = w.withSubscription(runTask(pro->loadStorageSubscription()));
    EXPECT_TRUE(renewed.canUseStorage());
    EXPECT_EQ(renewed.storageLabel, "50 GB");
    EXPECT_EQ(renewed.totalStorageBytes(), 50'000'000'000LL);
}

TEST_F(WorkspaceOperations, Trash) {
    auto pro = account("pro", "photographer");
    auto other = account("other", "photographer");
    const QString id = runTask(pro->createProject({}, QStringLiteral("Shoot"), {}, {}, {}, {}));
    // The returned id ties the preview below to its original, and is what gets trashed.
    const auto raw = addFile(id, "IMG_1.CR3", "raw_photos", 1000);
    addFile(id, "IMG_1-preview.jpg", "preview", 50, raw);
    // Matches IMG_1.CR3 by name without the extension and without regard to case, which makes it
    // that file's edit. IMG_2.jpg has another name and must stay behind.
    addFile(id, "img_1.jpg", "signature_insta", 200);
    addFile(id, "IMG_2.jpg", "signature_full", 300);

    const auto moved = runTask(pro->trashCreatorFile(QString::fromStdString(raw), true, id));
    EXPECT_EQ(moved.rootName, "File");
    // 1000 + 50 + 200; the 300 bytes of IMG_2.jpg are not part of it.
    EXPECT_EQ(moved.totalBytes, 1250);  // the original, its preview and its edit
    EXPECT_GT(moved.expiresAt, QDateTime::currentDateTimeUtc().addDays(29));
    // Compared as a whole object, so this also shows that no notificationGroupId is sent when none
    // is given.
    EXPECT_EQ(sent("trashCreatorFile").back(),
              (Json{{"projectId", id.toStdString()}, {"fileId", raw}, {"includeSignatureEdits", true}}));

    const auto second = addFile(id, "IMG_3.jpg", "raw_photos", 70);
    runTask(pro->trashCreatorFile(QString::fromStdString(second), false, id, QStringLiteral("group-1")));
    EXPECT_EQ(sent("trashCreatorFile").back()["notificationGroupId"], "group-1");

    auto items = runTask(pro->listCreatorTrash(id));
    ASSERT_EQ(items.size(), 2u);
    // The file trashed last is listed first, and the listing carries the real name that the trash
    // reply left out.
    EXPECT_EQ(items[0].rootName, "IMG_3.jpg");
    EXPECT_EQ(failure([&] { runTask(other->listCreatorTrash(id)); }), "Collection not found.");
    // Another creator cannot learn whether the item exists: the message is the one an expired item
    // gets further down.
    EXPECT_EQ(failure([&] { runTask(other->restoreCreatorTrashItem(moved.id)); }), "This item is no longer in Trash.");

    runTask(pro->restoreCreatorTrashItem(moved.id));
    auto w = runTask(pro->loadWorkspace());
    // IMG_1 is back while IMG_3 is still in Trash, so one raw photo is counted. Both edits count,
    // since img_1.jpg was restored together with its original.
    EXPECT_EQ(w.projects[0].rawPhotoCount, 1);
    EXPECT_EQ(w.projects[0].signatureEditCount, 2);
    // 1000 + 50 + 200 + 300 + 70, the last being IMG_3.jpg in Trash.
    EXPECT_EQ(w.storedBytes, 1620);  // Trash still counts

    // An expired item is gone: not listed, not restorable.
    const auto again = runTask(pro->trashCreatorFile(QString::fromStdString(raw), false, id));
    standin.control("workspace/trash/expire", {{"trashId", again.id.toStdString()}});
    EXPECT_EQ(failure([&] { runTask(pro->restoreCreatorTrashItem(again.id)); }), "This item is no longer in Trash.");
    items = runTask(pro->listCreatorTrash(id));
    // IMG_3.jpg is the one left; its 70 bytes are what the permanent deletion reports.
    ASSERT_EQ(items.size(), 1u);

    EXPECT_EQ(runTask(pro->permanentlyDeleteCreatorTrashItem(items[0].id)), 70);
    runTask(pro->trashCreatorFile(QString::fromStdString(addFile(id, "x.jpg", "raw_photos", 5)), false, id));
    // Emptying returns the bytes of what was still in Trash: the 70-byte item is already gone, so
    // 5 remain.
    EXPECT_EQ(runTask(pro->emptyCreatorTrash(id)), 5);
    EXPECT_TRUE(runTask(pro->listCreatorTrash(id)).empty());

    // These operations send a single field, the item's id; the refused attempts above are checked
    // as well.
    for (const char* function : {"restoreCreatorTrashItem", "permanentlyDeleteCreatorTrashItem"})
        for (const auto& request : sent(function)) EXPECT_EQ(request.size(), 1u) << function;

    replyOnce("listCreatorTrash", R"({"result": {"items": [{"id": "t", "expiresAt": 5.9}, 3]}})");
    items = runTask(pro->listCreatorTrash(id));
    ASSERT_EQ(items.size(), 1u);
    // The expiry 5.9 is cut to 5 milliseconds, and the entry 3 is skipped because it is no object.
    EXPECT_EQ(items[0].expiresAt.toMSecsSinceEpoch(), 5);
    replyOnce("listCreatorTrash", R"({"result": {}})");
    // A reply without a list of items means an empty Trash, not an error.
    EXPECT_TRUE(runTask(pro->listCreatorTrash(id)).empty());
}

TEST_F(WorkspaceOperations, CreatorSettings) {
    auto pro = account("pro", "photographer");
    // Credits come second in the call, before hashtags and mentions. Each text is trimmed before
    // it is sent.
    const auto instagram = runTask(pro->saveInstagramSettings(QStringLiteral("  Hello  "), QStringLiteral(" Me "),
                                                              QStringLiteral(" #a "), QStringLiteral(" @b "), true));
    EXPECT_EQ(sent("saveCreatorInstagramSettings").back(),
              (Json{{"caption", "Hello"}, {"hashtags", "#a"}, {"mentions", "@b"}, {"credits", "Me"},
                    {"watermarkEnabled", true}}));
    EXPECT_EQ(instagram.caption, "Hello");
    EXPECT_TRUE(instagram.watermarkEnabled);

    // The reply, not the request, becomes the settings: the backend clamps.
    auto watermark = runTask(pro->saveWatermarkSettings(WatermarkContentKind::text, std::nullopt, true, true, false,
                                                        QStringLiteral(" (c) Me "), 5.0, 0.5, 0.5, 0.01));
    Json request = sent("saveCreatorWatermarkSettings").back();
    // With no file chosen the logo field is left out of the request altogether, not sent empty.
    EXPECT_FALSE(request.contains("logoBase64"));
    // The value 5.0 goes out as given; the limits show in the reply, where opacity becomes 1.0 and
    // scale 0.01 becomes 0.08.
    EXPECT_EQ(request["opacity"], 5.0);
    EXPECT_EQ(request["text"], "(c) Me");
    EXPECT_EQ(watermark.kind, WatermarkContentKind::text);
    EXPECT_DOUBLE_EQ(watermark.opacity, 1.0);
    EXPECT_DOUBLE_EQ(watermark.scale, 0.08);
    EXPECT_FALSE(watermark.hasLogo());

    QTemporaryDir dir;
    Image logo;
    logo.frames.push_back(Frame::make(2000, 3000, 3));
    // A flat picture is enough, as the checks below look at its size and not at its pixels.
    std::fill(logo.frame().pixels.data(), logo.frame().pixels.data() + logo.frame().pixels.size(), 90);
    const auto png = encodePng(logo);
    QFile file(dir.filePath("logo.png"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(png.data()), static_cast<qint64>(png.size()));
    // Closed before the save, so that buffered bytes are on disk when the backend reads the file
    // by name.
    file.close();
    watermark = runTask(pro->saveWatermarkSettings(WatermarkContentKind::logo, file.fileName(), true, false, true,
                                                   QString(), 0.72, 0.82, 0.86, 0.22));
    request = sent("saveCreatorWatermarkSettings").back();
    EXPECT_EQ(request["logoContentType"], "image/png");
    // Decodes what was sent instead of trusting the content type, to show that the upload is a
    // real picture of the reduced size.
    const QByteArray sentPng = QByteArray::fromBase64(QByteArray::fromStdString(request["logoBase64"].get<std::string>()));
    const auto decoded = decodeBoundedImage(
        std::span(reinterpret_cast<const std::uint8_t*>(sentPng.constData()), static_cast<std::size_t>(sentPng.size())));
    ASSERT_TRUE(decoded);
    // The longer side is brought down to 1400 and the shorter follows: 2000 * 1400 / 3000 = 933.3,
    // cut to 933.
    EXPECT_EQ(decoded->width(), 933);
    EXPECT_EQ(decoded->height(), 1400);
    EXPECT_TRUE(watermark.hasLogo());

    // A file that cannot be read and a file that is no picture fail differently: this one with a
    // file error, the next with a message for the user.
    EXPECT_THROW(runTask(pro->saveWatermarkSettings(WatermarkContentKind::logo, dir.filePath("missing.png"), true,
                                                    false, true, QString(), 0.72, 0.82, 0.86, 0.22)),
                 FileSystemError);
    QFile bad(dir.filePath("bad.png"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a picture");
    bad.close();
    EXPECT_EQ(failure([&] {
                  runTask(pro->saveWatermarkSettings(WatermarkContentKind::logo, bad.fileName(), true, false, true,
                                                     QString(), 0.72, 0.82, 0.86, 0.22));
              }),
              "Choose a valid PNG, WebP, or JPEG logo.");
    EXPECT_EQ(sent("saveCreatorWatermarkSettings").size(), 2u);  // nothing sent for a bad logo
}

TEST(ShareRequestId, FormAndUniqueness) {
    std::set<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString id = CreatorBackend::shareRequestId();
        ASSERT_EQ(id.size(), 12);
        // The two signs besides letters and digits are those of base64url.
        for (QChar c : id) EXPECT_TRUE(c.isLetterOrNumber() || c == '-' || c == '_') << id.toStdString();
        seen.insert(id);
    }
    // The set merges repeats, so a size below 200 would mean that an id came up twice. Twelve
    // characters of 6 bits each leave room for 72 bits, far more than 200 ids could exhaust.
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
