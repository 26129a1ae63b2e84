#pragma once
// Failed replies of the secure service and the sentence a screen shows for
// each: an unhandled failure, or a bare status word, reads as the generic
// sentence; the service's own sentences stay as written.
#include <string>
#include <vector>

namespace kavro::test {

struct ServiceFailure {
    int httpStatus;
    std::string body;
    std::string shown;
};

inline const std::vector<ServiceFailure>& serviceFailures() {
    static const std::string generic = "The secure service could not complete this request.";
    static const std::vector<ServiceFailure> cases{
        {500, R"({"error":{"message":"INTERNAL","status":"INTERNAL"}})", generic},
        {500,
         R"json({"error":{"message":"TypeError: Cannot read properties of undefined (reading 'logoPath')","status":"INTERNAL"}})json",
         generic},
        {500, R"({"error":{"message":"Error: socket hang up","status":"UNKNOWN"}})", generic},
        {500, R"({"error":{"message":"Something broke.","status":"internal"}})", generic},
        {404, R"({"error":{"message":"NOT_FOUND","status":"NOT_FOUND"}})", generic},
        {400, R"({"error":{"message":" failed-precondition "}})", generic},
        {400, R"({"error":{"message":"   ","status":"INVALID_ARGUMENT"}})", generic},
        {400, R"({"error":{"message":"Settings are locked until the upload finishes.","status":"FAILED_PRECONDITION"}})",
         "Settings are locked until the upload finishes."},
        {403, R"({"error":{"message":"Only the collection's owner can change it.","status":"PERMISSION_DENIED"}})",
         "Only the collection's owner can change it."},
        {404, R"({"error":{"message":"Collection not found.","status":"NOT_FOUND"}})", "Collection not found."},
    };
    return cases;
}

}  // namespace kavro::test
