#pragma once
// The folder listing of a linked folder as the API answers it, read once:
// the reply of a folder of 100,000 sub-folders is tens of megabytes. In the
// form the API writes it (texts without escapes, integers) it is read where it
// lies, without a parser's copy of it; anything else is parsed with simdjson.
// Its entries are decrypted on several threads, each entry's texts read in
// place.
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_media/photo_models.h"

namespace kavro::mega {

// One entry of the listing after decryption, kept small: a listing of
// 100,000 folders has twice as many entries. The texts of the reply are views
// into the parsed listing, which outlives them; an absent one has no data (an
// empty one has).
struct ListingNode {
    std::string_view handle;
    std::string_view parent;
    std::string_view fileAttributes;
    std::int64_t type = 0;  // 0: file, anything else: folder
    std::int64_t size = 0;
    std::int64_t ts = 0;    // when hasTs
    QString name;  // "Untitled" when the attributes carry none
    QByteArray key;
    std::optional<QDateTime> date;  // of `ts`
    bool hasTs = false;
    bool supported = false;  // a file of a supported kind
    bool decrypted = false;  // false: the entry failed and is no node at all

    bool isFile() const { return type == 0; }
    bool hasParent() const { return parent.data() != nullptr; }
};

// A folder-listing reply, parsed. Raises the MegaException of an API error
// code, of a reply that is not a non-empty array ("The photo service
// returned an unexpected response.") and of a result without an array "f"
// ("This folder is no longer available.").
class ParsedListing {
public:
    // `readableAfter`: bytes that may be read behind the reply's end; with
    // enough of them the reply is read where it lies, without a copy, and
    // must outlive the listing.
    explicit ParsedListing(std::string_view reply, std::size_t readableAfter = 0);
    ~ParsedListing();
    ParsedListing(const ParsedListing&) = delete;
    ParsedListing& operator=(const ParsedListing&) = delete;

    // The entries that are objects.
    std::size_t size() const;

    // The share's root: the first entry one of whose key entries is owned by
    // the entry's own handle.
    std::optional<std::string_view> rootHandle() const;

    // Every entry decrypted with the link's key, on several threads, in the
    // listing's order; an entry that fails is not `decrypted`.
    std::vector<ListingNode> decrypt(const QByteArray& folderKey) const;

    // One entry decrypted on the calling thread: the node, or none with the
    // message of the format error in `failure` ("Unable to decrypt node: …").
    std::optional<ListingNode> decryptOne(std::size_t index, const QByteArray& folderKey, std::string& failure) const;

private:
    struct Document;
    std::unique_ptr<Document> document_;
};

// The order of supported files: their names lower-cased, compared by UTF-16
// code units. An ASCII name is lowered as it is read; `lowerName` holds any
// other lowered before (the same for the other). Negative, zero or positive.
int compareLowerNames(const QString& a, const QString& lowerA, const QString& b, const QString& lowerB);

// The record of a supported file, read through `folderHandle`.
RawPhoto photoOf(const ListingNode& node, const QString& folderHandle);

// A JSON text from the photo service read leniently, as parseBoundedJson
// reads it, except that a number beyond a double's range reads as one at its
// edge (like any number beyond 64 bits, it fits no integer: a field holding
// it counts as missing) and a text holding a NUL byte is no JSON.
Json parseMegaJson(std::string_view text);

// A listing's text of the given entries (nlohmann values), as the API would
// answer it: [{"f": [...]}].
std::string listingReplyOf(const std::vector<Json>& entries);

}  // namespace kavro::mega
