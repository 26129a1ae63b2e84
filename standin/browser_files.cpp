// Stand-in control for image tests and the collection browser: stored files
// with real bytes (images), added to a collection that already exists.
//
//   POST /__control/browser/files {"projectId",
//        "files": [{"id", "name", "category", "contentType", "parentFileId",
//                   "base64" (the object's bytes; empty when absent)}],
//        "generate": {"count", "prefix", "digits", "extension", "category",
//                     "contentType", "base64", "distinct"}}
//   adds the listed files, then `count` generated ones named prefix + zero-
//   padded number + extension, all with the same bytes: in one shared object,
//   or each in its own object (and so with its own address) when "distinct"
//   is true. Replies
//   {"files": [{"id", "url"}]} with a signed GET address per listed file.
#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "standin/object_store.h"
#include "standin/standin.h"
#include "standin/workspace_state.h"

namespace {

using standin::Json;
namespace ws = standin::workspace;
namespace objectstore = standin::objectstore;

std::string decodeBase64(const std::string& text) {
    if (text.empty()) return {};
    if (text.size() % 4 != 0) throw std::runtime_error("base64 length");
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("invalid base64");
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

ws::StoredFile fileFrom(const std::string& projectId, const std::string& ownerUid, const Json& f) {
    ws::StoredFile file;
    file.id = f.value("id", ws::newId("f_"));
    file.projectId = projectId;
    file.ownerUid = ownerUid;
    file.name = f.value("name", file.id);
    file.category = f.value("category", "");
    file.contentType = f.value("contentType", "");
    file.parentFileId = f.value("parentFileId", "");
    return file;
}

Json addFiles(const Json& body) {
    const std::string projectId = body.at("projectId").get<std::string>();
    const auto project = ws::findProject(projectId);
    if (!project) throw std::runtime_error("unknown collection");
    Json out = Json::array();
    for (const Json& f : body.value("files", Json::array())) {
        ws::StoredFile file = fileFrom(projectId, project->ownerUid, f);
        const std::string bytes = decodeBase64(f.value("base64", ""));
        file.objectKey = "objects/" + projectId + "/" + file.id + "-" + std::to_string(ws::nowMs());
        objectstore::putBytes(file.objectKey, bytes, file.contentType);
        file.size = static_cast<std::int64_t>(bytes.size());
        ws::addFile(file);
        out.push_back({{"id", file.id}, {"url", objectstore::signedUrl("GET", file.objectKey)}});
    }
    if (body.contains("generate")) {
        const Json& g = body["generate"];
        const std::string bytes = decodeBase64(g.value("base64", ""));
        const std::string shared = "objects/" + projectId + "/generated-" + ws::newId("g_");
        const bool distinct = g.value("distinct", false);
        if (!distinct) objectstore::putBytes(shared, bytes, g.value("contentType", ""));
        const int count = g.value("count", 0);
        const int digits = g.value("digits", 5);
        for (int i = 0; i < count; ++i) {
            char number[32];
            std::snprintf(number, sizeof number, "%0*d", digits, i);
            Json spec = {{"id", projectId + "-g" + number},
                         {"name", g.value("prefix", "IMG_") + number + g.value("extension", ".jpg")},
                         {"category", g.value("category", "signature_full")},
                         {"contentType", g.value("contentType", "image/jpeg")}};
            ws::StoredFile file = fileFrom(projectId, project->ownerUid, spec);
            file.objectKey = distinct ? shared + "-" + number : shared;
            if (distinct) objectstore::putBytes(file.objectKey, bytes, file.contentType);
            file.size = static_cast<std::int64_t>(bytes.size());
            ws::addFile(file);
        }
    }
    return {{"files", out}};
}

}  // namespace

KAVRO_STANDIN_MODULE(registerBrowserFiles) {
    standin.route("POST", "/__control/browser/files", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("projectId"))
            return standin::Standin::sendJson(res, 400, {{"error", "projectId required"}});
        try {
            standin::Standin::sendJson(res, 200, addFiles(body));
        } catch (const std::exception& e) {
            standin::Standin::sendJson(res, 400, {{"error", e.what()}});
        }
    });
}
