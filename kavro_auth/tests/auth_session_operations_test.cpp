// One sign-in operation per identity client, undone when a sign-out began
// while it ran.
#include <gtest/gtest.h>

#include "kavro_auth/auth_session_operations.h"
#include "kavro_common/config.h"
#include "kavro_common/coro.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"

using namespace kavro;
using kavro::test::runTask;

namespace {

// The 50 ms pause suspends the operation, leaving the tests time to act while it is still in
// progress.
QCoro::Task<int> slowValue(int value) {
    co_await sleepFor(std::chrono::milliseconds(50));
    co_return value;
}

// Stores the outcome through pointers, so a test can start an operation without waiting for it.
// The pointed-to locals must outlive the task. Exceptions other than IdentityServiceError are not
// caught here.
QCoro::Task<void> collect(QCoro::Task<int> task, std::optional<int>* value, std::string* error) {
    try {
        *value = co_await std::move(task);
    } catch (const IdentityServiceError& e) {
        *error = e.code();
    }
}

// Reduces a call's outcome to one comparable text. The "state: " prefix tells a StateError's
// message apart from a service code, and "(none)" means that neither was thrown.
std::string codeOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const IdentityServiceError& e) {
        return e.code();
    } catch (const StateError& e) {
        return "state: " + e.message();
    }
    return "(none)";
}

}  // namespace

TEST(AuthSessionOperations, OneOperationAtATimePerClient) {
    IdentityClient identity({}, std::make_shared<MemoryTokenStore>());
    IdentityClient other({}, std::make_shared<MemoryTokenStore>());
    std::optional<int> first;
    std::string firstError;
    // The task starts at once and suspends in slowValue, so the operation is already under way
    // when the next line tries a second one.
    auto running = collect(AuthSessionOperations::_run<int>(&identity, [] { return slowValue(1); }), &first,
                           &firstError);
    EXPECT_EQ(codeOf([&] { runTask(AuthSessionOperations::_run<int>(&identity, [] { return slowValue(2); })); }),
              "operation-in-progress");
    EXPECT_EQ(runTask(AuthSessionOperations::_run<int>(&other, [] { return slowValue(3); })), 3)
        << "another client has its own state";
    ASSERT_TRUE(kavro::test::waitUntil([&] { return first.has_value() || !firstError.empty(); }));
    EXPECT_EQ(first, 1);
    // The state must be released at the end, or the client would refuse later operations.
    EXPECT_FALSE(AuthSessionOperations::stateOf(&identity)->inProgress);
}

TEST(AuthSessionOperations, ASignOutDuringTheOperationCancelsIt) {
    IdentityClient identity({}, std::make_shared<MemoryTokenStore>());
    std::optional<int> value;
    std::string error;
    auto running = collect(AuthSessionOperations::_run<int>(&identity, [] { return slowValue(1); }), &value, &error);
    // Called while slowValue(1) still sleeps. The value it later returns must be discarded and
    // "cancelled" reported instead.
    AuthSessionOperations::cancelForSignOut(&identity);
    ASSERT_TRUE(kavro::test::waitUntil([&] { return value.has_value() || !error.empty(); }));
    EXPECT_EQ(value, std::nullopt);
    EXPECT_EQ(error, "cancelled");
    EXPECT_FALSE(AuthSessionOperations::stateOf(&identity)->inProgress);
    // A cancellation applies to the operation it met; the next one on the same client runs
    // normally and returns 4.
    EXPECT_EQ(runTask(AuthSessionOperations::_run<int>(&identity, [] { return slowValue(4); })), 4);
}

TEST(AuthSessionOperations, ACustomTokenSignInOvertakenBySignOutIsUndone) {
    kavro::test::StandinProcess standin;
    IdentityClient identity({standin.httpBase() + QStringLiteral("/identitytoolkit/v1"),
                             standin.httpBase() + QStringLiteral("/securetoken/v1"),
                             KavroConfig::compiledIn().webApiKey, true},
                            std::make_shared<MemoryTokenStore>());
    const QString token = QString::fromStdString(
        standin.control("identity/custom-token", {{"uid", "pro-x"}})["customToken"].get<std::string>());
    // The 200 ms delay holds the sign-in reply back, so that cancelForSignOut below runs before
    // the sign-in completes.
    standin.control("faults", {{"path", "/identitytoolkit/v1/accounts:signInWithCustomToken"}, {"delayMs", 200}});
    std::function<QCoro::Task<IdentityUser>()> signIn = [&identity, token] {
        return identity.signInWithCustomToken(token);
    };
    bool cancelled = false;
    bool ended = false;
    // Takes its pointers as parameters rather than captures, which keeps them in the coroutine
    // frame across the await. ended is set on success and on a caught error, so the wait below
    // does not depend on the outcome.
    auto wrapper = [](QCoro::Task<IdentityUser> t, bool* cancelled, bool* ended) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (const IdentityServiceError& e) {
            *cancelled = e.code() == "cancelled";
        }
        *ended = true;
    };
    auto running = wrapper(AuthSessionOperations::signedOut<IdentityUser>(&identity, signIn), &cancelled, &ended);
    AuthSessionOperations::cancelForSignOut(&identity);
    // It ends only once the sign-in it overtook has been undone.
    ASSERT_TRUE(kavro::test::waitUntil([&] { return ended; }));
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(identity.currentUid()) << "the sign-in that completed was signed out again";

    // This sign-in goes straight to the client and leaves a current user, the condition under
    // which signedOut must refuse.
    runTask(identity.signInWithCustomToken(token));
    EXPECT_EQ(codeOf([&] { runTask(AuthSessionOperations::signedOut<IdentityUser>(&identity, signIn)); }),
              "state: Sign out before signing into another account.");
}
