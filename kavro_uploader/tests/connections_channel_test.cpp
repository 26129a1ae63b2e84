// The connections package over the backend's call channel: round trips
// through a signed-in backend to the stand-in's connection functions (pools
// in both directions, blocks, preservation previews, reports, a collection's
// recipients).
#include <gtest/gtest.h>

#include "kavro_connections/block_preview.h"
#include "kavro_connections/collection_sharing.h"
#include "kavro_connections/connections_gateway.h"
#include "kavro_connections/connections_text.h"
#include "kavro_connections/sharing_records.h"
#include "kavro_uploader/connections_channel.h"
#include "kavro_uploader/tests/workspace_fixture.h"

using namespace kavro;
using kavro::test::runTask;

namespace {

TEST(ConnectionsChannel, AGatewayOverNoBackendFails) {
    EXPECT_THROW(runTask(connectionsGateway(nullptr).load()), StateError);
}

class ConnectionsAgainstStandin : public kavro::test::WorkspaceOperations {
protected:
    // A professional with a registered recipient (who received `count`
    // collections of `bytes` each) and a contact who has not registered.
    void SetUp() override {
        pro = account("pro", "photographer");
        riley = account("riley", "client");
        runTask(pro->createClient("Riley", "riley@example.test"));
        runTask(pro->createClient("Sam", "sam@example.test"));
        // The client ids are looked up by address in a freshly loaded workspace, so this has to
        // follow both createClient calls.
        const auto w = runTask(pro->loadWorkspace());
        rileyClient = clientIdFor(w, "riley@example.test");
        samClient = clientIdFor(w, "sam@example.test");
    }

    QString sharedCollection(const QString& name, int bytes) {
        const QString id = runTask(pro->createProject(rileyClient, name, "", std::nullopt, {}, ""));
        // With `bytes` at 0 the collection stays empty. A file is added before the assignment, so
        // the recipient gets a collection that already holds it.
        if (bytes > 0) addFile(id, "a.jpg", "signature_full", bytes);
        runTask(pro->assignProjectClient(id, rileyClient));
        return id;
    }

    static SharingConnection only(const ConnectionsGateway& gateway) {
        const auto list = sharingConnectionsFrom(runTask(gateway.load()));
        EXPECT_EQ(list.size(), 1u);
        // EXPECT_EQ lets the helper run on after a mismatch, so an empty list has to be caught
        // here: front() on an empty vector is undefined.
        return list.empty() ? SharingConnection{} : list.front();
    }

    std::shared_ptr<CreatorBackend> pro, riley;
    QString rileyClient, samClient;
};

TEST_F(ConnectionsAgainstStandin, PoolsInBothDirectionsAndBlocks) {
    const auto proGateway = connectionsGateway(pro);
    const auto rileyGateway = connectionsGateway(riley);

    const auto pool = sharingConnectionsFrom(runTask(proGateway.load()));
    // Fatal on a mismatch, because both entries are indexed below.
    ASSERT_EQ(pool.size(), 2u);
    // A registered recipient is identified by account ("uid:"), and a contact without an account
    // by client record ("client:").
    EXPECT_EQ(pool[0].id, "uid:riley");
    EXPECT_EQ(pool[0].displayName, "Riley");
    EXPECT_EQ(pool[1].id, "client:" + samClient);

    SharingConnection professional = only(rileyGateway);
    EXPECT_EQ(professional.id, "uid:pro");
    EXPECT_FALSE(professional.blockedByOther);

    // The recipient blocks the professional; each side sees its own flag.
    runTask(rileyGateway.setBlocked(professional, true));
    // Loaded again so that the flags come from the service and not from the copy read before the
    // block.
    professional = only(rileyGateway);
    EXPECT_TRUE(professional.blockedByMe);
    // Riley is the first entry of the pool, as checked above, so front() is the blocked
    // connection.
    const auto blockedPro = sharingConnectionsFrom(runTask(proGateway.load())).front();
    EXPECT_TRUE(blockedPro.blockedByOther);
    EXPECT_FALSE(blockedPro.blockedByMe);
    EXPECT_EQ(blockedPro.blockerName(), "riley");  // the name the recipient blocked under

    // The workspace follows: a blocked contact is flagged and cannot be shared with.
    const auto w = runTask(pro->loadWorkspace());
    EXPECT_TRUE(w.clients[0].blocked);

    runTask(rileyGateway.setBlocked(professional, false));
    EXPECT_FALSE(only(rileyGateway).blockedByMe);
    EXPECT_FALSE(sharingConnectionsFrom(runTask(proGateway.load())).front().blockedByOther);
}

TEST_F(ConnectionsAgainstStandin, PreviewCopiesAndTheSaveRequirement) {
    // A and C hold 3000 and 2000 bytes, which make up the 5000 required below. B is empty, and its
    // id is dropped because no copy of it is expected.
    const QString a = sharedCollection("A", 3000);
    sharedCollection("B", 0);
    const QString c = sharedCollection("C", 2000);
    const auto gateway = connectionsGateway(riley);
    const SharingConnection professional = only(gateway);

    // Adds a fourth project with a linked source to what the preview reports. It turns hasLinked()
    // on but adds nothing to the required bytes.
    standin.control("connections/preview-extra",
                    {{"uid", "riley"},
                     {"connectionId", "uid:pro"},
                     {"projects", {{{"id", "kavro-haven"}, {"name", "Linked"}, {"sourceType", "mega"}}}}});
    auto preview = BlockPreview::fromJson(runTask(gateway.preview(professional)));
    ASSERT_EQ(preview.projects.size(), 4u);
    EXPECT_EQ(preview.required, 5000);
    EXPECT_EQ(preview.limit, 15'000'000'000);
    EXPECT_TRUE(preview.canSave);
    EXPECT_TRUE(preview.hasLinked());
    // Of the four projects just A and C need a copy: B has no bytes and the extra one is linked.
    EXPECT_EQ(preview.collectionsToSave().size(), 2u);

    // Blocking that requires saved copies is refused until they exist.
    const std::string refused = kavro::test::failure([&] { runTask(gateway.setBlocked(professional, true, true)); });
    EXPECT_EQ(refused, "Save the shared collections to Personal Space before blocking.");
    // Each copy is finished before the next one starts, which fixes the order of the requests
    // checked below: A, then C.
    for (const auto& project : preview.collectionsToSave()) runTask(gateway.copy(project.id));
    preview = BlockPreview::fromJson(runTask(gateway.preview(professional)));
    // The requirement counts what still lacks a copy, so it falls from 5000 to 0.
    EXPECT_EQ(preview.required, 0);
    EXPECT_EQ(sent("copySharedProjectToPersonalSpace").size(), 2u);
    EXPECT_EQ(sent("copySharedProjectToPersonalSpace")[0], Json({{"projectId", a.toStdString()}}));
    EXPECT_EQ(sent("copySharedProjectToPersonalSpace")[1], Json({{"projectId", c.toStdString()}}));
    // The same call that was refused above goes through now that the copies exist.
    runTask(gateway.setBlocked(professional, true, true));
    EXPECT_TRUE(only(gateway).blockedByMe);
    // Once blocked, nothing is shared any more.
    EXPECT_EQ(BlockPreview::fromJson(runTask(gateway.preview(professional))).projects.size(), 1u);
}

TEST_F(ConnectionsAgainstStandin, ReportsAddingAndRecipients) {
    const auto gateway = connectionsGateway(pro);
    Json report = {{"targetUid", "riley"}, {"reason", "harassment"}, {"description", "  Abusive messages "}};
    auto reporting = gateway.call("reportAbuse", report);
    runTask(std::move(reporting));
    const Json reports = standin.control("connections/reports");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["targetUid"], "riley");
    // The request names no reporter; the service takes it from the account behind the gateway.
    EXPECT_EQ(reports[0]["reporterUid"], "pro");
    // The description went out with spaces at both ends and is stored without them.
    EXPECT_EQ(reports[0]["description"], "Abusive messages");

    // The first report has finished by now, so its JSON can be changed and used again.
    report["targetUid"] = "stranger";
    auto stranger = gateway.call("reportAbuse", report);
    EXPECT_EQ(kavro::test::failure([&] { runTask(std::move(stranger)); }), "This account is not in your sharing pool.");

    runTask(gateway.add("Jo", "jo@example.test"));
    // Riley and Sam from SetUp, plus Jo.
    EXPECT_EQ(sharingConnectionsFrom(runTask(gateway.load())).size(), 3u);

    // sharedCollection assigns Riley first and Sam follows, which gives the recipient order
    // checked below.
    const QString project = sharedCollection("Wedding", 10);
    runTask(pro->assignProjectClient(project, samClient));
    Json request = {{"projectId", project.toStdString()}};
    auto reading = gateway.call("getCreatorProjectRecipients", request);
    auto info = CollectionSharingInfo::fromJson(runTask(std::move(reading)));
    EXPECT_EQ(info.recipientLimit, 3);
    ASSERT_EQ(info.count(), 2);
    EXPECT_FALSE(isInvited(info.recipients[0]));
    EXPECT_TRUE(isInvited(info.recipients[1]));
    EXPECT_EQ(recipientText(info.recipients[1], "clientId"), samClient);

    // Removal goes by the key that the listing gave for the recipient, not by a uid or client id.
    Json removal = {{"projectId", project.toStdString()}, {"recipientKey", info.recipients[0]["key"]}};
    auto removing = gateway.call("removeCreatorProjectRecipient", removal);
    runTask(std::move(removing));
    auto rereading = gateway.call("getCreatorProjectRecipients", request);
    info = CollectionSharingInfo::fromJson(runTask(std::move(rereading)));
    ASSERT_EQ(info.count(), 1);
    EXPECT_EQ(recipientText(info.recipients[0], "email"), "sam@example.test");
}

TEST_F(ConnectionsAgainstStandin, FailuresArriveAsTheBackendRaisesThem) {
    const auto gateway = connectionsGateway(pro);
    // The message brings its own "Bad state: " label, and the state error puts another in front.
    // Dropping one label leaves the text as sent, while dropping both would leave "pool offline".
    replyOnce("getUserConnections", R"({"error": {"message": "Bad state: pool offline", "status": "FAILED_PRECONDITION"}})");
    try {
        runTask(gateway.load());
        // Without this a load that succeeds would pass the test unnoticed.
        ADD_FAILURE() << "no failure";
    } catch (...) {
        // The backend's state error carries the message; the package's text
        // drops exactly one label.
        EXPECT_EQ(_error(std::current_exception()), "Bad state: pool offline");
    }

    // Comes last because the backend refuses further loads once its account context is invalid.
    pro->invalidateAccountContext();
    EXPECT_THROW(runTask(gateway.load()), DesktopSessionRevokedException);
}

}  // namespace
