// The stand-in backend's upload functions: upload batches, single and
// multipart reservations with signed object-store addresses, completion,
// scan states and dismissal. State lives under Standin::mutex (every handler
// runs with it held).
//
// Tests steer it through the control interface:
//   POST /__control/uploads/config  {"partSize", "scanDelayMs"}
//   POST /__control/uploads/expire  {"fileId"} (absent: every open upload)
//   GET  /__control/uploads?fileId=  the upload's record
// and the scan clock and results of scan_clock.cpp,
// and through faults of kind "reply" on /functions/<name>, whose params are
// merged into the function's reply (null removes a member).
#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "standin/object_store.h"
#include "standin/scan_clock.h"
#include "standin/standin.h"
#include "standin/upload_previews.h"
#include "standin/workspace_state.h"

namespace {

using standin::FunctionCall;
using standin::FunctionError;
using standin::Json;
namespace objectstore = standin::objectstore;
namespace ws = standin::workspace;

constexpr std::int64_t kMaxFileBytes = 1992294400;  // 1,900 MiB
// Floor for part sizes set through the config route; the 8 MiB default already lies above it.
constexpr std::int64_t kMinPartSize = 5 * 1024 * 1024;
// Bounds the part count of one upload: createR2MultipartUpload raises the part size where the
// configured one would need more parts than this.
constexpr int kMaxParts = 10000;
constexpr int kMaxPartUrlsPerCall = 100;
constexpr auto kUploadLifetime = std::chrono::hours(24);

const char* const kCategories[] = {"raw_photos",     "raw_videos", "signature_insta",   "signature_fb",
                                   "signature_full", "preview",    "conversion_preview"};

using Clock = std::chrono::steady_clock;

// One reservation and what became of it. A record is filled by reserve(), enters State::uploads
// only once the create function has succeeded, and is never erased there, so an expired or
// dismissed upload can still be recognised by its id.
struct Upload {
    std::string fileId;
    std::string uid;
    std::string projectId;
    std::string fileName;
    std::string contentType;
    std::string category;
    std::string parentFileId;
    std::string batchId;
    // The size the client declared. Both completion functions hold the stored bytes to it, and the
    // part count is worked out from it.
    std::int64_t size = 0;
    bool multipart = false;
    std::string objectKey;
    std::string uploadId;  // multipart only
    // Fixed at reservation, so a later config call leaves uploads under way alone. It and
    // partCount stay 0 for a single upload; readers have to branch on multipart first.
    std::int64_t partSize = 0;
    int partCount = 0;
    // Set by the expire route alone, on uploads that are not completed.
    bool expired = false;
    bool completed = false;
    // Hides the upload from getUploadScanStatus; it does not itself take the file out of the
    // collection.
    bool dismissed = false;
    Clock::time_point createdAt;
    // Read from standin::scans::now(), unlike createdAt, which comes from Clock. Ages must be
    // measured against the scan clock too.
    Clock::time_point completedAt;
    // 1 for the first upload completed, 2 for the next; 0 means not completed. It gives the scan
    // list a stable order even where two completion times are equal.
    std::uint64_t completionOrder = 0;
};

// Ties a batch to the account and collection that opened it; reserve() and
// completeCreatorProjectUpload refuse the batch id under another pair. Keep uid and projectId as
// the first two members, because beginCreatorProjectUpload fills them by position.
struct Batch {
    std::string uid;
    std::string projectId;
    bool finished = false;
    bool successful = false;
};

// Everything the handlers here share. std::map keeps its elements in place when others are
// inserted, which lets activeUpload() hand out references and the scan list hold pointers.
struct State {
    std::map<std::string, Upload> uploads;
    std::map<std::string, Batch> batches;
    std::int64_t partSize = 8 * 1024 * 1024;
    // Time from completion to a scan result. scanState() reads it afresh on each call, so a change
    // also moves uploads that are already completed.
    int scanDelayMs = 1500;
    std::uint64_t completions = 0;
};

// Built on first use and kept for the life of the process. The language guards only the
// construction; access after that relies on the mutex the handlers hold.
State& state() {
    static State s;
    return s;
}

// Appends 12 random bytes as 24 lower-case hex digits, high half first: byte 0xA7 adds "a7". With
// prefix "f" the id is 25 characters long.
std::string randomId(const char* prefix) {
    unsigned char raw[12];
    RAND_bytes(raw, sizeof raw);
    static const char* digits = "0123456789abcdef";
    std::string out = prefix;
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Ends the handler by throwing, so code after a failed check may use the iterator or value it
// guards. The defaults suit a request that is well formed but does not fit the present state;
// malformed input passes INVALID_ARGUMENT.
[[noreturn]] void fail(const std::string& message, int httpStatus = 400,
                       const std::string& status = "FAILED_PRECONDITION") {
    throw FunctionError{httpStatus, message, "", status};
}

// The reference points into the call and is good only as long as the call is.
const std::string& requireUid(const FunctionCall& call) {
    if (!call.uid) fail("The function must be called while authenticated.", 401, "UNAUTHENTICATED");
    return *call.uid;
}

// Reads a string member. Absent and null count as the same: an error when required, otherwise an
// empty string, which callers take as "not given". A member of another type is refused even when
// optional.
std::string text(const Json& data, const char* key, bool required = true) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) {
        if (required) fail(std::string("Missing ") + key + ".", 400, "INVALID_ARGUMENT");
        return {};
    }
    if (!it->is_string() || (required && it->get<std::string>().empty()))
        fail(std::string("Invalid ") + key + ".", 400, "INVALID_ARGUMENT");
    return it->get<std::string>();
}

// Accepts a number written with a fraction and cuts it towards zero, so 12.9 gives 12. A number
// inside a string is refused.
std::int64_t integer(const Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_number()) fail(std::string("Missing ") + key + ".", 400, "INVALID_ARGUMENT");
    return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}

// Unknown uploads and uploads of another account answer alike, so that ids
// cannot be probed.
Upload& activeUpload(const FunctionCall& call) {
    const std::string& uid = requireUid(call);
    const std::string fileId = text(call.data, "fileId");
    auto it = state().uploads.find(fileId);
    if (it == state().uploads.end() || it->second.uid != uid) fail("Upload session not found.", 404, "NOT_FOUND");
    // Completion outranks expiry, so a client may repeat its completion or status call on a
    // finished upload and still get an answer.
    if (it->second.expired && !it->second.completed)
        fail("This upload has expired. Start the upload again.", 404, "NOT_FOUND");
    return it->second;
}

// Applies a test's "reply" fault: its params are merged into the reply.
Json withReplyFault(standin::Standin& standin, const FunctionCall& call, Json reply) {
    // Without a request there is no path to match a fault against, so the reply goes out as built.
    if (!call.request) return reply;
    if (auto fault = standin.takeFault(*call.request, "reply")) {
        for (auto& [key, value] : fault->params.items()) {
            // Only top-level members are touched. Params {"uploadUrl": null, "partSize": 1} drop
            // the address and overwrite or add partSize, leaving the rest.
            if (value.is_null()) reply.erase(key);
            else reply[key] = value;
        }
    }
    return reply;
}

// Checks a reservation and builds its record without storing it. Each failed check throws before
// the caller has changed any state, so a refused request leaves no upload behind.
Upload reserve(const FunctionCall& call, bool multipart) {
    Upload u;
    u.uid = requireUid(call);
    u.projectId = text(call.data, "projectId");
    u.fileName = text(call.data, "fileName");
    u.contentType = text(call.data, "contentType", false);
    if (u.contentType.empty()) u.contentType = "application/octet-stream";
    u.category = text(call.data, "category");
    u.parentFileId = text(call.data, "parentFileId", false);
    u.batchId = text(call.data, "batchId", false);
    u.size = integer(call.data, "size");
    // The name must be a single path component: "a/b.jpg" is refused, "a.b.jpg" passes. An empty
    // name was already turned down by text().
    if (u.fileName.find('/') != std::string::npos || u.fileName == "." || u.fileName == "..")
        fail("Invalid fileName.", 400, "INVALID_ARGUMENT");
    if (u.size < 0) fail("Invalid size.", 400, "INVALID_ARGUMENT");
    // The limit itself is allowed: 1992294400 bytes pass, 1992294401 do not.
    if (u.size > kMaxFileBytes) fail("Maximum 1,900 MiB per file (about 2 GB).");
    bool knownCategory = false;
    for (const char* c : kCategories) knownCategory = knownCategory || u.category == c;
    if (!knownCategory) fail("Unknown upload category.", 400, "INVALID_ARGUMENT");
    if (!ws::canUploadTo(u.uid, u.projectId))
        fail("You cannot upload to this collection.", 403, "PERMISSION_DENIED");
    // A batch of another account or collection gets the same answer as an unknown one.
    if (!u.batchId.empty()) {
        auto b = state().batches.find(u.batchId);
        if (b == state().batches.end() || b->second.uid != u.uid || b->second.projectId != u.projectId)
            fail("Upload batch not found.", 404, "NOT_FOUND");
    }
    // The parent may be an upload by this account to the same collection, completed or not, or a
    // stored file of that collection whoever owns it. Accepting open uploads lets a client reserve
    // a derived file before its parent's bytes are in.
    if (!u.parentFileId.empty()) {
        auto p = state().uploads.find(u.parentFileId);
        const auto stored = ws::findFile(u.parentFileId);
        const bool known = (p != state().uploads.end() && p->second.uid == u.uid && p->second.projectId == u.projectId) ||
                           (stored && stored->projectId == u.projectId);
        if (!known) fail("The parent file is not part of this collection.", 400, "INVALID_ARGUMENT");
    }
    u.fileId = randomId("f");
    // The key comes from the random id and not from the file name, so two files of one name do not
    // overwrite each other.
    u.objectKey = "objects/" + u.fileId;
    u.multipart = multipart;
    u.createdAt = Clock::now();
    return u;
}

// Works out the state on demand from the age since completion; no timer or stored state is
// involved. The order decides: delay first, then a pending preview, then a result set by a test,
// then the stored bytes. `reason` must not be null; it is written only where a result or failed
// check supplies one.
std::string scanState(const Upload& u, std::string* reason) {
    const auto age =
        std::chrono::duration_cast<std::chrono::milliseconds>(standin::scans::now() - u.completedAt).count();
    // With the default 1500, an age of 749 ms is "waiting", 750 to 1499 is "checking", and from
    // 1500 on the checks below decide. A delay of 0 skips both stages.
    const int delay = state().scanDelayMs;
    if (age < delay / 2) return "waiting";
    if (age < delay) return "checking";
    // The service's preview of a finished photo is part of its processing.
    if (standin::previews::pending(u.fileId)) return "checking";
    // Looked up by file name, so uploads that share a name share the result. It wins over the
    // checks of the stored bytes.
    if (auto result = standin::scans::resultFor(u.fileName)) {
        *reason = result->reason;
        return result->state;
    }
    // A declared image whose bytes do not begin like one fails validation.
    auto info = objectstore::find(u.objectKey);
    if (!info) {
        *reason = "The stored file is missing.";
        return "needs_attention";
    }
    // Only files declared as exactly image/jpeg and at least two bytes long are opened; other
    // types get no look at their content.
    if (u.contentType == "image/jpeg" && u.size >= 2) {
        FILE* f = std::fopen(info->path.c_str(), "rb");
        unsigned char head[2] = {0, 0};
        if (f) {
            // A short read forces a mismatch below. A file that cannot be opened keeps the zeros
            // and is flagged as well.
            if (std::fread(head, 1, 2, f) != 2) head[0] = 0;
            std::fclose(f);
        }
        if (head[0] != 0xFF || head[1] != 0xD8) {
            *reason = "The file failed validation: it is not a JPEG image.";
            return "flagged";
        }
    }
    return "ready";
}

// The file joins the collection's stored files once its bytes are complete.
void markCompleted(Upload& u) {
    // Makes completion happen once: a repeated call must not add the file again, restart its scan
    // or change its place in the order.
    if (u.completed) return;
    u.completed = true;
    u.completedAt = standin::scans::now();
    u.completionOrder = ++state().completions;
    ws::StoredFile file;
    file.id = u.fileId;
    file.projectId = u.projectId;
    file.ownerUid = u.uid;
    file.name = u.fileName;
    file.category = u.category;
    file.contentType = u.contentType;
    file.objectKey = u.objectKey;
    file.parentFileId = u.parentFileId;
    file.size = u.size;
    file.createdAtMs = ws::nowMs();
    ws::addFile(file);
    // While this preview is pending, scanState() keeps the file at "checking", however long ago
    // the delay ran out.
    if (standin::previews::wanted(file)) standin::previews::request(file);
}

}  // namespace

KAVRO_STANDIN_MODULE(registerUploadFunctions) {
    // Files of an upload batch reach the manifest once their scan is ready.
    standin::scans::setListedRule([](const std::string& fileId) {
        auto it = state().uploads.find(fileId);
        // Files that were not uploaded here, or were uploaded outside a batch, are listed without
        // waiting for a scan.
        if (it == state().uploads.end() || it->second.batchId.empty()) return true;
        std::string reason;
        return scanState(it->second, &reason) == "ready";
    });
    standin.function("beginCreatorProjectUpload", [](const FunctionCall& call) -> Json {
        const std::string& uid = requireUid(call);
        const std::string projectId = text(call.data, "projectId");
        if (!ws::canUploadTo(uid, projectId)) fail("You cannot upload to this collection.", 403, "PERMISSION_DENIED");
        const std::string batchId = randomId("b");
        state().batches[batchId] = {uid, projectId};
        return {{"batchId", batchId}};
    });

    standin.function("createR2UploadUrl", [&standin](const FunctionCall& call) -> Json {
        Upload u = reserve(call, false);
        const std::string url = objectstore::signedUrl("PUT", u.objectKey);
        // Copies what the reply needs before the record is moved into the map, after which `u`
        // must not be read.
        Json reply = {{"fileId", u.fileId}, {"uploadUrl", url}, {"contentType", u.contentType}};
        // Stored before the reply fault is applied: a fault can distort what the client is told,
        // but the record keeps the true values.
        state().uploads[u.fileId] = std::move(u);
        return withReplyFault(standin, call, reply);
    });

    standin.function("createR2MultipartUpload", [&standin](const FunctionCall& call) -> Json {
        Upload u = reserve(call, true);
        // The second term is the smallest part size that keeps the file within kMaxParts, rounded
        // up. For the largest file allowed it is 199,230 bytes, so the configured size, never
        // under 5 MiB, wins at present limits.
        std::int64_t partSize = std::max(state().partSize, (u.size + kMaxParts - 1) / kMaxParts);
        u.partSize = partSize;
        // Rounds up, so the last part may be short: 20,000,000 bytes in parts of 8,388,608 make 3.
        // An empty file still gets one part.
        u.partCount = static_cast<int>(std::max<std::int64_t>(1, (u.size + partSize - 1) / partSize));
        u.uploadId = objectstore::createMultipart(u.objectKey, partSize, u.contentType);
        Json reply = {{"fileId", u.fileId}, {"partSize", u.partSize}, {"partCount", u.partCount}};
        state().uploads[u.fileId] = std::move(u);
        return withReplyFault(standin, call, reply);
    });

    standin.function("getR2MultipartUploadStatus", [&standin](const FunctionCall& call) -> Json {
        const Upload& u = activeUpload(call);
        Json parts = Json::array();
        // A completed upload reports an empty part list; clients have to look at `completed`
        // before concluding that parts are missing.
        if (!u.completed) {
            if (u.multipart) {
                for (const auto& [n, size] : objectstore::multipartParts(u.uploadId))
                    parts.push_back({{"partNumber", n}, {"size", size}});
            } else if (auto info = objectstore::find(u.objectKey)) {
                // A single upload reports its object as part 1.
                parts.push_back({{"partNumber", 1}, {"size", info->size}});
            }
        }
        // A single upload is presented as one part of its full size, which lets a client resume
        // both kinds the same way. Completion is done within its own call, hence `processing` is
        // constantly false.
        Json reply = {{"completed", u.completed},
                      {"processing", false},
                      {"partSize", u.multipart ? u.partSize : u.size},
                      {"partCount", u.multipart ? u.partCount : 1},
                      {"parts", parts}};
        return withReplyFault(standin, call, reply);
    });

    standin.function("getR2MultipartUploadPartUrls", [&standin](const FunctionCall& call) -> Json {
        const Upload& u = activeUpload(call);
        if (u.completed) fail("This upload is already complete.");
        auto numbers = call.data.find("partNumbers");
        if (numbers == call.data.end() || !numbers->is_array() || numbers->empty() ||
            numbers->size() > kMaxPartUrlsPerCall)
            fail("Invalid partNumbers.", 400, "INVALID_ARGUMENT");
        // One bad number throws away the whole list, so a client gets addresses for all the parts
        // it asked for or none. A repeated number yields a repeated entry.
        Json urls = Json::array();
        for (const Json& n : *numbers) {
            if (!n.is_number_integer()) fail("Invalid partNumbers.", 400, "INVALID_ARGUMENT");
            const int part = n.get<int>();
            const int count = u.multipart ? u.partCount : 1;
            if (part < 1 || part > count) fail("Invalid partNumbers.", 400, "INVALID_ARGUMENT");
            // A part's address carries its number and upload id in the signed query. For a single
            // upload, part 1 is simply the object's own PUT address.
            const std::string url =
                u.multipart ? objectstore::signedUrl("PUT", u.objectKey,
                                                     {{"partNumber", std::to_string(part)}, {"uploadId", u.uploadId}})
                            : objectstore::signedUrl("PUT", u.objectKey);
            urls.push_back({{"partNumber", part}, {"url", url}});
        }
        return withReplyFault(standin, call, {{"urls", urls}});
    });

    standin.function("completeR2Upload", [](const FunctionCall& call) -> Json {
        Upload& u = activeUpload(call);
        if (u.multipart) fail("This is a multipart upload.");
        // A client that lost the first reply can call again and gets the same file id.
        if (!u.completed) {
            auto info = objectstore::find(u.objectKey);
            if (!info) fail("The file has not been uploaded yet.");
            if (info->size != u.size) fail("The uploaded file does not match its declared size.");
            markCompleted(u);
        }
        return {{"fileId", u.fileId}};
    });

    standin.function("completeR2MultipartUpload", [](const FunctionCall& call) -> Json {
        Upload& u = activeUpload(call);
        if (!u.multipart) fail("This is not a multipart upload.");
        if (!u.completed) {
            // An empty string means success. On an error the upload is not marked completed, so
            // the client can call again.
            const std::string error = objectstore::completeMultipart(u.uploadId, u.partCount, u.size);
            if (!error.empty()) fail(error);
            markCompleted(u);
        }
        return {{"fileId", u.fileId}};
    });

    standin.function("completeCreatorProjectUpload", [](const FunctionCall& call) -> Json {
        const std::string& uid = requireUid(call);
        const std::string projectId = text(call.data, "projectId");
        const std::string batchId = text(call.data, "batchId", false);
        // Must be a real boolean: 1 or "true" is refused. It is checked even when no batch id is
        // given, in which case nothing is recorded.
        auto successful = call.data.find("successful");
        if (successful == call.data.end() || !successful->is_boolean())
            fail("Missing successful.", 400, "INVALID_ARGUMENT");
        if (!batchId.empty()) {
            auto b = state().batches.find(batchId);
            if (b == state().batches.end() || b->second.uid != uid || b->second.projectId != projectId)
                fail("Upload batch not found.", 404, "NOT_FOUND");
            b->second.finished = true;
            b->second.successful = successful->get<bool>();
        }
        return Json::object();
    });

    standin.function("getUploadScanStatus", [](const FunctionCall& call) -> Json {
        const std::string& uid = requireUid(call);
        const std::string projectId = text(call.data, "projectId");
        if (!ws::canReadProject(uid, projectId)) fail("Collection not found.", 404, "NOT_FOUND");
        // Pointers into the map, valid because nothing is inserted or erased before the reply is
        // built.
        std::vector<const Upload*> done;
        for (const auto& [id, u] : state().uploads)
            if (u.uid == uid && u.projectId == projectId && u.completed && !u.dismissed) done.push_back(&u);
        // The map runs in order of random ids, which says nothing about time; sorting by
        // completion keeps the list steady between polls.
        std::sort(done.begin(), done.end(),
                  [](const Upload* a, const Upload* b) { return a->completionOrder < b->completionOrder; });
        Json files = Json::array();
        for (const Upload* u : done) {
            std::string reason;
            Json entry = {{"id", u->fileId}, {"fileName", u->fileName}, {"category", u->category}};
            entry["state"] = scanState(*u, &reason);
            if (!reason.empty()) entry["reason"] = reason;
            files.push_back(entry);
        }
        return {{"files", files}};
    });

    standin.function("dismissFailedUpload", [](const FunctionCall& call) -> Json {
        const std::string& uid = requireUid(call);
        const std::string projectId = text(call.data, "projectId");
        const std::string fileId = text(call.data, "fileId");
        auto it = state().uploads.find(fileId);
        if (it == state().uploads.end() || it->second.uid != uid || it->second.projectId != projectId)
            fail("Upload not found.", 404, "NOT_FOUND");
        // Only the first dismissal of a completed upload looks at the scan, and it uses the state
        // at that moment. An upload that never completed has no stored file to remove.
        if (!it->second.dismissed && it->second.completed) {
            std::string reason;
            const std::string scan = scanState(it->second, &reason);
            // A dismissed failure leaves the collection; a good file stays.
            if (scan == "flagged" || scan == "needs_attention") ws::removeFile(fileId);
        }
        it->second.dismissed = true;
        return Json::object();
    });

    // Control interface.
    standin.route("POST", "/__control/uploads/config", [](const httplib::Request& req, httplib::Response& res) {
        // Parsing without exceptions turns bad JSON into a discarded value, which the object check
        // then rejects.
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_object()) return standin::Standin::sendJson(res, 400, {{"error", "bad config"}});
        // A smaller value is raised, not refused: 1048576 becomes 5242880. A member of the wrong
        // type is ignored and the reply is still ok.
        if (j.contains("partSize") && j["partSize"].is_number_integer())
            state().partSize = std::max<std::int64_t>(kMinPartSize, j["partSize"].get<std::int64_t>());
        if (j.contains("scanDelayMs") && j["scanDelayMs"].is_number_integer())
            state().scanDelayMs = j["scanDelayMs"].get<int>();
        standin::Standin::sendJson(res, 200, {{"ok", true}});
    });
    standin.route("POST", "/__control/uploads/expire", [](const httplib::Request& req, httplib::Response& res) {
        Json j = Json::parse(req.body, nullptr, false);
        // An empty id selects every open upload, and a body that is not a JSON object has the same
        // effect.
        const std::string fileId = j.is_object() ? j.value("fileId", "") : "";
        int count = 0;
        for (auto& [id, u] : state().uploads) {
            if (u.completed || (!fileId.empty() && id != fileId)) continue;
            // The record stays in the map, so the client is told that its upload expired and not
            // that it is unknown.
            u.expired = true;
            if (u.multipart) objectstore::abortMultipart(u.uploadId);
            ++count;
        }
        standin::Standin::sendJson(res, 200, {{"expired", count}});
    });
    standin.route("GET", "/__control/uploads", [](const httplib::Request& req, httplib::Response& res) {
        Json out = Json::array();
        // A missing parameter reads as empty and lists all uploads. The reply is an array even for
        // a single id, and empty when the id is unknown.
        const std::string fileId = req.get_param_value("fileId");
        for (const auto& [id, u] : state().uploads) {
            if (!fileId.empty() && id != fileId) continue;
            // These are the raw fields: a single upload shows partSize and partCount as 0 here,
            // where the status function reports its size and 1.
            out.push_back({{"fileId", u.fileId},
                           {"projectId", u.projectId},
                           {"fileName", u.fileName},
                           {"contentType", u.contentType},
                           {"category", u.category},
                           {"parentFileId", u.parentFileId},
                           {"batchId", u.batchId},
                           {"size", u.size},
                           {"multipart", u.multipart},
                           {"objectKey", u.objectKey},
                           {"partSize", u.partSize},
                           {"partCount", u.partCount},
                           {"completed", u.completed},
                           {"expired", u.expired},
                           {"dismissed", u.dismissed}});
        }
        standin::Standin::sendJson(res, 200, out);
    });
}
