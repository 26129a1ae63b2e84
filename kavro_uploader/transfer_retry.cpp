/*
 * Supplies the retry delay, the real wait and the failure wording that transfers use between
 * attempts.
 */
#include "kavro_uploader/transfer_retry.h"

#include "kavro_common/coro.h"
#include "kavro_common/errors.h"

namespace kavro {

// Needs failedAttempts of at least 1, as the shift count is one less: 2 shifts by 1 and gives 2 s.
std::chrono::milliseconds transferRetryDelay(int failedAttempts) {
    return std::chrono::seconds(1) * (1 << (failedAttempts - 1));
}

QCoro::Task<void> waitRealTime(std::chrono::milliseconds delay) { co_await sleepFor(delay); }

// `error` must hold an exception. Rethrowing it lets the handlers sort it by type.
std::string transferFailureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const KavroError& e) {
        return errorSentence(e);
    } catch (...) {
        return "The connection to the storage service failed.";
    }
}

}  // namespace kavro
