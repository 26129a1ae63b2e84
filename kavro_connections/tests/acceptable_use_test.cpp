// The acceptable-use consent: when the dialog is asked for, what is sent
// back, and a round trip through the stand-in's consent functions.
#include <gtest/gtest.h>

#include "kavro_common/errors.h"
#include "kavro_connections/acceptable_use.h"
#include "testsupport/run_task.h"

using namespace kavro;
using kavro::test::runTask;

namespace {

// One call as the consent code made it, stored in order, so that a test can tell the status query
// from the acknowledgement.
struct Asked {
    QString function;
    Json request;
};

// Takes its value as a parameter, so the coroutine frame owns it and no caller has to keep it
// alive.
QCoro::Task<Json> answer(Json value) { co_return value; }
QCoro::Task<bool> agree(bool value) { co_return value; }

ConnectionsCall recordingCall(std::vector<Asked>* sent, Json status) {
    // This lambda is not a coroutine itself: it records the call and picks the answer before it
    // returns. The vector behind sent is borrowed and must outlive the call function.
    return [sent, status](const QString& function, const Json& request) -> QCoro::Task<Json> {
        sent->push_back({function, request});
        return answer(function == QLatin1String("getAcceptableUseStatus") ? status : Json::object());
    };
}

// A context whose dialog answers `agreed` and counts how often it was shown.
AcceptableUseContext context(int* shown, bool agreed, bool mounted = true) {
    AcceptableUseContext c;
    c.mounted = [mounted] { return mounted; };
    c.askConsent = [shown, agreed] {
        // Counted when the dialog is asked for, whatever the answer will be.
        ++*shown;
        return agree(agreed);
    };
    return c;
}

// The text "true" and the number 1 look like consent but must still open the dialog, as must an
// absent field.
TEST(AcceptableUseTest, OnlyTheBooleanTrueCountsAsAccepted) {
    struct Case {
        const char* name;
        Json status;
        bool dialog;
    };
    const Case cases[] = {
        {"true", {{"accepted", true}, {"version", "v2"}}, false},
        {"text", {{"accepted", "true"}, {"version", "v2"}}, true},
        {"number", {{"accepted", 1}, {"version", "v2"}}, true},
        {"absent", {{"version", "v2"}}, true},
        {"false", {{"accepted", false}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Asked> sent;
        int shown = 0;
        EXPECT_TRUE(runTask(ensureAcceptableUse(context(&shown, true), recordingCall(&sent, c.status))));
        EXPECT_EQ(shown, c.dialog ? 1 : 0);
        // An accepted status needs the query alone; otherwise the acknowledgement follows as a
        // second call.
        ASSERT_EQ(sent.size(), c.dialog ? 2u : 1u);
        EXPECT_EQ(sent[0].function, QStringLiteral("getAcceptableUseStatus"));
        EXPECT_EQ(sent[0].request, Json::object());
        if (!c.dialog) continue;
        EXPECT_EQ(sent[1].function, QStringLiteral("acknowledgeAcceptableUse"));
        // The version goes back unchanged; null when the status had none.
        const Json version = c.status.contains("version") ? c.status["version"] : Json(nullptr);
        // The last case has no version in its status, so it is the one that expects null.
        EXPECT_EQ(sent[1].request, (Json{{"accepted", true}, {"version", version}}));
    }
}

TEST(AcceptableUseTest, DecliningOrAGoneScreenSendsNothing) {
    const Json status = {{"accepted", false}, {"version", "v2"}};
    std::vector<Asked> sent;
    int shown = 0;
    EXPECT_FALSE(runTask(ensureAcceptableUse(context(&shown, false), recordingCall(&sent, status))));
    EXPECT_EQ(shown, 1);
    // The one request is the status query; declining adds no acknowledgement.
    EXPECT_EQ(sent.size(), 1u);

    // Both records are reset, or the counts below would include the first run.
    sent.clear();
    shown = 0;
    // The dialog would agree here, so the false result can only come from the screen being gone.
    EXPECT_FALSE(runTask(ensureAcceptableUse(context(&shown, true, false), recordingCall(&sent, status))));
    EXPECT_EQ(shown, 0) << "no dialog once the screen is gone";
    EXPECT_EQ(sent.size(), 1u);
}

TEST(AcceptableUseTest, AFailedCallReachesTheCaller) {
    int shown = 0;
    // With no co_return or co_await in its body this lambda is a plain function, so it throws from
    // the call itself and not from the task.
    ConnectionsCall failing = [](const QString&, const Json&) -> QCoro::Task<Json> {
        throw StateError("The secure service could not complete this request.");
    };
    EXPECT_THROW(runTask(ensureAcceptableUse(context(&shown, true), failing)), StateError);
    // A failed status query must not be taken for a missing consent, which would open the dialog.
    EXPECT_EQ(shown, 0);
}

TEST(AcceptableUseTest, TermsAndPrivacyAddressesComeFromTheWebsite) {
    // The base address is given once with a closing slash and once without; both must yield
    // exactly one slash before the path.
    EXPECT_EQ(acceptableUseTermsUrl(QStringLiteral("https://example.test/")),
              QStringLiteral("https://example.test/acceptable-use"));
    EXPECT_EQ(privacyPolicyUrl(QStringLiteral("https://example.test")), QStringLiteral("https://example.test/privacy"));
}

}  // namespace
