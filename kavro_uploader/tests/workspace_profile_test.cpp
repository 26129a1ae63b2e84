// Saving the profile name and photo against the stand-in backend.
#include "kavro_uploader/tests/workspace_fixture.h"

#include "kavro_media/media_http.h"

using namespace kavro;
using kavro::test::runTask;
using kavro::test::WorkspaceOperations;

namespace {

// Three saves run in turn: a new name with a photo, a removal that starts from the account the
// first save returned, and a malformed reply that starts again from the original account.
TEST_F(WorkspaceOperations, ProfilePhoto) {
    auto pro = account("pro", "photographer");
    DesktopAccount me;
    me.uid = QStringLiteral("pro");
    me.email = QStringLiteral("pro@example.test");
    me.sharingRevision = QStringLiteral("r1");
    me.displayName = QStringLiteral("Old");
    me.editableDisplayName = QStringLiteral("Old");

    const QByteArray jpeg("\xff\xd8\xff\xe0 fake jpeg body", 20);
    auto updated = runTask(pro->saveProfilePhoto(me, jpeg, QStringLiteral("New Name")));
    // The whole JSON object is compared, so a request with an extra field fails here too.
    EXPECT_EQ(sent("saveCreatorProfilePhoto").back(),
              (Json{{"displayName", "New Name"}, {"imageBase64", jpeg.toBase64().toStdString()}}));
    EXPECT_EQ(updated.displayName, "New Name");
    EXPECT_EQ(updated.sharingRevision, "r1");
    EXPECT_TRUE(updated.hasCustomPhoto);
    EXPECT_EQ(updated.photoVersion, 1);
    EXPECT_FALSE(updated.photoUrl.isEmpty());
    // Photos come from an approved storage host, so image views may load them.
    EXPECT_NO_THROW(checkedMediaUri(updated.photoUrl, config));

    // The image is passed along with the remove flag on purpose: the flag must win, leaving
    // neither image nor name in the request.
    updated = runTask(pro->saveProfilePhoto(updated, jpeg, std::nullopt, true));
    EXPECT_EQ(sent("saveCreatorProfilePhoto").back(), (Json{{"remove", true}}));
    EXPECT_FALSE(updated.hasCustomPhoto);
    EXPECT_TRUE(updated.photoUrl.isEmpty());
    EXPECT_EQ(updated.displayName, "New Name");

    replyOnce("saveCreatorProfilePhoto", R"({"result": {"displayName": 5}})");
    // Starting from `me` rather than `updated` tells the fallback apart, since its name is "Old"
    // and not "New Name". The reply has no photo version, which must read as 0.
    updated = runTask(pro->saveProfilePhoto(me, std::nullopt, std::nullopt));
    EXPECT_EQ(updated.displayName, "Old");  // not a text: the account's own
    EXPECT_EQ(updated.photoVersion, 0);
}

}  // namespace
