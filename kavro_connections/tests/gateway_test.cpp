// The connections gateway: the requests it sends over the call it is given.
#include <gtest/gtest.h>

#include "kavro_common/errors.h"
#include "kavro_connections/connections_gateway.h"
#include "kavro_connections/sharing_records.h"
#include "testsupport/run_task.h"

using namespace kavro;
using kavro::test::runTask;

namespace {

// One recorded call, compared below with the expected function name and request at the same
// position.
struct Sent {
    QString function;
    Json request;
};

// A gateway over a recording call that answers every call with `reply`.
ConnectionsGateway recordingGateway(std::vector<Sent>* sent, Json reply = Json::object()) {
    // The vector behind sent is borrowed and must outlive the gateway, while reply is copied into
    // the lambda.
    return ConnectionsGateway{[sent, reply](const QString& function, const Json& request) -> QCoro::Task<Json> {
        sent->push_back({function, request});
        // The value is passed as a parameter because the inner lambda is a temporary; a capture
        // would be gone once the statement ends.
        return [](Json value) -> QCoro::Task<Json> { co_return value; }(reply);
    }};
}

TEST(ConnectionsGatewayRequests, OperationsSendTheirFields) {
    std::vector<Sent> sent;
    const auto gateway = recordingGateway(&sent, {{"connections", Json::array()}});
    SharingConnection c;
    c.id = "uid:u2";
    EXPECT_EQ(runTask(gateway.load()), Json({{"connections", Json::array()}}));
    runTask(gateway.preview(c));
    // Leaves requireSaved at its default, which must still be sent as false; the next call sets
    // it.
    runTask(gateway.setBlocked(c, true));
    runTask(gateway.setBlocked(c, false, true));
    runTask(gateway.copy("p1"));
    // The capital letters must arrive unchanged, as the gateway does not normalise the address.
    runTask(gateway.add("Ann", "Ann@X.test"));
    // A function without a method of its own can be sent through call directly.
    auto direct = gateway.call("reportAbuse", {{"targetUid", "u2"}});
    runTask(std::move(direct));

    const std::vector<std::pair<QString, Json>> expected{
        {"getUserConnections", Json::object()},
        {"getBlockPreservationPreview", {{"connectionId", "uid:u2"}}},
        {"setUserBlock", {{"connectionId", "uid:u2"}, {"blocked", true}, {"requireSaved", false}}},
        {"setUserBlock", {{"connectionId", "uid:u2"}, {"blocked", false}, {"requireSaved", true}}},
        {"copySharedProjectToPersonalSpace", {{"projectId", "p1"}}},
        {"createCreatorClient", {{"displayName", "Ann"}, {"email", "Ann@X.test"}}},
        {"reportAbuse", {{"targetUid", "u2"}}},
    };
    // Stops the test on a mismatch, since the loop indexes expected by the size of sent.
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].function, expected[i].first);
        EXPECT_EQ(sent[i].request, expected[i].second) << sent[i].function.toStdString();
    }
}

TEST(ConnectionsGatewayRequests, AGatewayWithoutCallFails) {
    // A default gateway holds an empty function, which has to surface as a StateError and not as
    // std::bad_function_call.
    EXPECT_THROW(runTask(ConnectionsGateway{}.load()), StateError);
}

}  // namespace
