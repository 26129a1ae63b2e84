#include "kavro_media/mega_nodes.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <array>

#include "kavro_common/errors.h"
#include "kavro_media/mega_crypto.h"

namespace kavro::mega {
namespace {

QString qtext(const std::string& s) { return QString::fromStdString(s); }

QString folded(const QString& name) { return name.trimmed().toLower(); }

// Seconds beyond the range of calendar dates count as none.
std::optional<QDateTime> dateOf(const std::optional<std::int64_t>& ts) {
    constexpr std::int64_t kDateRange = 8'640'000'000'000;
    if (!ts || *ts > kDateRange || *ts < -kDateRange) return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(*ts);
}

// Listing entries are read in place, by the lenient rules: absent or null
// is missing, another type than the expected one fails the entry.
const Json& fieldOf(const Json& object, const char* key) {
    static const Json none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

std::optional<QString> optionalTextOf(const Json& object, const char* key) {
    const Json& value = fieldOf(object, key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw TypeError(std::string("The field ") + key + " is not a text.");
    return qtext(value.get<std::string>());
}

// A number beyond the 64-bit range counts as missing.
std::optional<std::int64_t> entryNumber(const Json& object, const char* key) {
    const Json& value = fieldOf(object, key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_number()) throw TypeError(std::string("The field ") + key + " is not a number.");
    return truncatedIntegerOrNone(value);
}

QStringList keyEntries(const Json& k) {
    if (!k.is_string()) return {};
    return qtext(k.get<std::string>()).split(QLatin1Char('/'));
}

// The decrypted listing with the lookups that building folders needs: nodes
// by handle, every node's children by parent handle, and the supported files
// sorted by lower-cased name.
class Listing {
public:
    Listing(const std::vector<Json>& entries, const FolderLink& link) {
        for (const Json& entry : entries) {
            try {
                DecryptedNode node = decryptNode(entry, link.key);
                if (index_.contains(node.h)) continue;
                index_.insert(node.h, nodes_.size());
                nodes_.push_back(std::move(node));
            } catch (const std::exception&) {
                // An entry this key cannot open is not part of what the link shares.
            }
        }
        for (std::size_t i = 0; i < nodes_.size(); ++i)
            if (nodes_[i].p) children_[*nodes_[i].p].push_back(i);

        std::vector<std::pair<QString, std::size_t>> supported;  // lower-cased name, node
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            const DecryptedNode& node = nodes_[i];
            if (!node.isFile()) continue;
            RawPhoto photo{node.h, node.n, node.s, dateOf(node.ts), link.handle, node.key, node.fa};
            if (!isSupportedFile(photo)) continue;
            supported.emplace_back(node.n.toLower(), i);
            files_.push_back(std::move(photo));
        }
        std::vector<std::size_t> order(files_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&supported](std::size_t a, std::size_t b) {
            return QString::compare(supported[a].first, supported[b].first, Qt::CaseSensitive) < 0;
        });
        std::vector<RawPhoto> sorted;
        sorted.reserve(files_.size());
        fileRank_.assign(nodes_.size(), kNone);
        nameGroup_.reserve(files_.size());
        for (std::size_t rank = 0; rank < order.size(); ++rank) {
            const auto& [lower, node] = supported[order[rank]];
            fileRank_[node] = rank;
            const bool sameName = rank > 0 && lower == supported[order[rank - 1]].first;
            nameGroup_.push_back(rank == 0 ? 0 : nameGroup_.back() + (sameName ? 0 : 1));
            sorted.push_back(std::move(files_[order[rank]]));
        }
        files_ = std::move(sorted);
    }

    static constexpr std::size_t kNone = std::size_t(-1);

    const DecryptedNode* node(const QString& handle) const {
        const auto it = index_.constFind(handle);
        return it == index_.cend() ? nullptr : &nodes_[*it];
    }
    const std::vector<DecryptedNode>& nodes() const { return nodes_; }
    // Node indices whose parent is `handle`, in listing order.
    const std::vector<std::size_t>& childrenOf(const QString& handle) const {
        static const std::vector<std::size_t> none;
        const auto it = children_.constFind(handle);
        return it == children_.cend() ? none : *it;
    }
    const std::vector<RawPhoto>& files() const { return files_; }  // sorted by name
    // The node's place in files(), or kNone for anything but a supported file.
    std::size_t fileRank(std::size_t node) const { return fileRank_[node]; }
    // Equal for files whose lower-cased names are equal, rising with the name.
    const std::vector<std::size_t>& nameGroups() const { return nameGroup_; }

    QString collectionName(const std::optional<QString>& root) const {
        std::optional<QString> name;
        if (root)
            if (const DecryptedNode* r = node(*root)) name = r->n;
        if (!name && !files_.empty()) {
            QSet<QString> parents;
            bool orphan = false;
            for (const RawPhoto& f : files_) {
                const auto& p = node(f.id)->p;
                if (p) parents.insert(*p);
                else orphan = true;
            }
            if (!orphan && parents.size() == 1)
                if (const DecryptedNode* parent = node(*parents.begin())) name = parent->n;
        }
        if (!name) {
            for (const DecryptedNode& n : nodes_) {
                if (n.isFile()) continue;
                name = n.n;
                break;
            }
        }
        return name && !name->isEmpty() ? *name : QStringLiteral("Photo collection");
    }

private:
    std::vector<DecryptedNode> nodes_;
    QHash<QString, std::size_t> index_;
    QHash<QString, std::vector<std::size_t>> children_;
    std::vector<RawPhoto> files_;
    std::vector<std::size_t> fileRank_;
    std::vector<std::size_t> nameGroup_;
};

// The files of every built folder, in the order folders were entered: the
// files below a folder are one stretch of it, so each folder's list is made
// from that stretch only when it is read.
class FolderFiles : public PhotoList::Source {
public:
    FolderFiles(std::vector<RawPhoto> files, std::vector<std::size_t> nameGroups)
        : files_(std::move(files)), nameGroups_(std::move(nameGroups)) {
        offsets_.push_back(0);
    }
    // The next folder's own files (ranks in files()), in rising order.
    void addFolder(const std::vector<std::size_t>& ranks) {
        ranks_.insert(ranks_.end(), ranks.begin(), ranks.end());
        offsets_.push_back(ranks_.size());
    }
    // Folders [first, last) in the order they were added.
    std::vector<RawPhoto> photos(std::size_t first, std::size_t last) const override {
        std::vector<std::size_t> ranks(ranks_.begin() + std::ptrdiff_t(offsets_[first]),
                                       ranks_.begin() + std::ptrdiff_t(offsets_[last]));
        // By name; equal names keep the order of the folders, as the files of a
        // folder followed by those of its sub-folders, each sorted, would.
        std::stable_sort(ranks.begin(), ranks.end(),
                         [this](std::size_t a, std::size_t b) { return nameGroups_[a] < nameGroups_[b]; });
        std::vector<RawPhoto> out;
        out.reserve(ranks.size());
        for (std::size_t rank : ranks) out.push_back(files_[rank]);
        return out;
    }

private:
    std::vector<RawPhoto> files_;
    std::vector<std::size_t> nameGroups_;
    std::vector<std::size_t> ranks_;
    std::vector<std::size_t> offsets_;
};

// Builds the collection tree of a root folder without recursion: one pass
// enters the folders depth first with one path set (a folder met again on
// its own path is left empty), a second pass assembles them bottom up.
class TreeBuilder {
public:
    explicit TreeBuilder(const Listing& listing) : listing_(listing) {}

    PhotoCollection build(const QString& root, const QString& name) {
        enterAll(root, name);
        findRootCircle(root);
        auto files = std::make_shared<FolderFiles>(listing_.files(), listing_.nameGroups());
        for (const Folder& folder : folders_) files->addFolder(folder.files);
        std::vector<PhotoCollection> built(folders_.size());
        std::vector<char> circleBelow(folders_.size(), 0);
        for (std::size_t i = folders_.size(); i-- > 0;) {
            if (folders_[i].again) {
                built[i].name = folders_[i].name;
                continue;
            }
            built[i] = assemble(i, files, built, circleBelow);
        }
        return std::move(built[0]);
    }

private:
    struct Folder {
        QString handle;
        QString name;
        bool again = false;                  // met again on its own path: left empty
        const DecryptedNode* special = nullptr;
        std::vector<const DecryptedNode*> subFolders;  // in listing order, the special one left out
        std::vector<std::size_t> kids;       // folder indices, in listing order
        std::vector<std::size_t> files;      // ranks of its own supported files, rising
        std::size_t end = 0;                 // one past the last folder entered below it
    };

    std::size_t enter(const QString& handle, const QString& name) {
        const std::size_t index = folders_.size();
        Folder folder;
        folder.handle = handle;
        folder.name = name;
        folder.again = path_.contains(handle);
        if (!folder.again) {
            path_.insert(handle);
            for (std::size_t node : listing_.childrenOf(handle)) {
                const DecryptedNode& sub = listing_.nodes()[node];
                if (sub.isFile()) {
                    if (listing_.fileRank(node) != Listing::kNone) folder.files.push_back(listing_.fileRank(node));
                } else if (!folder.special && folded(sub.n) == QLatin1String("kavro")) {
                    folder.special = &sub;
                } else {
                    folder.subFolders.push_back(&sub);
                }
            }
            std::sort(folder.files.begin(), folder.files.end());
        }
        folder.end = index + 1;
        folders_.push_back(std::move(folder));
        return index;
    }

    void enterAll(const QString& root, const QString& name) {
        std::vector<std::pair<std::size_t, std::size_t>> stack;  // folder, next sub-folder
        stack.emplace_back(enter(root, name), 0);
        while (!stack.empty()) {
            const auto [index, next] = stack.back();
            if (next < folders_[index].subFolders.size()) {
                ++stack.back().second;
                const DecryptedNode* sub = folders_[index].subFolders[next];
                const std::size_t child = enter(sub->h, sub->n);
                folders_[index].kids.push_back(child);
                if (!folders_[child].again) stack.emplace_back(child, 0);
                continue;
            }
            folders_[index].end = folders_.size();
            path_.remove(folders_[index].handle);
            folders_[index].subFolders = {};
            stack.pop_back();
        }
    }

    // The folders on the root's own circle of parents, when it has one.
    void findRootCircle(const QString& root) {
        const DecryptedNode* current = listing_.node(root);
        QSet<QString> seen{root};
        while (current && current->p) {
            if (*current->p == root) {
                circle_ = std::move(seen);
                return;
            }
            if (seen.contains(*current->p)) return;
            current = listing_.node(*current->p);
            if (current) seen.insert(current->h);
        }
    }

    // Ranks of every supported file whose chain of parents reaches `folder`.
    std::vector<std::size_t> filesBelow(const QString& folder) {
        std::vector<std::size_t> out;
        QSet<QString> visited{folder};
        std::vector<const QString*> pending{&folder};
        while (!pending.empty()) {
            const QString* handle = pending.back();
            pending.pop_back();
            for (std::size_t node : listing_.childrenOf(*handle)) {
                const DecryptedNode& child = listing_.nodes()[node];
                if (visited.contains(child.h)) continue;
                visited.insert(child.h);
                if (listing_.fileRank(node) != Listing::kNone) out.push_back(listing_.fileRank(node));
                pending.push_back(&child.h);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<RawPhoto> photosOf(const std::vector<std::size_t>& ranks) const {
        std::vector<RawPhoto> out;
        out.reserve(ranks.size());
        for (std::size_t rank : ranks) out.push_back(listing_.files()[rank]);
        return out;
    }

    PhotoCollection assemble(std::size_t index, const std::shared_ptr<FolderFiles>& files,
                             std::vector<PhotoCollection>& built, std::vector<char>& circleBelow) {
        const Folder& folder = folders_[index];
        PhotoCollection out;
        out.name = folder.name;
        out.photos = PhotoList(files, index, folder.end);

        // A category folder on the root's circle holds every file, the direct
        // files of each folder above it included: those are then in a child's
        // downloads and are not loose.
        bool directInChildren = false;
        out.children.reserve(folder.kids.size() + 1);
        for (std::size_t kid : folder.kids) {
            directInChildren = directInChildren || circleBelow[kid];
            circleBelow[index] = circleBelow[index] || circleBelow[kid];
            out.children.push_back(std::move(built[kid]));
        }
        sortChildren(out.children);

        const DecryptedNode* self = listing_.node(folder.handle);
        out.date = self ? dateOf(self->ts) : std::nullopt;
        out.handle = folder.handle;
        out.hasCategoryFolder = folder.special != nullptr;

        if (!folder.special && !out.children.empty() && !directInChildren && !folder.files.empty()) {
            PhotoCollection loose;
            loose.name = folder.name;
            loose.photos = photosOf(folder.files);
            loose.date = out.date;
            loose.handle = folder.handle + QStringLiteral("-loose");
            out.children.push_back(std::move(loose));
        }

        if (folder.special) {
            static const std::array<std::pair<const char*, const char*>, 3> kinds{{
                {"insta", "Instagram"}, {"fb", "Facebook & Status"}, {"full", "Full Quality"}}};
            for (const auto& [folderName, label] : kinds) {
                PhotoCollection category;
                category.name = QString::fromUtf8(label);
                for (std::size_t node : listing_.childrenOf(folder.special->h)) {
                    const DecryptedNode& sub = listing_.nodes()[node];
                    if (sub.isFile() || folded(sub.n) != QLatin1String(folderName)) continue;
                    category.date = dateOf(sub.ts);
                    category.photos = photosOf(filesBelow(sub.h));
                    if (circle_.contains(sub.h)) circleBelow[index] = 1;
                    break;
                }
                out.categories.push_back(std::move(category));
            }
        }
        return out;
    }

    // Newest first, then by lower-cased name; each key made once.
    static void sortChildren(std::vector<PhotoCollection>& children) {
        struct Key {
            qint64 millis;
            QString name;
            std::size_t index;
        };
        std::vector<Key> keys;
        keys.reserve(children.size());
        for (std::size_t i = 0; i < children.size(); ++i)
            keys.push_back({children[i].date ? children[i].date->toMSecsSinceEpoch() : 0, children[i].name.toLower(), i});
        std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
            if (a.millis != b.millis) return a.millis > b.millis;
            return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;
        });
        std::vector<PhotoCollection> sorted;
        sorted.reserve(children.size());
        for (const Key& key : keys) sorted.push_back(std::move(children[key.index]));
        children = std::move(sorted);
    }

    const Listing& listing_;
    std::vector<Folder> folders_;
    QSet<QString> path_;
    QSet<QString> circle_;
};

}  // namespace

FolderLink parseFolderLink(const QString& text, const KavroConfig& config) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString host = url.host().toLower();
    if (!url.isValid() || host.isEmpty() ||
        (host != config.mediaDomainPrimary.toLower() && host != config.mediaDomainSecond.toLower()))
        throw MegaException("Invalid collection link.");
    const QStringList segments = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const qsizetype at = segments.indexOf(QStringLiteral("folder"));
    if (at < 0 || at + 1 >= segments.size()) throw MegaException("Please use a public collection link.");
    const QString fragment = url.fragment(QUrl::FullyDecoded);
    if (fragment.isEmpty())
        throw MegaException("The link does not contain the information required to access this folder.");
    QByteArray key;
    try {
        key = decode64(fragment.section(QLatin1Char('/'), 0, 0));
    } catch (const FormatError&) {
    }
    if (key.size() != 16) throw MegaException("The collection link key is invalid.");
    return {segments[at + 1], key};
}

DecryptedNode decryptNode(const Json& entry, const QByteArray& folderKey) {
    if (!entry.is_object() && !entry.is_null()) throw TypeError("The record is not an object.");
    const Json& h = fieldOf(entry, "h");
    if (!h.is_string()) throw FormatError("Missing node handle");
    const QStringList entries = keyEntries(fieldOf(entry, "k"));
    if (entries.isEmpty()) throw FormatError("Missing node key");
    std::string lastFailure;
    for (const QString& keyEntry : entries) {
        try {
            const QByteArray key = aesEcbDecrypt(decode64(keyEntry.section(QLatin1Char(':'), -1)), folderKey);
            const std::optional<QString> a = optionalTextOf(entry, "a");
            const Json attributes = decryptAttributes(a, key);
            DecryptedNode node;
            node.h = qtext(h.get<std::string>());
            node.p = optionalTextOf(entry, "p");
            node.t = entryNumber(entry, "t").value_or(0);
            node.s = entryNumber(entry, "s").value_or(0);
            node.ts = entryNumber(entry, "ts");
            node.n = optionalTextOf(attributes, "n").value_or(QStringLiteral("Untitled"));
            node.key = key;
            node.fa = optionalTextOf(entry, "fa");
            return node;
        } catch (const std::exception& e) {
            lastFailure = e.what();
        }
    }
    throw FormatError("Unable to decrypt node: " + lastFailure);
}

std::optional<QString> sharedFolderRootHandle(const std::vector<Json>& entries) {
    for (const Json& entry : entries) {
        if (!entry.is_object()) continue;
        const auto h = entry.find("h");
        const auto k = entry.find("k");
        if (h == entry.end() || k == entry.end() || !h->is_string() || !k->is_string()) continue;
        const QString handle = qtext(h->get<std::string>());
        for (const QString& keyEntry : keyEntries(*k)) {
            const qsizetype colon = keyEntry.indexOf(QLatin1Char(':'));
            if (colon > 0 && keyEntry.left(colon) == handle) return handle;
        }
    }
    return std::nullopt;
}

bool isSupportedExtension(const QString& e) {
    static const QSet<QString> supported{
        QStringLiteral("JPG"),  QStringLiteral("JPEG"), QStringLiteral("CR2"),  QStringLiteral("CR3"),
        QStringLiteral("CRW"),  QStringLiteral("CRN"),  QStringLiteral("NEF"),  QStringLiteral("NEFX"),
        QStringLiteral("NRW"),  QStringLiteral("ARW"),  QStringLiteral("AXR"),  QStringLiteral("SRF"),
        QStringLiteral("SR2"),  QStringLiteral("RAF"),  QStringLiteral("ORF"),  QStringLiteral("RW2"),
        QStringLiteral("RWL"),  QStringLiteral("PEF"),  QStringLiteral("DNG"),  QStringLiteral("RAW"),
        QStringLiteral("X3F"),  QStringLiteral("3FR"),  QStringLiteral("FFF"),  QStringLiteral("IIQ"),
        QStringLiteral("MOS"),  QStringLiteral("MRW"),  QStringLiteral("ERF"),  QStringLiteral("KDC"),
        QStringLiteral("DCR"),  QStringLiteral("SRW"),  QStringLiteral("MP4"),  QStringLiteral("MOV"),
        QStringLiteral("M4V"),  QStringLiteral("AVI"),  QStringLiteral("MKV"),  QStringLiteral("WEBM"),
        QStringLiteral("MTS"),  QStringLiteral("M2TS"), QStringLiteral("3GP"),
    };
    return supported.contains(e);
}

bool isSupportedFile(const RawPhoto& photo) { return isSupportedExtension(photo.extension()); }

PhotoCollection collectionTree(const std::vector<Json>& entries, const FolderLink& link) {
    const std::optional<QString> root = sharedFolderRootHandle(entries);
    const Listing listing(entries, link);
    const QString name = listing.collectionName(root);
    if (!root) {
        PhotoCollection flat;
        flat.name = name;
        flat.photos = listing.files();
        return flat;
    }
    return TreeBuilder(listing).build(*root, name);
}

}  // namespace kavro::mega
