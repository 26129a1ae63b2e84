/*
 * Keeps uploaded objects as files in a private folder and answers signed PUT requests for them
 * over HTTPS. A signed URL carries an expiry and a keyed hash that the PUT handler checks before
 * it takes the body. A whole object goes to a file of its own and then replaces the previous one,
 * while the parts of a multipart upload share one file that becomes the object on completion. The
 * tables of objects, uploads and logged PUTs sit in one mutex-guarded store, created on first use,
 * so the parent folder has to be set before that.
 */
#include "standin/object_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "standin/names.h"
#include "standin/scratch_folders.h"
#include "standin/standin.h"

namespace standin::objectstore {
namespace {

constexpr const char* kExpiresParam = "X-Kavro-Expires";
constexpr const char* kSignatureParam = "X-Kavro-Signature";
constexpr int kMaxPartNumber = 10000;
// Body bytes gather up to this size (1 MiB) before they are written, so that small network chunks
// don't each cost a system call.
constexpr size_t kWriteBuffer = 1 << 20;

// An upload in progress. All its parts are written into the single file at `path`, each at the
// offset its number gives.
struct Multipart {
    std::string key;
    // Both the distance between the starts of two parts in the file and the largest size a part
    // may have.
    std::int64_t partSize = 0;
    std::string contentType;
    std::string path;
    // Received parts: number to byte count. A part sent again replaces its entry, so completion
    // counts it once.
    std::map<int, std::int64_t> parts;
};

// Where the store makes its private folder; empty means the temporary folder.
std::string& parentFolder() {
    static std::string folder;
    return folder;
}

// The mutex guards the tables, the log and the counter. `dir` and `secret` are set in the
// constructor and not changed later, so signing reads the secret without the lock. The mutex is
// not recursive: code that holds it must not call a function that takes it.
struct Store {
    std::mutex mutex;
    std::string dir;
    std::string secret;
    std::map<std::string, ObjectInfo> objects;
    std::map<std::string, Multipart> uploads;
    std::vector<PutRecord> puts;
    std::uint64_t counter = 0;

    // The parent folder is read here, once; a later change of it has no effect on this store.
    Store() : dir(makeScratchFolder("kavro-standin-store-", parentFolder())) {
        // The signing key is drawn anew for each process, so a URL signed by an earlier run fails
        // the signature check.
        secret.resize(32);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), 32) != 1)
            throw std::runtime_error("object store: no randomness");
    }
    // Call with the mutex held, because the counter is shared by all prefixes. With the counter at
    // 6, the prefix "object-" gives DIR/object-7, and no number is used twice in a run.
    std::string newName(const char* prefix) { return dir + "/" + prefix + std::to_string(++counter); }
};

Store& store() {
    static Store instance;
    return instance;
}

// Writes the high half of each byte first: 0xAF becomes "af", and a 32-byte digest becomes 64
// characters.
std::string hex(const unsigned char* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string percentEncode(const std::string& text) {
    std::string out;
    // Taken as unsigned, since a negative value is not valid for isalnum and would print as more
    // than two hex digits. The byte 0xE9 becomes "%E9", and "/" becomes "%2F".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// HMAC-SHA256 in hex over the method, the path and the parameters. The map yields the parameters
// sorted by name, so their order in the URL doesn't matter. Names and values are hashed unencoded,
// on signing as on checking.
std::string signature(const std::string& method, const std::string& path,
                      const std::map<std::string, std::string>& params) {
    std::string canonical = method + "\n" + path + "\n";
    bool first = true;
    for (const auto& [name, value] : params) {
        // The signature can't cover itself; skipping it here lets the check pass in a request's
        // parameters as they came.
        if (name == kSignatureParam) continue;
        if (!first) canonical += "&";
        canonical += name + "=" + value;
        first = false;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    const std::string& key = store().secret;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), mac, &macSize);
    return hex(mac, macSize);
}

void sendError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    res.status = status;
    res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
                        message + "</Message></Error>",
                    "application/xml");
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads and discards the rest of a body so that the reply reaches a client
// that is still sending.
void drain(const httplib::ContentReader& reader) {
    reader([](const char*, size_t) { return true; });
}

// Writes at an explicit offset without using the descriptor's position. A short write moves on to
// the remaining bytes, an interrupted one is tried again, and a write of zero bytes counts as
// failure so that the loop ends.
bool writeAll(int fd, const char* data, size_t size, std::int64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Reads in blocks of 1 MiB, so a large object isn't loaded whole. Gives nullopt when the file
// can't be opened, for example because the object was removed after its lookup.
std::optional<std::string> sha256OfFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(ctx, buf.data(), n);
    std::fclose(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    return hex(digest, size);
}

// Takes the mutex itself, so it is for the paths that don't hold it; the success path of handlePut
// appends to the log directly.
void logPut(const PutRecord& record) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.puts.push_back(record);
}

// PUT of a whole object or of one part (?partNumber=N&uploadId=U).
// A generic fault applies to any PUT on its path; a fault of kind "part:N"
// only to part N.
void handlePut(Standin& standin, const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader, std::optional<Fault> fault) {
    // verifyRequest has already filled in the error reply when it returns false.
    if (!verifyRequest(req, "PUT", res)) return drain(reader);
    // The part's own fault is looked up only when no generic one came with the request, so a
    // single PUT uses up at most one of the two here.
    if (!fault && req.has_param("partNumber")) {
        fault = standin.takeFault(req, "part:" + req.get_param_value("partNumber"));
        // Held before its body is read, as a request of a generic fault is.
        if (fault && !fault->hold.empty()) standin.waitForRelease(fault->hold);
    }
    // The delay comes before the status check, so a fault can delay a request and then fail it,
    // or, with status 0, delay it and let it go on.
    if (fault && fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    if (fault && fault->status != 0) {
        drain(reader);
        res.status = fault->status;
        res.set_content(fault->body, "application/xml");
        return;
    }
    Store& s = store();
    const std::string key = keyOf(req);
    // Either parameter marks a part. With an uploadId alone the number reads as 0 and is refused
    // below, rather than the body being stored as a whole object.
    const bool isPart = req.has_param("partNumber") || req.has_param("uploadId");
    int partNumber = 0;
    std::string target;
    std::int64_t offset = 0;
    std::int64_t limit = -1;
    if (isPart) {
        partNumber = std::atoi(req.get_param_value("partNumber").c_str());
        if (partNumber < 1 || partNumber > kMaxPartNumber) {
            drain(reader);
            return sendError(res, 400, "InvalidArgument", "Part number must be between 1 and 10000.");
        }
        std::lock_guard lock(s.mutex);
        auto it = s.uploads.find(req.get_param_value("uploadId"));
        // The key must match too, so that a URL signed for one object can't write into the upload
        // of another.
        if (it == s.uploads.end() || it->second.key != key) {
            drain(reader);
            return sendError(res, 404, "NoSuchUpload", "The specified multipart upload does not exist.");
        }
        target = it->second.path;
        // With a part size of 100, part 3 starts at byte 200. Parts can therefore arrive in any
        // order, or at the same time, without moving data afterwards.
        offset = (partNumber - 1) * it->second.partSize;
        limit = it->second.partSize;
    } else {
        std::lock_guard lock(s.mutex);
        // A whole object is received under a temporary name, so the current object stays readable
        // until the new one is complete.
        target = s.newName("incoming-");
    }
    // Opened without O_TRUNC, because the file of a multipart upload may already hold other parts.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        drain(reader);
        return sendError(res, 500, "InternalError", "Storage is unavailable.");
    }
    // A negative value turns dropping off.
    const std::int64_t dropAfter = fault ? fault->dropAfter : -1;
    std::string buffer;
    buffer.reserve(kWriteBuffer);
    std::int64_t received = 0;
    std::int64_t flushed = 0;
    bool dropped = false, tooLarge = false, ioError = false;
    auto flush = [&] {
        if (!buffer.empty() && !writeAll(fd, buffer.data(), buffer.size(), offset + flushed)) ioError = true;
        // Counted even after a failed write; `ioError` stays set, so the request ends in an error
        // whatever follows.
        flushed += static_cast<std::int64_t>(buffer.size());
        buffer.clear();
        return !ioError;
    };
    const bool complete = reader([&](const char* data, size_t size) {
        // Checked before the chunk is counted or stored. With a limit of 100 and chunks of 64
        // bytes, the second chunk would reach 128, so the drop happens with 64 bytes received.
        if (dropAfter >= 0 && received + static_cast<std::int64_t>(size) > dropAfter) {
            dropped = true;
            return false;
        }
        received += static_cast<std::int64_t>(size);
        if (limit >= 0 && received > limit) {
            tooLarge = true;
            return false;
        }
        buffer.append(data, size);
        // Returning false stops the reader, so a failed write ends the transfer early.
        return buffer.size() < kWriteBuffer || flush();
    });
    // Writes the remainder that never filled the buffer. This can still set `ioError`, which is
    // why the checks come after it.
    if (complete) flush();
    ::close(fd);
    PutRecord record{key, partNumber, received, false};
    // Tested first, because a drop also leaves `complete` false and would otherwise get an
    // ordinary error reply.
    if (dropped) {
        // Declare a body and send none: the client sees the connection close.
        logPut(record);
        if (!isPart) ::unlink(target.c_str());
        res.status = 500;
        res.set_content_provider(1, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
    }
    if (!complete || ioError || tooLarge) {
        logPut(record);
        // Only a temporary file is deleted; a part's target also holds the other parts of its
        // upload.
        if (!isPart) ::unlink(target.c_str());
        if (tooLarge) return sendError(res, 400, "EntityTooLarge", "The part is larger than the part size.");
        return sendError(res, ioError ? 500 : 400, ioError ? "InternalError" : "IncompleteBody",
                         "The request body was not received whole.");
    }
    {
        std::lock_guard lock(s.mutex);
        if (isPart) {
            // Looked up again, since the lock was not held while the body arrived and the upload
            // may have been aborted, completed or cleared meanwhile.
            auto it = s.uploads.find(req.get_param_value("uploadId"));
            if (it == s.uploads.end()) return sendError(res, 404, "NoSuchUpload", "The upload was aborted.");
            it->second.parts[partNumber] = received;
        } else {
            auto old = s.objects.find(key);
            // An existing object keeps its path: the rename replaces the old file in one step, and
            // a reader that has it open goes on reading the old content.
            const std::string path = old != s.objects.end() ? old->second.path : s.newName("object-");
            if (::rename(target.c_str(), path.c_str()) != 0) {
                ::unlink(target.c_str());
                return sendError(res, 500, "InternalError", "Storage is unavailable.");
            }
            s.objects[key] = {key, received, req.get_header_value("Content-Type"), path};
        }
        // Set only once the tables hold the result, and logged under the same lock, so whoever
        // sees a stored entry in the log finds the tables already updated.
        record.stored = true;
        s.puts.push_back(record);
    }
    res.status = 200;
    // Built from number and size, not from the content: part 2 with 100 bytes gives "2-100", and a
    // whole object has number 0.
    res.set_header("ETag", "\"" + std::to_string(partNumber) + "-" + std::to_string(received) + "\"");
}

}  // namespace

// Call before anything uses the store, which reads the folder when it is created. Returns false,
// and keeps the previous setting, when the path is not an existing directory.
bool setFolder(const std::string& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return false;
    parentFolder() = folder;
    return true;
}

// The expiry is added before signing, so changing it invalidates the URL. The key goes into the
// path unencoded and must therefore consist of characters that can stand there.
std::string signedUrl(const std::string& method, const std::string& key,
                      const std::map<std::string, std::string>& params, std::chrono::seconds validFor) {
    std::map<std::string, std::string> all = params;
    all[kExpiresParam] = std::to_string(nowSeconds() + validFor.count());
    const std::string path = "/" + key;
    all[kSignatureParam] = signature(method, path, all);
    std::string url = "https://" + objectStoreHost() + path + "?";
    bool first = true;
    for (const auto& [name, value] : all) {
        if (!first) url += "&";
        url += percentEncode(name) + "=" + percentEncode(value);
        first = false;
    }
    return url;
}

// On false, the error reply is already in `res`, and the caller only has to deal with the body.
bool verifyRequest(const httplib::Request& req, const std::string& method, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    // The port is cut off, so the service can listen on any port while the host name still
    // matches.
    if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    if (!req.ssl || host != objectStoreHost()) {
        sendError(res, 404, "NoSuchBucket", "The specified bucket does not exist.");
        return false;
    }
    std::map<std::string, std::string> params;
    for (const auto& [name, value] : req.params) params[name] = value;  // a repeated name keeps its last value
    const auto sig = params.find(kSignatureParam);
    const auto expires = params.find(kExpiresParam);
    if (sig == params.end() || expires == params.end()) {
        sendError(res, 403, "AccessDenied", "Request is not signed.");
        return false;
    }
    // Computed for the method the caller expects, so a URL signed for another method doesn't
    // match.
    const std::string expected = signature(method, req.path, params);
    // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
    // both sides; its time doesn't depend on where they differ.
    if (sig->second.size() != expected.size() ||
        CRYPTO_memcmp(sig->second.data(), expected.data(), expected.size()) != 0) {
        sendError(res, 403, "SignatureDoesNotMatch", "The request signature does not match.");
        return false;
    }
    // Checked after the signature, so the time is one this store signed. An expiry of 1060 is
    // still accepted at second 1060 and refused from 1061.
    if (std::atoll(expires->second.c_str()) < nowSeconds()) {
        sendError(res, 403, "AccessDenied", "Request has expired.");
        return false;
    }
    return true;
}

// Removes the leading slash: "/objects/a" gives "objects/a", the form in which signedUrl takes a
// key.
std::string keyOf(const httplib::Request& req) { return req.path.size() > 1 ? req.path.substr(1) : std::string(); }

// Returns a copy, so the caller can use it after the lock is released; the file it names may be
// replaced or removed by then.
std::optional<ObjectInfo> find(const std::string& key) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    auto it = s.objects.find(key);
    if (it == s.objects.end()) return std::nullopt;
    return it->second;
}

// Stores content directly, without a signed request or an entry in the PUT log. A new key enters
// the table only after all its bytes are written.
void putBytes(const std::string& key, const std::string& bytes, const std::string& contentType) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    auto old = s.objects.find(key);
    const std::string path = old != s.objects.end() ? old->second.path : s.newName("object-");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !writeAll(fd, bytes.data(), bytes.size(), 0)) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("object store: cannot write " + key);
    }
    ::close(fd);
    s.objects[key] = {key, static_cast<std::int64_t>(bytes.size()), contentType, path};
}

bool remove(const std::string& key) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    auto it = s.objects.find(key);
    if (it == s.objects.end()) return false;
    ::unlink(it->second.path.c_str());
    s.objects.erase(it);
    return true;
}

// The content type is fixed here and used on completion; the header of a part's PUT is not looked
// at.
std::string createMultipart(const std::string& key, std::int64_t partSize, const std::string& contentType) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    const std::string uploadId = hex(raw, sizeof raw);
    Multipart upload{key, partSize, contentType, s.newName("multipart-"), {}};
    // The file is created at once, so that completion has a file to cut to size even when no part
    // was sent.
    const int fd = ::open(upload.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("object store: cannot start a multipart upload");
    ::close(fd);
    s.uploads[uploadId] = std::move(upload);
    return uploadId;
}

bool multipartExists(const std::string& uploadId) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    return s.uploads.count(uploadId) > 0;
}

std::map<int, std::int64_t> multipartParts(const std::string& uploadId) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    auto it = s.uploads.find(uploadId);
    return it == s.uploads.end() ? std::map<int, std::int64_t>{} : it->second.parts;
}

// Returns an empty string on success, otherwise the reason. After an error the upload stays in
// place, so a missing part can be sent and completion tried again.
std::string completeMultipart(const std::string& uploadId, int partCount, std::int64_t size) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    auto it = s.uploads.find(uploadId);
    if (it == s.uploads.end()) return "The multipart upload was not found.";
    const Multipart& upload = it->second;
    std::int64_t total = 0;
    for (int n = 1; n <= partCount; ++n) {
        auto part = upload.parts.find(n);
        if (part == upload.parts.end()) return "Part " + std::to_string(n) + " is missing.";
        // Every part but the last must fill its slot, or the file would have a gap between two
        // parts.
        if (n < partCount && part->second != upload.partSize)
            return "Part " + std::to_string(n) + " has the wrong size.";
        total += part->second;
    }
    // The count check catches parts numbered above `partCount`, which the loop doesn't visit.
    if (total != size || static_cast<int>(upload.parts.size()) != partCount)
        return "The uploaded parts do not add up to the file's size.";
    // Cuts off what an earlier, longer attempt at the last part left behind. With a part size of
    // 100, a third part sent with 80 bytes and then with 50 leaves a file of 280 bytes for an
    // object of 250.
    if (::truncate(upload.path.c_str(), size) != 0) return "Storage is unavailable.";
    auto old = s.objects.find(upload.key);
    if (old != s.objects.end()) ::unlink(old->second.path.c_str());
    s.objects[upload.key] = {upload.key, size, upload.contentType, upload.path};
    // Erased last, because `upload` refers to this entry. Its file is not deleted: it now belongs
    // to the object.
    s.uploads.erase(it);
    return {};
}

void abortMultipart(const std::string& uploadId) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    auto it = s.uploads.find(uploadId);
    if (it == s.uploads.end()) return;
    ::unlink(it->second.path.c_str());
    s.uploads.erase(it);
}

// The PUT log and the counter are kept, so later file names don't repeat earlier ones. A part
// still being received gets "NoSuchUpload" at its end.
void clear() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    for (const auto& [key, object] : s.objects) ::unlink(object.path.c_str());
    for (const auto& [id, upload] : s.uploads) ::unlink(upload.path.c_str());
    s.objects.clear();
    s.uploads.clear();
}

std::vector<PutRecord> putLog() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    return s.puts;
}

}  // namespace standin::objectstore

KAVRO_STANDIN_MODULE(registerObjectStore) {
    using namespace standin;
    // The pattern is matched against the path, so the keys that can be uploaded this way begin
    // with "objects/".
    standin.routeWithReader("PUT", R"(/objects/.+)",
                            [&standin](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader, const std::optional<Fault>& fault) {
                                objectstore::handlePut(standin, req, res, reader, fault);
                            });

    // Tests: an object's size and SHA-256, and the log of PUTs.
    standin.route("GET", "/__control/objects", [](const httplib::Request& req, httplib::Response& res) {
        auto info = objectstore::find(req.get_param_value("key"));
        // An unknown key is a normal answer with status 200, not an error, so a test can also
        // check that an object is absent.
        if (!info) return Standin::sendJson(res, 200, {{"exists", false}});
        Standin::sendJson(res, 200,
                          {{"exists", true},
                           {"size", info->size},
                           {"contentType", info->contentType},
                           {"sha256", objectstore::sha256OfFile(info->path).value_or("")}});
    });
    // Benchmarks: frees the store's files between rounds.
    standin.route("POST", "/__control/objectstore/clear", [](const httplib::Request&, httplib::Response& res) {
        objectstore::clear();
        Standin::sendJson(res, 200, {{"ok", true}});
    });
    standin.route("GET", "/__control/objectstore/puts", [](const httplib::Request&, httplib::Response& res) {
        Json out = Json::array();
        for (const auto& p : objectstore::putLog())
            out.push_back({{"key", p.key}, {"partNumber", p.partNumber}, {"bytes", p.bytes}, {"stored", p.stored}});
        Standin::sendJson(res, 200, out);
    });
}
