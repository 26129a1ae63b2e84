// What the stand-in hands a collection's recipient while the collection's
// RAW sharing is off: no RAW photos or videos (nor their previews and
// conversions) in the listing, the workspace's sizes and counts, a Personal
// Space copy or the bytes a copy needs, and no address for them; the owner
// keeps every file, and turning RAW sharing on gives the recipient the lot.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "kavro_common/config.h"
#include "standin/tests/standin_http.h"
#include "testsupport/standin_process.h"

namespace {

using Json = nlohmann::json;

using Reply = kavro::test::StandinReply;

const std::string kOwner = "owner";
const std::string kReader = "reader";
const std::string kProject = "wedding";

class StandinRawSharingTest : public ::testing::Test {
protected:
    // Each test starts from the same state: two accounts, one collection shared between them with
    // RAW sharing off, and an ID token for each. The tokens come last and stay valid for the calls
    // that follow, even when a test changes the sharing.
    StandinRawSharingTest() {
        standin.control("workspace/account", {{"uid", kOwner}, {"profileType", "photographer"}, {"displayName", "Ana"}});
        standin.control("workspace/account",
                        {{"uid", kReader},
                         {"profileType", "client"},
                         {"subscription", {{"active", true}, {"storageLimitBytes", 1'000'000'000}}}});
        // Describes one file. `text` is its content, so its length is the size that the totals
        // below add up; `parent` names the original a preview or conversion belongs to and is
        // empty for originals.
        const auto file = [](const char* id, const char* name, const char* category, const char* text,
                             const char* parent = "") {
            Json f = {{"id", id}, {"name", name}, {"text", text}, {"parentFileId", parent}};
            // An empty category is left out of the object, so that "untyped" really arrives
            // without one.
            if (*category) f["category"] = category;
            return f;
        };
        // Four originals and four derived files. Only "edit" and its preview are open to the
        // reader at first; the others are RAW files or belong to one.
        const Json files = {
            file("photo", "IMG_1.CR3", "raw_photos", "raw photo"),
            file("photo-preview", "IMG_1-preview.jpg", "preview", "pp", "photo"),
            file("photo-conversion", "IMG_1-full.jpg", "conversion_preview", "pc", "photo"),
            file("clip", "clip.mov", "raw_videos", "raw video"),
            file("clip-preview", "clip-preview.jpg", "preview", "vp", "clip"),
            file("untyped", "IMG_2.NEF", "", "untyped"),  // read as a RAW photo
            file("edit", "edit.jpg", "signature_full", "signature"),
            file("edit-preview", "edit-preview.jpg", "preview", "ep", "edit"),
        };
        standin.control("downloads/project", {{"projectId", kProject},
                                              {"name", "Wedding"},
                                              {"uids", {kOwner, kReader}},
                                              {"rawSharingEnabled", false},
                                              {"files", files}});
        ownerToken = idToken(kOwner);
        readerToken = idToken(kReader);
    }

    // Mints a custom token and exchanges it for an ID token. If the answer holds no idToken the
    // result is empty, and later calls would go out with an empty bearer.
    std::string idToken(const std::string& uid) {
        const auto token = standin.control("identity/custom-token",
                                           {{"uid", uid}, {"claims", {{"desktopUploader", true}}}})["customToken"];
        const Reply r = post("/identitytoolkit/v1/accounts:signInWithCustomToken?key=" +
                                 kavro::KavroConfig::compiledIn().webApiKey.toStdString(),
                             {{"token", token}, {"returnSecureToken", true}});
        return r.body.value("idToken", "");
    }

    Reply post(const std::string& path, const Json& body, const std::string& bearer = {}) {
        return kavro::test::postToStandin(standin.httpBase(), QString::fromStdString(path),
                                          QByteArray::fromStdString(body.dump()), "application/json",
                                          QByteArray::fromStdString(bearer));
    }

    // Callable functions take their arguments under "data" and answer under "result", or under
    // "error" when refused.
    Reply call(const std::string& token, const std::string& function, const Json& data) {
        return post("/functions/" + function, {{"data", data}}, token);
    }

    // The ID token of `uid` signed in on a desktop through the QR road.
    std::string desktopToken(const std::string& uid) {
        // Starting needs no token: it returns a session id and a verifier. The control call then
        // plays the person approving, and polling with both values yields a custom token. Approval
        // has to come before the poll, which is made only once.
        const Json session = call("", "startDesktopSignIn", {{"deviceName", "test"}}).body["result"];
        standin.control("desktop/approve", {{"sessionId", session["sessionId"]}, {"uid", uid}});
        const Json approved = call("", "pollDesktopSignIn",
                                   {{"sessionId", session["sessionId"]}, {"verifier", session["verifier"]}})
                                  .body["result"];
        const Reply r = post("/identitytoolkit/v1/accounts:signInWithCustomToken?key=" +
                                 kavro::KavroConfig::compiledIn().webApiKey.toStdString(),
                             {{"token", approved["customToken"]}, {"returnSecureToken", true}});
        return r.body.value("idToken", "");
    }
    // Empty when the session reports no revision, so a test should rule that out before comparing
    // values.
    std::string sharingRevision(const std::string& token) {
        return call(token, "getDesktopSession", Json::object()).body["result"].value("sharingRevision", "");
    }

    // The ids in the manifest as the token's owner sees it. Being a set, it ignores order and
    // would not show an id listed twice.
    std::set<std::string> listed(const std::string& token, const std::string& projectId = kProject) {
        const Reply r = call(token, "getR2ProjectManifest", {{"projectId", projectId}});
        std::set<std::string> ids;
        for (const Json& f : r.body["result"]["files"]) ids.insert(f["id"].get<std::string>());
        return ids;
    }

    // Finds the collection in one of the workspace's lists: "projects" for the owner,
    // "sharedProjects" for a recipient. A null value means it is not there, so check is_object()
    // before relying on the fields.
    Json sharedEntry(const std::string& token, const char* list) {
        const Reply r = call(token, "getDesktopWorkspace", Json::object());
        for (const Json& p : r.body["result"][list])
            if (p["id"] == kProject) return p;
        return nullptr;
    }

    kavro::test::StandinProcess standin;
    std::string ownerToken;
    std::string readerToken;
};

TEST_F(StandinRawSharingTest, ARecipientGetsNoOriginalsWhileRawSharingIsOff) {
    // Only originals are listed, even for the owner: the four previews and conversions are missing
    // here although the owner may fetch them.
    const std::set<std::string> all = {"photo", "clip", "untyped", "edit"};
    EXPECT_EQ(listed(ownerToken), all);
    EXPECT_EQ(listed(readerToken), std::set<std::string>{"edit"});

    // The reader's manifest counts what it lists.
    const Json project = call(readerToken, "getR2ProjectManifest", {{"projectId", kProject}}).body["result"]["project"];
    // Compares the whole object, so an additional field would fail as well. The counts are the
    // reader's own: the collection holds two RAW photos, "photo" and "untyped", but the reader
    // sees 0.
    EXPECT_EQ(project, (Json{{"signatureEditCount", 1}, {"rawPhotoCount", 0}, {"rawVideoCount", 0}}));

    // Addresses: refused for every original and whatever belongs to one,
    // by id, even when asked for directly.
    struct Case {
        const char* fileId;
        bool readerMay;
    } cases[] = {{"photo", false},         {"photo-preview", false}, {"photo-conversion", false},
                 {"clip", false},          {"clip-preview", false},  {"untyped", false},
                 {"edit", true},           {"edit-preview", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileId);
        const Json request = {{"projectId", kProject}, {"fileId", c.fileId}};
        // The owner's success proves that the file exists, so the reader's 403 below is about
        // access and not about a missing file.
        EXPECT_EQ(call(ownerToken, "getR2FileUrl", request).status, 200);
        const Reply reader = call(readerToken, "getR2FileUrl", request);
        if (c.readerMay) {
            EXPECT_EQ(reader.status, 200);
            EXPECT_TRUE(reader.body["result"].contains("url"));
        } else {
            EXPECT_EQ(reader.status, 403);
            EXPECT_EQ(reader.body["error"]["status"], "PERMISSION_DENIED");
            EXPECT_EQ(reader.body["error"]["message"], "You do not have access to this file.");
        }
    }

    // The workspace's size and counts of the collection, as each sees it.
    const Json owned = sharedEntry(ownerToken, "projects");
    const Json shared = sharedEntry(readerToken, "sharedProjects");
    ASSERT_TRUE(owned.is_object() && shared.is_object());
    // Text lengths in the order of the files: "raw photo" 9, its preview and conversion 2 each,
    // "raw video" 9, its preview 2, "untyped" 7, "signature" 9 and its preview 2, 42 bytes in all.
    // Derived files count towards the size although the manifest does not list them.
    EXPECT_EQ(owned["totalBytes"], 9 + 2 + 2 + 9 + 2 + 7 + 9 + 2);
    // One, not two: the clip's preview adds to the size but not to the count.
    EXPECT_EQ(owned["rawVideoCount"], 1);
    // Only "signature" and "ep" remain, 11 of the 42 bytes.
    EXPECT_EQ(shared["totalBytes"], 9 + 2);
    EXPECT_EQ(shared["rawPhotoCount"], 0);
    EXPECT_EQ(shared["rawVideoCount"], 0);
    EXPECT_EQ(shared["signatureEditCount"], 1);
    EXPECT_EQ(shared["rawSharingEnabled"], false);
}

TEST_F(StandinRawSharingTest, APersonalSpaceCopyHoldsOnlyWhatTheRecipientMayHave) {
    const Reply copy = call(readerToken, "copySharedProjectToPersonalSpace", {{"projectId", kProject}});
    ASSERT_EQ(copy.status, 200) << copy.body.dump();
    const std::string copyId = copy.body["result"]["projectId"];
    // Reads the copy through the control interface, not through the reader's own view, so RAW
    // files that had been copied and merely hidden would show up here.
    const Json stored = standin.control(QString::fromStdString("workspace/project?projectId=" + copyId));
    // A multiset, so that a file copied twice would fail the comparison.
    std::multiset<std::string> names;
    for (const Json& f : stored["files"]) names.insert(f["name"].get<std::string>());
    EXPECT_EQ(names, (std::multiset<std::string>{"edit.jpg", "edit-preview.jpg"}));
    // The stored size has to agree with the two files: 9 bytes of "signature" and 2 of "ep".
    EXPECT_EQ(stored["totalBytes"], 9 + 2);
}

TEST_F(StandinRawSharingTest, TurningRawSharingOnGivesTheRecipientEveryFile) {
    // The owner makes the change; the reader's token from the constructor is used unchanged below,
    // so the new access takes effect without another sign-in.
    const Reply on = call(ownerToken, "updateCreatorProjectRawSharing",
                          {{"projectId", kProject}, {"enabled", true}, {"enforceLogoWatermark", false}});
    ASSERT_EQ(on.status, 200) << on.body.dump();
    EXPECT_EQ(listed(readerToken), (std::set<std::string>{"photo", "clip", "untyped", "edit"}));
    // A preview of a RAW video follows its original: this same request is refused while sharing is
    // off.
    EXPECT_EQ(call(readerToken, "getR2FileUrl", {{"projectId", kProject}, {"fileId", "clip-preview"}}).status, 200);
    EXPECT_EQ(sharedEntry(readerToken, "sharedProjects")["rawVideoCount"], 1);

    // And off again takes them away at once.
    call(ownerToken, "updateCreatorProjectRawSharing",
         {{"projectId", kProject}, {"enabled", false}, {"enforceLogoWatermark", false}});
    EXPECT_EQ(listed(readerToken), std::set<std::string>{"edit"});
}

TEST_F(StandinRawSharingTest, TheRecipientsSharingRevisionMovesWhenWhatTheyMayHaveChanges) {
    // The revision is read from a desktop session, so the reader signs in through the desktop flow
    // here instead of using readerToken.
    const std::string desktop = desktopToken(kReader);
    const std::string first = sharingRevision(desktop);
    // Without this, two empty answers would pass for an unchanged revision further down.
    ASSERT_FALSE(first.empty());
    const auto rawSharing = [&](bool enabled) {
        call(ownerToken, "updateCreatorProjectRawSharing",
             {{"projectId", kProject}, {"enabled", enabled}, {"enforceLogoWatermark", false}});
    };
    rawSharing(false);  // no change: off already
    // Repeating the current setting must not move the revision: it follows what the reader may
    // have, not the number of calls.
    EXPECT_EQ(sharingRevision(desktop), first);
    rawSharing(true);
    const std::string second = sharingRevision(desktop);
    EXPECT_NE(second, first);
    rawSharing(false);
    // Compared with `second` only: the test leaves open whether switching off brings back the
    // first value or gives a new one.
    EXPECT_NE(sharingRevision(desktop), second);
}

}  // namespace
