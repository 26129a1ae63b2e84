#pragma once
// Writes a MEGA public folder for the stand-in's --linked-folder from plain
// files, with our own implementation of MEGA's key scheme: DIR/linked.json
// and DIR/blobs/<handle>. Tests and benchmarks use it to make folders with
// nested sub-folders, stored thumbnails and nodes no key opens.
#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <optional>

#include "kavro_common/lenient_json.h"
#include "kavro_media/photo_models.h"

namespace kavro::test {

struct MegaFileOptions {
    std::optional<std::int64_t> ts;
    std::optional<QByteArray> thumbnail;  // kept as MEGA's stored thumbnail (attribute type 0)
    std::optional<QString> handle;        // a handle of the test's choosing
    bool undecryptable = false;           // attributes that no key opens

    static MegaFileOptions dated(std::int64_t ts) {
        MegaFileOptions o;
        o.ts = ts;
        return o;
    }
    static MegaFileOptions withThumbnail(QByteArray jpeg) {
        MegaFileOptions o;
        o.thumbnail = std::move(jpeg);
        return o;
    }
    static MegaFileOptions withHandle(QString handle) {
        MegaFileOptions o;
        o.handle = std::move(handle);
        return o;
    }
    static MegaFileOptions broken() {
        MegaFileOptions o;
        o.undecryptable = true;
        return o;
    }
};

class MegaFolderWriter {
public:
    // Blobs go into `dir`/blobs as files are added; finish() writes linked.json.
    MegaFolderWriter(QString dir, QString rootName, std::optional<std::int64_t> ts = {});

    const QString& rootHandle() const { return rootHandle_; }
    const QString& publicHandle() const { return publicHandle_; }
    const QByteArray& folderKey() const { return folderKey_; }

    QString addFolder(const QString& parent, const QString& name, std::optional<std::int64_t> ts = {});
    QString addFile(const QString& parent, const QString& name, const QByteArray& content, MegaFileOptions options = {});
    // Streams `source` (any size) through the cipher and the MAC.
    QString addFileFrom(const QString& parent, const QString& name, const QString& source,
                        MegaFileOptions options = {});
    // A file that exists only in the listing, without content (large listings).
    QString addListedFile(const QString& parent, const QString& name, std::int64_t size,
                          std::optional<std::int64_t> ts = {});
    // A node exactly as given (odd cases).
    void addNode(Json node) { nodes_.push_back(std::move(node)); }
    // The listing's nodes as finish() writes them.
    const Json& nodes() const { return nodes_; }

    // The photo record the reader would make of a file node.
    RawPhoto photo(const QString& handle) const;
    QString blobPath(const QString& handle) const;

    // Writes linked.json; returns the folder's link.
    QString finish() const;
    QString link() const;

private:
    QString newHandle() const;
    QString wrap(const QByteArray& nodeKey) const;
    Json node(const QString& handle, const QString& parent, int type, const QString& name, const QByteArray& key,
              std::optional<std::int64_t> ts, bool undecryptable) const;

    QString dir_;
    QString publicHandle_;
    QByteArray folderKey_;
    QString rootHandle_;
    Json nodes_ = Json::array();
    Json attributes_ = Json::object();
    QHash<QString, RawPhoto> photos_;
};

}  // namespace kavro::test
