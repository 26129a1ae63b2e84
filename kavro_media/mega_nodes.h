#pragma once
// Folder links and the decrypted folder listing of a MEGA public folder, and
// the rules that turn its folders into collections. Pure functions: the
// service feeds them what the API answered.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "kavro_common/config.h"
#include "kavro_common/lenient_json.h"
#include "kavro_media/photo_models.h"

namespace kavro::mega {

struct FolderLink {
    QString handle;  // the public folder handle
    QByteArray key;  // the folder's 16-byte master key
};

// "https://<web domain>/folder/<handle>#<key>[/…]"; raises MegaException with
// the user-facing reason otherwise, before anything is sent.
FolderLink parseFolderLink(const QString& text, const KavroConfig& config = KavroConfig::current());

// One entry of the folder listing after decryption.
struct DecryptedNode {
    QString h;
    std::optional<QString> p;
    std::int64_t t = 0;  // 0: file, anything else: folder
    std::int64_t s = 0;
    std::optional<std::int64_t> ts;
    QString n;
    QByteArray key;  // 16 bytes for folders, 32 for files
    std::optional<QString> fa;

    bool isFile() const { return t == 0; }
};

// Unwraps the node key with the folder key (each "/"-separated key entry in
// turn, "owner:key" or "key") and decrypts the attributes; raises a format
// error "Unable to decrypt node: …" when no key entry works.
DecryptedNode decryptNode(const Json& entry, const QByteArray& folderKey);

// The share's root: the first entry one of whose key entries is owned by the
// entry's own handle; none when no entry qualifies.
std::optional<QString> sharedFolderRootHandle(const std::vector<Json>& entries);

// JPEG, the camera RAW formats and the video formats (upper-case extension).
bool isSupportedExtension(const QString& upperExtension);
bool isSupportedFile(const RawPhoto& photo);
bool isSupportedFileName(QStringView name);

class ParsedListing;

// The collection tree of a listing: entries that fail to decrypt are
// skipped, folders become collections, a special "kavro" sub-folder provides
// the category collections.
PhotoCollection collectionTree(const ParsedListing& listing, const FolderLink& link);
// The same for listing entries given one by one.
PhotoCollection collectionTree(const std::vector<Json>& entries, const FolderLink& link);

}  // namespace kavro::mega
