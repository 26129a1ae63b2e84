// The linked-folder API: the command endpoint ("f" listing, "g" download
// address, "ufa" attribute server), ranged downloads of the encrypted blobs
// on an approved-looking storage host and the file-attribute server, all
// served from folders on disk (see mega_folders.h).
//
// Faults, besides the generic ones (status, body, delay and count on "/cs"
// or "/dl/", e.g. {"path": "/cs", "body": "[-3]", "count": 2}):
//   on GET /dl/…  "mega-drop" {"at": N}      the connection closes after file byte N
//                 "mega-corrupt" {"at": N}   file byte N is flipped
//                 "mega-extra-byte"          one byte more than asked for
//                 "mega-short" {"send": K}   only K bytes, declared as the whole answer
//                 "mega-stall" {"at": N, "ms": M}  the body pauses M ms once at file byte N
//   on POST /cs   "mega-wrong-size" {"delta": D}  "g" reports the size + D
//                                     {"size": V}   "g" reports V (any JSON value) as the size
//
// Control interface:
//   POST /__control/mega/folder {"dir"} → {"link"}: serve a folder written meanwhile
//   POST /__control/mega/link {"uid", "link", "id", "creatorName", "createdAt"}:
//        add a served link to an account's linked folders
#include <openssl/evp.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavro_common/build_config.h"
#include "standin/mega_folders.h"
#include "standin/standin.h"
#include "standin/workspace_state.h"

namespace standin {
namespace {

constexpr size_t kSendChunk = 256 * 1024;

// A served folder never changes once loaded: commands share it read-only,
// so that answering one does not copy a listing of 200,000 nodes.
struct ServedFolder {
    std::string publicHandle;
    std::string folderKey;
    std::string blobDir;
    Json nodes = Json::array();
    std::string listing;                            // {"f": nodes} as sent, made once
    std::map<std::string, std::size_t> nodeByHandle;  // index in `nodes`
};

struct MegaState {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const ServedFolder>> folders;  // by public handle
    std::map<std::string, std::string> attributes;             // attribute handle (8 bytes) → encrypted bytes
};

MegaState& state() {
    static MegaState s;
    return s;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// Standard base64 (with or without padding) and base64url.
std::string base64Decode(std::string text) {
    for (char& c : text) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (text.size() % 4 != 0) text += '=';
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("bad base64");
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long long fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string webLink(const ServedFolder& f) {
    return std::string("https://") + KAVRO_CFG_MEDIA_DOMAIN_PRIMARY + "/folder/" + f.publicHandle + "#" + f.folderKey;
}

std::string storageHost(const char* node) {
    return std::string(node) + ".userstorage." + KAVRO_CFG_MEDIA_DOMAIN_SECOND;
}

// The file name of a node's blob: the handle, with "%" and "/" written as
// %25 and %2F so that no handle can step out of the blobs folder.
std::string blobName(const std::string& handle) {
    std::string out;
    for (char c : handle) {
        if (c == '%') out += "%25";
        else if (c == '/') out += "%2F";
        else out += c;
    }
    return out == "." || out == ".." ? std::string() : out;
}

// The blob of a node, or empty when the token names nothing served.
std::string blobPath(const std::string& token, std::string* nodeHandle = nullptr) {
    const std::string decoded = unhex(token);
    const size_t cut = decoded.find('\n');
    if (cut == std::string::npos) return {};
    MegaState& s = state();
    std::lock_guard lock(s.mutex);
    const auto folder = s.folders.find(decoded.substr(0, cut));
    if (folder == s.folders.end()) return {};
    const std::string handle = decoded.substr(cut + 1);
    const auto node = folder->second->nodeByHandle.find(handle);
    if (node == folder->second->nodeByHandle.end()) return {};
    if (nodeHandle) *nodeHandle = handle;
    const std::string name = blobName(handle);
    return name.empty() ? std::string() : folder->second->blobDir + "/" + name;
}

// ---- Commands ------------------------------------------------------------------------

// One command's answer as JSON text: the listing is sent as it was made.
std::string runCommand(Standin& standin, const httplib::Request& req, const ServedFolder& folder, const Json& command) {
    if (!command.is_object()) return "-2";
    const std::string a = command.value("a", "");
    if (a == "f") return folder.listing;
    if (a == "g") {
        const std::string n = command.value("n", "");
        const auto node = folder.nodeByHandle.find(n);
        if (node == folder.nodeByHandle.end() || folder.nodes[node->second].value("t", 1) != 0) return "-9";
        const std::string name = blobName(n);
        long long size = name.empty() ? -1 : fileSize(folder.blobDir + "/" + name);
        if (size < 0) return "-9";
        Json reported = size;
        if (auto fault = standin.takeFault(req, "mega-wrong-size"))
            reported = fault->params.contains("size") ? fault->params["size"]
                                                      : Json(size + fault->params.value("delta", 0LL));
        return Json{{"s", reported},
                    {"at", folder.nodes[node->second].value("a", "")},
                    {"g", "https://" + storageHost("gfs270n301") + "/dl/" + hex(folder.publicHandle + "\n" + n)}}
            .dump();
    }
    if (a == "ufa") return Json{{"p", "https://" + storageHost("fa") + "/fa/" + hex(folder.publicHandle)}}.dump();
    return "-2";
}

void handleCommands(Standin& standin, const httplib::Request& req, httplib::Response& res) {
    if (!req.ssl) return Standin::sendJson(res, 404, Json{{"error", "not found"}});
    const Json commands = Json::parse(req.body, nullptr, false);
    if (!commands.is_array()) return Standin::sendJson(res, 200, Json(-2));
    std::shared_ptr<const ServedFolder> folder;
    {
        MegaState& s = state();
        std::lock_guard lock(s.mutex);
        const auto it = s.folders.find(req.get_param_value("n"));
        if (it == s.folders.end()) {
            Json errors = Json::array();
            for (size_t i = 0; i < commands.size(); ++i) errors.push_back(-9);
            return Standin::sendJson(res, 200, errors);
        }
        folder = it->second;
    }
    std::string out = "[";
    for (const Json& command : commands) {
        if (out.size() > 1) out += ',';
        out += runCommand(standin, req, *folder, command);
    }
    out += ']';
    // Not compressed: cpp-httplib compresses "application/json" with brotli
    // at its highest quality, which takes the stand-in tens of seconds for the
    // listing of a folder of 100,000 sub-folders.
    res.status = 200;
    res.set_content(std::move(out), "application/json; charset=utf-8");
}

// ---- Blobs and attributes --------------------------------------------------------------

struct Fd {
    int fd = -1;
    explicit Fd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void handleDownload(Standin& standin, const httplib::Request& req, httplib::Response& res) {
    if (!req.ssl) return Standin::sendJson(res, 404, Json{{"error", "not found"}});
    const std::string path = blobPath(req.matches[1]);
    const long long size = path.empty() ? -1 : fileSize(path);
    if (size < 0) {
        res.status = 404;
        return res.set_content("not found", "text/plain");
    }
    long long start = 0, end = size - 1;
    if (req.matches.size() > 3 && req.matches[2].length() > 0) {
        start = std::stoll(req.matches[2]);
        end = std::min(std::stoll(req.matches[3]), size - 1);
    }
    if (start > end || start >= size) {
        res.status = 416;
        return res.set_content("bad range", "text/plain");
    }
    long long length = end - start + 1;
    long long dropAt = -1, corruptAt = -1;
    bool extraByte = false;
    auto stall = std::make_shared<Stall>();
    if (auto f = standin.takeFault(req, "mega-stall")) *stall = {f->params.value("at", 0LL), f->params.value("ms", 0)};
    if (auto f = standin.takeFault(req, "mega-drop")) dropAt = f->params.value("at", 0LL);
    if (auto f = standin.takeFault(req, "mega-corrupt")) corruptAt = f->params.value("at", 0LL);
    if (standin.takeFault(req, "mega-extra-byte")) extraByte = true;
    if (auto f = standin.takeFault(req, "mega-short")) length = std::min(length, f->params.value("send", 0LL));
    const long long declared = length + (extraByte ? 1 : 0);

    auto file = std::make_shared<Fd>(path);
    res.status = 200;
    res.set_content_provider(
        static_cast<size_t>(declared), "application/octet-stream",
        [file, start, length, dropAt, corruptAt, stall](size_t offset, size_t want, httplib::DataSink& sink) {
            const long long at = start + static_cast<long long>(offset);
            if (dropAt >= 0 && at >= dropAt) return false;  // drop the connection
            stall->pauseAt(at, sink);
            if (static_cast<long long>(offset) >= length) {
                sink.write("\x5a", 1);  // the byte beyond what was asked for
                return true;
            }
            long long n = std::min<long long>({static_cast<long long>(want), static_cast<long long>(kSendChunk),
                                               length - static_cast<long long>(offset)});
            if (dropAt >= 0) n = std::min(n, dropAt - at);
            n = stall->limit(at, n);
            std::string buffer(static_cast<size_t>(n), '\0');
            const ssize_t got = ::pread(file->fd, buffer.data(), buffer.size(), at);
            if (got != n) return false;
            if (corruptAt >= at && corruptAt < at + n) buffer[static_cast<size_t>(corruptAt - at)] ^= 0x01;
            return sink.write(buffer.data(), buffer.size());
        });
}

void handleAttributes(const httplib::Request& req, httplib::Response& res) {
    if (!req.ssl) return Standin::sendJson(res, 404, Json{{"error", "not found"}});
    std::string out;
    MegaState& s = state();
    std::lock_guard lock(s.mutex);
    for (size_t i = 0; i + 8 <= req.body.size(); i += 8) {
        const std::string handle = req.body.substr(i, 8);
        const auto it = s.attributes.find(handle);
        if (it == s.attributes.end()) continue;
        const auto length = static_cast<std::uint32_t>(it->second.size());
        out += handle;
        for (int b = 0; b < 4; ++b) out += static_cast<char>((length >> (8 * b)) & 0xFF);
        out += it->second;
    }
    res.status = 200;
    res.set_content(out, "application/octet-stream");
}

// ---- Control -----------------------------------------------------------------------------

void addLink(const std::string& uid, const Json& entry) {
    workspace::updateAccount(uid, [&entry](workspace::Account& a) {
        if (!a.linkedCollections.is_array()) a.linkedCollections = Json::array();
        a.linkedCollections.push_back(entry);
    });
}

Json linkEntry(const std::string& link, const std::string& id) {
    return Json{{"id", id}, {"collectionUrl", link}, {"creatorName", "MEGA"}, {"createdAt", workspace::nowMs()}};
}

}  // namespace

std::string serveLinkedFolder(const std::string& dir) {
    const Json spec = Json::parse(readFile(dir + "/linked.json"), nullptr, false);
    if (!spec.is_object() || !spec.contains("nodes") || !spec["nodes"].is_array())
        throw std::runtime_error(dir + "/linked.json is not a linked folder");
    auto folder = std::make_shared<ServedFolder>();
    folder->publicHandle = spec.value("publicHandle", "");
    folder->folderKey = spec.value("folderKey", "");
    folder->blobDir = dir + "/blobs";
    if (folder->publicHandle.empty() || base64Decode(folder->folderKey).size() != 16)
        throw std::runtime_error(dir + "/linked.json lacks its handle or key");
    folder->nodes = spec["nodes"];
    folder->listing = Json{{"f", folder->nodes}}.dump();
    for (std::size_t i = 0; i < folder->nodes.size(); ++i) {
        const Json& node = folder->nodes[i];
        if (node.is_object() && node.value("h", Json()).is_string()) folder->nodeByHandle[node["h"]] = i;
    }
    std::map<std::string, std::string> attributes;
    const auto stored = spec.find("fileAttributes");
    if (stored != spec.end() && stored->is_object())
        for (const auto& [handle, data] : stored->items())
            if (data.is_string()) attributes[base64Decode(handle)] = base64Decode(data.get<std::string>());
    const std::string link = webLink(*folder);
    MegaState& s = state();
    std::lock_guard lock(s.mutex);
    s.attributes.insert(attributes.begin(), attributes.end());
    s.folders[folder->publicHandle] = std::move(folder);
    return link;
}

void linkFolderToDemoAccounts(Standin& standin, const std::string& link) {
    if (!standin.demo) return;
    standin.onStart.push_back([link] {
        for (const char* uid : {"demo-professional", "demo-recipient"}) addLink(uid, linkEntry(link, "mega-demo"));
    });
}

}  // namespace standin

KAVRO_STANDIN_MODULE(registerMegaFolders) {
    using namespace standin;
    standin.route("POST", "/cs", [&standin](const httplib::Request& req, httplib::Response& res) {
        handleCommands(standin, req, res);
    });
    standin.route("GET", R"(/dl/([0-9a-f]+)(?:/(\d+)-(\d+))?)", [&standin](const httplib::Request& req, httplib::Response& res) {
        handleDownload(standin, req, res);
    });
    standin.route("POST", R"(/fa/([0-9a-f]+))", handleAttributes);

    standin.route("POST", "/__control/mega/folder", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = Json::parse(req.body, nullptr, false);
        try {
            Standin::sendJson(res, 200, Json{{"link", serveLinkedFolder(body.value("dir", ""))}});
        } catch (const std::exception& e) {
            Standin::sendJson(res, 400, Json{{"error", e.what()}});
        }
    });
    standin.route("POST", "/__control/mega/link", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || body.value("uid", "").empty() || body.value("link", "").empty())
            return Standin::sendJson(res, 400, Json{{"error", "uid and link are required"}});
        Json entry = linkEntry(body["link"], body.value("id", "mega"));
        if (body.contains("creatorName")) entry["creatorName"] = body["creatorName"];
        if (body.contains("createdAt")) entry["createdAt"] = body["createdAt"];
        addLink(body["uid"], entry);
        Standin::sendJson(res, 200, Json{{"ok", true}});
    });
}
