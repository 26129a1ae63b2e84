#pragma once
// The stand-in object store: objects behind signed addresses on the
// object-store host (names.h), served over the stand-in's HTTPS. Objects and
// multipart uploads live on disk in a private temporary folder, so large
// files cost no memory. Other modules reach it through these functions;
// its state has its own lock and never takes Standin::mutex.
//
// Address form: https://<objectStoreHost>/<key>?<params>&X-Kavro-Expires=<unix>&X-Kavro-Signature=<hex>
// The signature is HMAC-SHA256, under a key made at start-up, over
// "METHOD\n/<key>\n<params sorted by name, name=value joined by &>", the
// expiry included among the params.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace standin {

class Standin;

namespace objectstore {

struct ObjectInfo {
    std::string key;
    std::int64_t size = 0;
    std::string contentType;
    std::string path;  // the bytes on disk (read-only for other modules)
};

// Puts the store's private folder inside `folder` (for example a tmpfs for
// benchmarks). Only before the store is first used; false when `folder` is
// not a folder.
bool setFolder(const std::string& folder);

// A signed address for `method` ("PUT" or "GET") on `key` (no leading "/").
std::string signedUrl(const std::string& method, const std::string& key,
                      const std::map<std::string, std::string>& params = {},
                      std::chrono::seconds validFor = std::chrono::hours(1));

// Checks the Host, the expiry and the signature of a request for `method`.
// On failure fills `res` with the store's error reply and returns false.
bool verifyRequest(const httplib::Request& req, const std::string& method, httplib::Response& res);

// Object key of a request path ("/objects/x" → "objects/x").
std::string keyOf(const httplib::Request& req);

std::optional<ObjectInfo> find(const std::string& key);
void putBytes(const std::string& key, const std::string& bytes, const std::string& contentType);
bool remove(const std::string& key);

// Multipart uploads: part n is written at (n − 1) × partSize of one file, so
// completion needs no copy.
std::string createMultipart(const std::string& key, std::int64_t partSize, const std::string& contentType);
bool multipartExists(const std::string& uploadId);
std::map<int, std::int64_t> multipartParts(const std::string& uploadId);  // part number → size
// Checks that parts 1..partCount are all there with the right sizes and
// total `size`, then makes the object. Returns an error text, empty on success.
std::string completeMultipart(const std::string& uploadId, int partCount, std::int64_t size);
void abortMultipart(const std::string& uploadId);
// Drops every object and multipart upload with their files.
void clear();

// One stored PUT, for tests: which key and part, how many bytes arrived,
// whether it was stored.
struct PutRecord {
    std::string key;
    int partNumber = 0;  // 0 for a whole-object PUT
    std::int64_t bytes = 0;
    bool stored = false;
};
std::vector<PutRecord> putLog();

}  // namespace objectstore
}  // namespace standin
