// The stand-in backend's download side: "getR2ProjectManifest" (a
// collection's stored files with their SHA-256) and "getR2FileUrl" (a signed
// object-store GET address), and the object store's GET with byte ranges.
// Collections and files come from the workspace state, bytes from the object
// store (uploaded files) or from this module's own folder (seeded files).
//
// Tests seed collections through the control interface:
//   POST /__control/downloads/project {"projectId", "name", "uids": [owner, readers...],
//        "privateCollection", "rawSharingEnabled" (default true: the readers get every file),
//        "files": [{"id", "name", "category", "contentType",
//                   "parentFileId", "text" | "size" (+ "seed": patterned bytes),
//                   "sha256" (overrides the real digest; null omits it),
//                   "omitSize" (leave "size" out of the manifest)}]}
// replacing the collection's earlier files.
// The object store's GET sends the object's ETag and Last-Modified and answers a
// Range only while an If-Range header, when there is one, names one of them.
// Named faults steer single requests:
//   on GET /objects/…          "download-drop" {"at": N} closes the connection at byte N of the object;
//                               "download-ignore-range" answers 200 with the whole object;
//                               "download-wrong-range" answers 206 with a shifted Content-Range;
//                               "download-extra-byte" sends one byte more than it declares in Content-Range;
//                               "download-flip" {"at": N} flips the byte at N;
//                               "download-redirect" answers 302 to another host;
//                               "download-stall" {"at": N, "ms": M} pauses the body M ms once at byte N;
//                               "download-chunked" sends the body in chunked transfer coding.
//   on /functions/getR2FileUrl "download-url" {"url"} hands out that address;
//                               "download-expired" hands out an address that has already expired.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standin/object_store.h"
#include "standin/scan_clock.h"
#include "standin/scratch_folders.h"
#include "standin/standin.h"
#include "standin/upload_previews.h"
#include "standin/workspace_state.h"

namespace {

// Pieces of a GET body, read from the object's file into one buffer per reply.
constexpr std::int64_t kSendPiece = 256 * 1024;

using standin::FunctionCall;
using standin::FunctionError;
using standin::Json;
namespace objectstore = standin::objectstore;

namespace ws = standin::workspace;

struct State {
    std::mutex mutex;  // GET bodies stream outside Standin::mutex
    std::map<std::string, std::string> generated;  // object key → bytes on disk
    std::map<std::string, std::string> digests;    // object key → SHA-256 of its bytes
    std::string folder;
};

State& state() {
    static State s;
    return s;
}

std::string hex(const unsigned char* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Patterned bytes: cheap to make in any amount, and a shifted range shows.
void fillPattern(char* out, std::int64_t offset, size_t count, unsigned seed) {
    for (size_t i = 0; i < count; ++i) {
        const std::uint64_t x = static_cast<std::uint64_t>(offset) + i;
        out[i] = static_cast<char>((x * 2654435761u + seed + (x >> 13)) & 0xff);
    }
}

// Writes an object's bytes to the module's folder and returns its digest.
std::string writeObject(const std::string& path, const std::string* text, std::int64_t size, unsigned seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    std::int64_t done = 0;
    const std::int64_t total = text ? static_cast<std::int64_t>(text->size()) : size;
    bool ok = true;
    while (done < total && ok) {
        const size_t n = static_cast<size_t>(std::min<std::int64_t>(total - done, static_cast<std::int64_t>(buffer.size())));
        if (text) std::copy_n(text->data() + done, n, buffer.data());
        else fillPattern(buffer.data(), done, n, seed);
        EVP_DigestUpdate(ctx, buffer.data(), n);
        ok = ::write(fd, buffer.data(), n) == static_cast<ssize_t>(n);
        done += static_cast<std::int64_t>(n);
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("cannot write " + path);
    return hex(digest, length);
}

std::string hashFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return n < 0 ? std::string() : hex(digest, length);
}

std::string text(const Json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

[[noreturn]] void fail(const std::string& message, int status, const std::string& code) {
    throw FunctionError{status, message, "", code};
}

// The caller's readable collection id, or the error a real backend gives.
std::string readableProject(const FunctionCall& call) {
    if (!call.uid) fail("Sign in to continue.", 401, "UNAUTHENTICATED");
    const std::string projectId = text(call.data, "projectId");
    if (projectId.empty() || !ws::findProject(projectId)) fail("Collection not found.", 404, "NOT_FOUND");
    if (!ws::canReadProject(*call.uid, projectId))
        fail("You do not have access to this collection.", 403, "PERMISSION_DENIED");
    return projectId;
}

// Where an object's bytes are: seeded here, or stored by an upload.
std::string objectPath(const std::string& key) {
    {
        std::lock_guard lock(state().mutex);
        if (auto it = state().generated.find(key); it != state().generated.end()) return it->second;
    }
    if (auto info = objectstore::find(key)) return info->path;
    return {};
}

std::string objectDigest(const std::string& key) {
    {
        std::lock_guard lock(state().mutex);
        if (auto it = state().digests.find(key); it != state().digests.end()) return it->second;
    }
    const std::string path = objectPath(key);
    if (path.empty()) return {};
    const std::string digest = hashFile(path);
    std::lock_guard lock(state().mutex);
    state().digests[key] = digest;
    return digest;
}

Json manifestEntry(const ws::StoredFile& file, const std::vector<ws::StoredFile>& all) {
    Json entry = {{"id", file.id}, {"name", file.name}, {"size", file.size}};
    if (!file.category.empty()) entry["category"] = file.category;
    if (!file.contentType.empty()) entry["contentType"] = file.contentType;
    for (const ws::StoredFile& child : all) {
        if (child.parentFileId != file.id) continue;
        if (child.category == "preview") entry["previewFileId"] = child.id;
        if (child.category == "conversion_preview") entry["conversionFallbackFileId"] = child.id;
    }
    const Json& extra = file.extra;
    if (extra.contains("sha256")) {
        if (!extra["sha256"].is_null()) entry["sha256"] = extra["sha256"];
    } else {
        entry["sha256"] = objectDigest(file.objectKey);
    }
    if (extra.value("omitSize", false)) entry.erase("size");
    return entry;
}

Json seedProject(const Json& body) {
    State& s = state();
    const std::string projectId = body.at("projectId").get<std::string>();
    const Json uids = body.value("uids", Json::array());
    if (uids.empty()) throw std::runtime_error("uids required");
    {
        std::lock_guard lock(s.mutex);
        if (s.folder.empty()) s.folder = standin::makeScratchFolder("kavro-standin-downloads-");
    }
    ws::Project project = ws::findProject(projectId).value_or(ws::Project{});
    project.id = projectId;
    project.ownerUid = uids[0].get<std::string>();
    project.name = body.value("name", projectId);
    project.privateCollection = body.value("privateCollection", false);
    if (project.privateCollection) project.spaceType = "personal";
    project.rawSharingEnabled = body.value("rawSharingEnabled", true);
    if (!project.createdAtMs) project.createdAtMs = ws::nowMs();
    project.recipients.clear();
    for (std::size_t i = 1; i < uids.size(); ++i) {
        ws::Recipient r;
        r.uid = uids[i].get<std::string>();
        r.key = "seed-" + r.uid;
        r.sharedAtMs = ws::nowMs();
        project.recipients.push_back(r);
    }
    ws::putProject(project);
    for (const ws::StoredFile& old : ws::filesOf(projectId)) ws::removeFile(old.id);

    Json out = Json::array();
    for (const Json& f : body.value("files", Json::array())) {
        ws::StoredFile file;
        file.id = f.at("id").get<std::string>();
        file.projectId = projectId;
        file.ownerUid = project.ownerUid;
        file.name = f.value("name", file.id);
        file.category = f.value("category", "");
        file.contentType = f.value("contentType", "");
        file.parentFileId = f.value("parentFileId", "");
        file.objectKey = "objects/" + projectId + "/" + file.id + "-" + std::to_string(ws::nowMs());
        std::string content;
        const bool hasText = f.contains("text");
        if (hasText) content = f["text"].get<std::string>();
        file.size = hasText ? static_cast<std::int64_t>(content.size()) : f.value("size", 0LL);
        std::string path;
        {
            std::lock_guard lock(s.mutex);
            path = s.folder + "/" + std::to_string(s.generated.size());
            s.generated[file.objectKey] = path;
        }
        const std::string digest = writeObject(path, hasText ? &content : nullptr, file.size, f.value("seed", 7u));
        {
            std::lock_guard lock(s.mutex);
            s.digests[file.objectKey] = digest;
        }
        if (f.contains("sha256")) file.extra["sha256"] = f["sha256"];
        if (f.value("omitSize", false)) file.extra["omitSize"] = true;
        file.createdAtMs = ws::nowMs();
        ws::addFile(file);
        out.push_back({{"id", file.id}, {"sha256", digest}, {"size", file.size}, {"path", path}});
    }
    return {{"files", out}};
}

struct Range {
    std::int64_t start = 0;
    std::int64_t end = -1;  // inclusive; -1 = to the end
};

// "bytes=N-" or "bytes=N-M"; anything else is ignored as a real store does.
std::optional<Range> parseRange(const std::string& header) {
    if (header.rfind("bytes=", 0) != 0) return std::nullopt;
    const std::string spec = header.substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return std::nullopt;
    char* end = nullptr;
    Range r;
    r.start = std::strtoll(spec.c_str(), &end, 10);
    if (end != spec.c_str() + dash) return std::nullopt;
    if (dash + 1 < spec.size()) {
        r.end = std::strtoll(spec.c_str() + dash + 1, &end, 10);
        if (*end != '\0' || r.end < r.start) return std::nullopt;
    }
    return r;
}

// A strong ETag that changes whenever the object's file does.
std::string objectEtag(const struct stat& info) {
    char text[96];
    std::snprintf(text, sizeof text, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ULL +
                      static_cast<unsigned long long>(info.st_mtim.tv_nsec),
                  static_cast<unsigned long long>(info.st_ino));
    return text;
}

std::string httpDate(time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

void serveObject(standin::Standin& standin, const httplib::Request& req, httplib::Response& res) {
    if (!objectstore::verifyRequest(req, "GET", res)) return;
    const std::string key = objectstore::keyOf(req);
    const std::string path = objectPath(key);
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        res.status = 404;
        res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
        return;
    }
    const std::int64_t size = info.st_size;

    if (standin.takeFault(req, "download-redirect")) {
        res.status = 302;
        res.set_header("Location", "https://elsewhere.invalid/" + key);
        return;
    }
    std::optional<Range> range = parseRange(req.get_header_value("Range"));
    // This handler answers ranges itself (faults need exact control over the
    // status and Content-Range); the server library must not slice again.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (standin.takeFault(req, "download-ignore-range")) range.reset();
    // As a real store does: the object's validators, and a range only while
    // If-Range still names the object as it is.
    const std::string etag = objectEtag(info);
    const std::string lastModified = httpDate(info.st_mtime);
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", lastModified);
    const std::string ifRange = req.get_header_value("If-Range");
    if (range && !ifRange.empty() && ifRange != etag && ifRange != lastModified) range.reset();
    std::int64_t start = 0, end = size - 1;
    if (range) {
        if (range->start >= size) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        start = range->start;
        if (range->end >= 0) end = std::min(range->end, size - 1);
    }
    std::int64_t length = end - start + 1;
    res.status = range ? 206 : 200;
    if (range) {
        std::int64_t shownStart = start;
        if (standin.takeFault(req, "download-wrong-range")) shownStart += 1;
        res.set_header("Content-Range", "bytes " + std::to_string(shownStart) + "-" + std::to_string(end) + "/" +
                                            std::to_string(size));
    }
    if (standin.takeFault(req, "download-extra-byte")) length += 1;
    std::int64_t dropAt = -1, flipAt = -1;
    if (auto f = standin.takeFault(req, "download-drop")) dropAt = f->params.value("at", 0LL);
    if (auto f = standin.takeFault(req, "download-flip")) flipAt = f->params.value("at", 0LL);
    auto stall = std::make_shared<standin::Stall>();
    if (auto f = standin.takeFault(req, "download-stall")) *stall = {f->params.value("at", 0LL), f->params.value("ms", 0)};
    const bool chunked = standin.takeFault(req, "download-chunked").has_value();

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        res.status = 500;
        return;
    }
    auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    res.set_header("Accept-Ranges", "bytes");
    // One buffer per reply, reused for every piece of it. Sends the next
    // piece of at most `wanted` bytes; returns its length, -1 to close.
    auto buffer = std::make_shared<std::vector<char>>(kSendPiece);
    auto provide = [file, start, size, dropAt, flipAt, stall, buffer](std::int64_t offset, std::int64_t wanted,
                                                                       httplib::DataSink& sink) -> std::int64_t {
        const std::int64_t at = start + offset;
        if (dropAt >= 0 && at >= dropAt) return -1;  // close the connection
        stall->pauseAt(at, sink);
        std::int64_t n = std::min<std::int64_t>(wanted, kSendPiece);
        if (dropAt >= 0) n = std::min(n, dropAt - at);
        n = stall->limit(at, n);
        const std::int64_t fromFile = std::max<std::int64_t>(0, std::min(n, size - at));
        if (fromFile > 0 && ::pread(*file, buffer->data(), static_cast<size_t>(fromFile), at) != fromFile) return -1;
        if (fromFile < n) std::fill(buffer->begin() + fromFile, buffer->begin() + n, 'X');  // bytes beyond the object
        if (flipAt >= at && flipAt < at + n) (*buffer)[static_cast<size_t>(flipAt - at)] ^= 0x01;
        return sink.write(buffer->data(), static_cast<size_t>(n)) ? n : -1;
    };
    if (chunked) {
        auto sent = std::make_shared<std::int64_t>(0);
        res.set_chunked_content_provider("application/octet-stream",
                                         [provide, sent, length](size_t, httplib::DataSink& sink) {
                                             if (*sent >= length) {
                                                 sink.done();
                                                 return true;
                                             }
                                             const std::int64_t n = provide(*sent, length - *sent, sink);
                                             if (n < 0) return false;
                                             *sent += n;
                                             return true;
                                         });
        return;
    }
    res.set_content_provider(static_cast<size_t>(length), "application/octet-stream",
                             [provide](size_t offset, size_t wanted, httplib::DataSink& sink) {
                                 return provide(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(wanted),
                                                sink) >= 0;
                             });
}

}  // namespace

KAVRO_STANDIN_MODULE(registerDownloadFunctions) {
    standin.function("getR2ProjectManifest", [](const FunctionCall& call) -> Json {
        const std::string projectId = readableProject(call);
        standin::previews::collect();
        // Files kept from this caller are neither listed nor counted.
        const std::vector<ws::StoredFile> all = ws::accessibleFilesOf(*call.uid, *ws::findProject(projectId));
        Json files = Json::array();
        std::int64_t signatureEdits = 0, rawPhotos = 0, rawVideos = 0;
        for (const ws::StoredFile& f : all) {
            if (!f.parentFileId.empty()) continue;  // previews and conversions travel with their original
            if (!standin::scans::isListed(f.id)) continue;  // still being scanned, or failed
            files.push_back(manifestEntry(f, all));
            if (f.category.rfind("signature_", 0) == 0) ++signatureEdits;
            else if (f.category == "raw_videos") ++rawVideos;
            else if (f.category == "raw_photos" || f.category.empty()) ++rawPhotos;
        }
        const Json counts = {{"signatureEditCount", signatureEdits}, {"rawPhotoCount", rawPhotos}, {"rawVideoCount", rawVideos}};
        return {{"project", counts}, {"files", files}};
    });

    standin.function("getR2FileUrl", [&standin](const FunctionCall& call) -> Json {
        const std::string projectId = readableProject(call);
        const auto file = ws::findFile(text(call.data, "fileId"));
        if (!file || file->projectId != projectId) fail("File not found.", 404, "NOT_FOUND");
        if (!ws::mayAccessFile(*call.uid, *ws::findProject(projectId), *file))
            fail("You do not have access to this file.", 403, "PERMISSION_DENIED");
        if (auto f = standin.takeFault(*call.request, "download-url")) return {{"url", f->params.value("url", "")}};
        std::map<std::string, std::string> params;
        const std::string exportName = text(call.data, "exportFileName");
        if (!exportName.empty()) params["filename"] = exportName;
        const bool expired = standin.takeFault(*call.request, "download-expired").has_value();
        const auto validFor = expired ? std::chrono::seconds(-60) : std::chrono::seconds(3600);
        return {{"url", objectstore::signedUrl("GET", file->objectKey, params, validFor)}};
    });

    standin.route("GET", R"(/objects/.+)", [&standin](const httplib::Request& req, httplib::Response& res) {
        serveObject(standin, req, res);
    });

    standin.route("POST", "/__control/downloads/project", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("projectId"))
            return standin::Standin::sendJson(res, 400, {{"error", "projectId required"}});
        try {
            standin::Standin::sendJson(res, 200, seedProject(body));
        } catch (const std::exception& e) {
            standin::Standin::sendJson(res, 400, {{"error", e.what()}});
        }
    });
}
