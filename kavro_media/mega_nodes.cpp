#include "kavro_media/mega_nodes.h"

#include <QDateTime>
#include <QHash>
#include <QUrl>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>

#include "kavro_common/errors.h"
#include "kavro_common/memory_release.h"
#include "kavro_common/parallel_work.h"
#include "kavro_media/mega_crypto.h"
#include "kavro_media/mega_listing.h"

namespace kavro::mega {
namespace {

// Whether the name, trimmed and lower-cased, is `target` (lower-case ASCII).
// No letter lower-cases to several ASCII letters, so a name of another
// length is none: most names are turned away without making a copy.
bool foldsTo(const QString& name, QLatin1String target) {
    const QStringView trimmed = QStringView(name).trimmed();
    return trimmed.size() == target.size() && trimmed.toString().toLower() == target;
}

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

constexpr std::uint32_t kNone = std::uint32_t(-1);
// From this many entries on, a listing is freed on the releasing thread.
constexpr std::size_t kFreedApartFrom = 10000;

// The handles of a listing, each given a number (a slot) once: the handles of
// its nodes and those their parents are named by.
class HandleSlots {
public:
    explicit HandleSlots(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2) capacity *= 2;
        buckets_.assign(capacity, kNone);
        handles_.reserve(expected);
    }

    // The handle's slot, made when it has none yet.
    std::uint32_t slot(std::string_view handle) {
        std::size_t at = bucketOf(handle);
        if (buckets_[at] != kNone) return buckets_[at];
        if (handles_.size() * 2 >= buckets_.size()) {
            grow();
            at = bucketOf(handle);
        }
        buckets_[at] = std::uint32_t(handles_.size());
        handles_.push_back(handle);
        return buckets_[at];
    }

    std::uint32_t find(std::string_view handle) const { return buckets_[bucketOf(handle)]; }

    std::size_t size() const { return handles_.size(); }
    std::string_view handle(std::uint32_t slot) const { return handles_[slot]; }

private:
    // The bucket that holds the handle, or the empty one where it would go.
    std::size_t bucketOf(std::string_view handle) const {
        std::size_t at = std::hash<std::string_view>{}(handle) & (buckets_.size() - 1);
        while (buckets_[at] != kNone && handles_[buckets_[at]] != handle) at = (at + 1) & (buckets_.size() - 1);
        return at;
    }

    void grow() {
        std::vector<std::uint32_t> old(buckets_.size() * 2, kNone);
        std::swap(old, buckets_);
        for (std::uint32_t slot = 0; slot < handles_.size(); ++slot) {
            std::size_t at = std::hash<std::string_view>{}(handles_[slot]) & (buckets_.size() - 1);
            while (buckets_[at] != kNone) at = (at + 1) & (buckets_.size() - 1);
            buckets_[at] = slot;
        }
    }

    std::vector<std::uint32_t> buckets_;
    std::vector<std::string_view> handles_;
};

// The decrypted listing with the lookups that building folders needs: the
// node of each handle (the first one decrypted), every handle's children in
// listing order, and the supported files sorted by lower-cased name. Nodes
// are the listing's entries by place; those that failed, or whose handle
// came before, are no part of it.
class Listing {
public:
    // `root` gets a slot even when no entry opens or names it: the tree is
    // built from it.
    Listing(std::vector<ListingNode> entries, const QString& folderHandle, std::optional<std::string_view> root)
        : nodes_(std::move(entries)), slots_(nodes_.size() + 1) {
        if (root) slots_.slot(*root);
        kept_.assign(nodes_.size(), 0);
        nodeSlot_.assign(nodes_.size(), kNone);
        // Until parents are named, the slots are the root's and the nodes'.
        slotNode_.assign(nodes_.size() + 1, kNone);
        for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
            if (!nodes_[i].decrypted) continue;
            const std::uint32_t slot = slots_.slot(nodes_[i].handle);
            if (slotNode_[slot] != kNone) continue;
            slotNode_[slot] = i;
            nodeSlot_[i] = slot;
            kept_[i] = 1;
        }
        // Each node's parent, and the children of every slot (CSR).
        parentSlot_.assign(nodes_.size(), kNone);
        for (std::uint32_t i = 0; i < nodes_.size(); ++i)
            if (kept_[i] && nodes_[i].hasParent()) parentSlot_[i] = slots_.slot(nodes_[i].parent);
        slotNode_.resize(slots_.size(), kNone);
        childStart_.assign(slots_.size() + 1, 0);
        for (const std::uint32_t parent : parentSlot_)
            if (parent != kNone) ++childStart_[parent + 1];
        for (std::size_t i = 1; i < childStart_.size(); ++i) childStart_[i] += childStart_[i - 1];
        children_.resize(childStart_.back());
        std::vector<std::uint32_t> filled(childStart_.begin(), childStart_.end() - 1);
        for (std::uint32_t i = 0; i < nodes_.size(); ++i)
            if (parentSlot_[i] != kNone) children_[filled[parentSlot_[i]]++] = i;

        // Supported files by lower-cased name; equal names keep listing order.
        // Only names that are not ASCII are lowered ahead (null: read as is).
        std::vector<std::uint32_t> order;
        for (std::uint32_t i = 0; i < nodes_.size(); ++i)
            if (kept_[i] && nodes_[i].supported) order.push_back(i);
        std::vector<QString> lower(order.size());
        forEachStretch(order.size(), [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                const QString& name = nodes_[order[i]].name;
                if (!std::all_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() < 0x80; }))
                    lower[i] = name.toLower();
            }
        });
        std::vector<std::uint32_t> place(order.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) place[i] = i;
        parallelStableSort(place.begin(), place.end(), [&](std::uint32_t a, std::uint32_t b) {
            return compareLowerNames(nodes_[order[a]].name, lower[a], nodes_[order[b]].name, lower[b]) < 0;
        });
        // Each file's record and its neighbour check over the cores; the name
        // groups, a running count, after.
        fileRank_.assign(nodes_.size(), kNone);
        resizeOverCores(files_, place.size());
        fileParents_.resize(place.size());
        std::vector<char> sameName(place.size(), 0);
        forEachStretch(place.size(), [&](std::size_t first, std::size_t last) {
            for (std::size_t rank = first; rank < last; ++rank) {
                const std::uint32_t at = place[rank];
                const ListingNode& node = nodes_[order[at]];
                fileRank_[order[at]] = std::uint32_t(rank);
                fileParents_[rank] = parentSlot_[order[at]];
                files_[rank] = photoOf(node, folderHandle);
                if (rank > 0) {
                    const std::uint32_t before = place[rank - 1];
                    sameName[rank] =
                        compareLowerNames(node.name, lower[at], nodes_[order[before]].name, lower[before]) == 0;
                }
            }
        });
        nameGroup_.resize(place.size());
        for (std::size_t rank = 1; rank < place.size(); ++rank)
            nameGroup_[rank] = nameGroup_[rank - 1] + (sameName[rank] ? 0 : 1);
    }

    std::size_t size() const { return nodes_.size(); }
    std::uint32_t slotOf(std::string_view handle) const { return slots_.find(handle); }
    std::string_view handleOf(std::uint32_t slot) const { return slots_.handle(slot); }
    std::size_t slotCount() const { return slots_.size(); }
    // The node listed under a slot's handle, or null.
    const ListingNode* node(std::uint32_t slot) const {
        const std::uint32_t index = nodeIndex(slot);
        return index == kNone ? nullptr : &nodes_[index];
    }
    std::uint32_t slotOfNode(std::uint32_t node) const { return nodeSlot_[node]; }
    // The node listed under a slot's handle, or kNone.
    std::uint32_t nodeIndex(std::uint32_t slot) const { return slot == kNone ? kNone : slotNode_[slot]; }
    std::uint32_t parentOf(std::uint32_t node) const { return parentSlot_[node]; }
    const ListingNode& at(std::uint32_t node) const { return nodes_[node]; }
    // Node indices whose parent is the slot's handle, in listing order.
    std::pair<const std::uint32_t*, const std::uint32_t*> childrenOf(std::uint32_t slot) const {
        if (slot == kNone) return {nullptr, nullptr};
        return {children_.data() + childStart_[slot], children_.data() + childStart_[slot + 1]};
    }
    std::vector<RawPhoto>& files() { return files_; }  // sorted by name
    // The node's place in files(), or kNone for anything but a supported file.
    std::uint32_t fileRank(std::uint32_t node) const { return fileRank_[node]; }
    // Equal for files whose lower-cased names are equal, rising with the name.
    std::vector<std::size_t>& nameGroups() { return nameGroup_; }

    QString collectionName(std::uint32_t root) const {
        std::optional<QString> name;
        if (const ListingNode* r = node(root)) name = r->name;
        if (!name && !files_.empty()) {
            bool orphan = false;
            std::uint32_t parent = kNone;
            bool several = false;
            for (const std::uint32_t p : fileParents_) {
                if (p == kNone) orphan = true;
                else if (parent == kNone) parent = p;
                else if (p != parent) several = true;
            }
            if (!orphan && !several)
                if (const ListingNode* n = node(parent)) name = n->name;
        }
        if (!name) {
            for (std::size_t i = 0; i < nodes_.size(); ++i) {
                if (!kept_[i] || nodes_[i].isFile()) continue;
                name = nodes_[i].name;
                break;
            }
        }
        return name && !name->isEmpty() ? *name : QStringLiteral("Photo collection");
    }

private:
    std::vector<ListingNode> nodes_;
    std::vector<char> kept_;
    HandleSlots slots_;
    std::vector<std::uint32_t> slotNode_;
    std::vector<std::uint32_t> nodeSlot_;
    std::vector<std::uint32_t> parentSlot_;
    std::vector<std::uint32_t> childStart_;
    std::vector<std::uint32_t> children_;
    std::vector<RawPhoto> files_;
    std::vector<std::uint32_t> fileRank_;
    std::vector<std::uint32_t> fileParents_;  // by rank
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
    void addFolder(const std::vector<std::uint32_t>& ranks) {
        ranks_.insert(ranks_.end(), ranks.begin(), ranks.end());
        offsets_.push_back(ranks_.size());
    }
    // Folders [first, last) in the order they were added.
    std::vector<RawPhoto> photos(std::size_t first, std::size_t last) const override {
        std::vector<std::uint32_t> ranks(ranks_.begin() + std::ptrdiff_t(offsets_[first]),
                                         ranks_.begin() + std::ptrdiff_t(offsets_[last]));
        // By name; equal names keep the order of the folders, as the files of a
        // folder followed by those of its sub-folders, each sorted, would.
        if (ranks.size() > 1)
            std::stable_sort(ranks.begin(), ranks.end(),
                             [this](std::uint32_t a, std::uint32_t b) { return nameGroups_[a] < nameGroups_[b]; });
        std::vector<RawPhoto> out;
        out.reserve(ranks.size());
        for (std::uint32_t rank : ranks) out.push_back(files_[rank]);
        return out;
    }
    const RawPhoto& file(std::uint32_t rank) const { return files_[rank]; }

private:
    std::vector<RawPhoto> files_;
    std::vector<std::size_t> nameGroups_;
    std::vector<std::uint32_t> ranks_;
    std::vector<std::size_t> offsets_;
};

// Builds the collection tree of a root folder without recursion: one pass
// enters the folders depth first with one path set (a folder met again on
// its own path is left empty), a second pass assembles them bottom up.
class TreeBuilder {
public:
    explicit TreeBuilder(Listing& listing)
        : listing_(listing), onPath_(listing.slotCount(), 0), onCircle_(listing.slotCount(), 0) {}

    PhotoCollection build(std::uint32_t root, const QString& name) {
        enterAll(root, name);
        findRootCircle(root);
        files_ = std::make_shared<FolderFiles>(std::move(listing_.files()), std::move(listing_.nameGroups()));
        for (const Folder& folder : folders_) files_->addFolder(folder.files);
        // Each folder's collection in its final place, made top down: a
        // folder's children in their order, with room for its loose files
        // (a wide folder's 100,000 collections are made once, not made
        // apart and moved into place).
        PhotoCollection tree;
        std::vector<PhotoCollection*> place(folders_.size(), nullptr);
        place[0] = &tree;
        for (std::size_t i = 0; i < folders_.size(); ++i) {
            const std::vector<std::size_t>& kids = folders_[i].kids;
            if (kids.empty()) continue;
            std::vector<PhotoCollection>& children = place[i]->children;
            resizeOverCores(children, kids.size(), kids.size() + 1);
            const std::vector<std::size_t> order = inOrder(kids);
            for (std::size_t at = 0; at < order.size(); ++at) place[order[at]] = &children[at];
        }
        std::vector<char> circleBelow(folders_.size(), 0);
        // Folders [first, last), each after every folder below it.
        const auto assembleAll = [&](std::size_t first, std::size_t last) {
            for (std::size_t i = last; i-- > first;) {
                if (folders_[i].again) place[i]->name = folders_[i].name;
                else assemble(i, *place[i], circleBelow);
            }
        };
        // The root's sub-folders hold apart stretches of the folders: each is
        // assembled on its own, side by side; then the root.
        const std::vector<std::size_t>& kids = folders_[0].kids;
        forEachStretch(kids.size(), [&](std::size_t first, std::size_t last) {
            for (std::size_t kid = first; kid < last; ++kid) assembleAll(kids[kid], folders_[kids[kid]].end);
        });
        assembleAll(0, 1);
        return tree;
    }

private:
    struct Folder {
        std::uint32_t slot = kNone;
        QString name;
        bool again = false;                  // met again on its own path: left empty
        std::uint32_t special = kNone;       // node of the category sub-folder
        std::vector<std::uint32_t> subFolders;  // nodes, in listing order, the special one left out
        std::vector<std::size_t> kids;       // folder indices, in listing order
        std::vector<std::uint32_t> files;    // ranks of its own supported files, rising
        std::size_t end = 0;                 // one past the last folder entered below it
    };

    std::size_t enter(std::uint32_t slot, const QString& name) {
        const std::size_t index = folders_.size();
        Folder folder;
        folder.slot = slot;
        folder.name = name;
        folder.again = onPath_[slot] != 0;
        if (!folder.again) {
            onPath_[slot] = 1;
            const auto [first, last] = listing_.childrenOf(slot);
            for (const std::uint32_t* child = first; child != last; ++child) {
                const ListingNode& sub = listing_.at(*child);
                if (sub.isFile()) {
                    if (listing_.fileRank(*child) != kNone) folder.files.push_back(listing_.fileRank(*child));
                } else if (folder.special == kNone && foldsTo(sub.name, QLatin1String("kavro"))) {
                    folder.special = *child;
                } else {
                    folder.subFolders.push_back(*child);
                }
            }
            std::sort(folder.files.begin(), folder.files.end());
        }
        folder.end = index + 1;
        folders_.push_back(std::move(folder));
        return index;
    }

    void enterAll(std::uint32_t root, const QString& name) {
        // Every folder is entered once along each path to it: about one entry
        // per slot (one that would take more grows the list).
        folders_.reserve(listing_.slotCount() + 1);
        std::vector<std::pair<std::size_t, std::size_t>> stack;  // folder, next sub-folder
        stack.emplace_back(enter(root, name), 0);
        while (!stack.empty()) {
            const auto [index, next] = stack.back();
            if (next < folders_[index].subFolders.size()) {
                ++stack.back().second;
                const std::uint32_t sub = folders_[index].subFolders[next];
                const std::size_t child = enter(listing_.slotOfNode(sub), listing_.at(sub).name);
                folders_[index].kids.push_back(child);
                if (!folders_[child].again) stack.emplace_back(child, 0);
                continue;
            }
            folders_[index].end = folders_.size();
            onPath_[folders_[index].slot] = 0;
            folders_[index].subFolders = {};
            stack.pop_back();
        }
    }

    // The folders on the root's own circle of parents, when it has one.
    void findRootCircle(std::uint32_t root) {
        std::vector<char> seen(listing_.slotCount(), 0);
        std::vector<std::uint32_t> path{root};
        seen[root] = 1;
        std::uint32_t current = listing_.nodeIndex(root);
        while (current != kNone && listing_.parentOf(current) != kNone) {
            const std::uint32_t parent = listing_.parentOf(current);
            if (parent == root) {
                for (const std::uint32_t slot : path) onCircle_[slot] = 1;
                return;
            }
            if (seen[parent]) return;
            current = listing_.nodeIndex(parent);
            if (current != kNone) {
                seen[parent] = 1;
                path.push_back(parent);
            }
        }
    }

    // Ranks of every supported file whose chain of parents reaches `folder`.
    std::vector<std::uint32_t> filesBelow(std::uint32_t folder) {
        std::vector<std::uint32_t> out;
        std::unordered_set<std::uint32_t> visited{folder};
        std::vector<std::uint32_t> pending{folder};
        while (!pending.empty()) {
            const std::uint32_t slot = pending.back();
            pending.pop_back();
            const auto [first, last] = listing_.childrenOf(slot);
            for (const std::uint32_t* child = first; child != last; ++child) {
                const std::uint32_t childSlot = listing_.slotOfNode(*child);
                if (!visited.insert(childSlot).second) continue;
                if (listing_.fileRank(*child) != kNone) out.push_back(listing_.fileRank(*child));
                pending.push_back(childSlot);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<RawPhoto> photosOf(const std::vector<std::uint32_t>& ranks) const {
        std::vector<RawPhoto> out;
        out.reserve(ranks.size());
        for (std::uint32_t rank : ranks) out.push_back(files_->file(rank));
        return out;
    }

    // Fills the folder's collection, its children already in place.
    void assemble(std::size_t index, PhotoCollection& out, std::vector<char>& circleBelow) {
        const Folder& folder = folders_[index];
        out.name = folder.name;
        // A folder without sub-folders lists its own files: put together now,
        // on the assembling thread.
        out.photos = folder.end == index + 1 ? PhotoList(files_, index, folder.end, photosOf(folder.files))
                                             : PhotoList(files_, index, folder.end);

        // A category folder on the root's circle holds every file, the direct
        // files of each folder above it included: those are then in a child's
        // downloads and are not loose.
        bool directInChildren = false;
        for (std::size_t kid : folder.kids) {
            directInChildren = directInChildren || circleBelow[kid];
            circleBelow[index] = circleBelow[index] || circleBelow[kid];
        }

        out.date = dateOf(index);
        out.handle = qtext(listing_.handleOf(folder.slot));
        out.hasCategoryFolder = folder.special != kNone;

        if (folder.special == kNone && !out.children.empty() && !directInChildren && !folder.files.empty()) {
            PhotoCollection loose;
            loose.name = folder.name;
            loose.photos = photosOf(folder.files);
            loose.date = out.date;
            loose.handle = *out.handle + QStringLiteral("-loose");
            out.children.push_back(std::move(loose));  // into the room left for it: the children stay in place
        }

        if (folder.special != kNone) {
            static const std::array<std::pair<const char*, const char*>, 3> kinds{{
                {"insta", "Instagram"}, {"fb", "Facebook & Status"}, {"full", "Full Quality"}}};
            const auto [first, last] = listing_.childrenOf(listing_.slotOfNode(folder.special));
            for (const auto& [folderName, label] : kinds) {
                PhotoCollection category;
                category.name = QString::fromUtf8(label);
                for (const std::uint32_t* child = first; child != last; ++child) {
                    const ListingNode& sub = listing_.at(*child);
                    if (sub.isFile() || !foldsTo(sub.name, QLatin1String(folderName))) continue;
                    const std::uint32_t subSlot = listing_.slotOfNode(*child);
                    category.date = sub.date;
                    category.photos = photosOf(filesBelow(subSlot));
                    if (onCircle_[subSlot]) circleBelow[index] = 1;
                    break;
                }
                out.categories.push_back(std::move(category));
            }
        }
    }

    // The date a folder's collection gets: its node's (a folder met again
    // gets none).
    std::optional<QDateTime> dateOf(std::size_t index) const {
        if (folders_[index].again) return std::nullopt;
        const ListingNode* self = listing_.node(folders_[index].slot);
        return self ? self->date : std::nullopt;
    }

    // `kids` (folders) in the order of their collections: newest first, then
    // by lower-cased name; each key made once, a name's only when its date
    // is shared.
    std::vector<std::size_t> inOrder(const std::vector<std::size_t>& kids) const {
        if (kids.size() < 2) return kids;
        struct Key {
            qint64 millis;
            std::size_t index;  // in `kids`
        };
        std::vector<Key> keys;
        keys.reserve(kids.size());
        for (std::size_t i = 0; i < kids.size(); ++i) keys.push_back({collectionDateKey(dateOf(kids[i])), i});
        std::vector<std::optional<QString>> lower(kids.size());
        const auto lowerName = [&](std::size_t i) -> const QString& {
            if (!lower[i]) lower[i] = folders_[kids[i]].name.toLower();
            return *lower[i];
        };
        std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
            if (a.millis != b.millis) return a.millis > b.millis;
            return QString::compare(lowerName(a.index), lowerName(b.index), Qt::CaseSensitive) < 0;
        });
        std::vector<std::size_t> order;
        order.reserve(kids.size());
        for (const Key& key : keys) order.push_back(kids[key.index]);
        return order;
    }

    Listing& listing_;
    std::shared_ptr<FolderFiles> files_;
    std::vector<Folder> folders_;
    std::vector<char> onPath_;
    std::vector<char> onCircle_;
};

DecryptedNode decryptedNode(const ListingNode& node) {
    DecryptedNode out;
    out.h = qtext(node.handle);
    if (node.hasParent()) out.p = qtext(node.parent);
    out.t = node.type;
    out.s = node.size;
    if (node.hasTs) out.ts = node.ts;
    out.n = node.name;
    out.key = node.key;
    if (node.fileAttributes.data()) out.fa = qtext(node.fileAttributes);
    return out;
}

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
    const ParsedListing listing(listingReplyOf({entry.is_null() ? Json::object() : entry}));
    std::string failure;
    const std::optional<ListingNode> node = listing.decryptOne(0, folderKey, failure);
    if (!node) throw FormatError(failure);
    return decryptedNode(*node);
}

std::optional<QString> sharedFolderRootHandle(const std::vector<Json>& entries) {
    const ParsedListing listing(listingReplyOf(entries));
    const std::optional<std::string_view> root = listing.rootHandle();
    return root ? std::optional<QString>(qtext(*root)) : std::nullopt;
}

namespace {

// JPEG, the camera RAW formats and the video formats, upper case.
constexpr std::array<std::string_view, 39> kSupportedExtensions{
    "JPG", "JPEG", "CR2",  "CR3", "CRW", "CRN", "NEF", "NEFX", "NRW", "ARW", "AXR", "SRF", "SR2",
    "RAF", "ORF",  "RW2",  "RWL", "PEF", "DNG", "RAW", "X3F",  "3FR", "FFF", "IIQ", "MOS", "MRW",
    "ERF", "KDC",  "DCR",  "SRW", "MP4", "MOV", "M4V", "AVI",  "MKV", "WEBM", "MTS", "M2TS", "3GP",
};

// The extensions are short and ASCII: an ASCII extension is upper-cased as
// it is read, without a copy. False for anything longer than any of them.
bool isSupportedAscii(QStringView extension, bool lowerToo) {
    if (extension.size() > 4) return false;
    char upper[4];
    for (qsizetype i = 0; i < extension.size(); ++i) {
        const char c = char(extension[i].unicode());
        upper[i] = lowerToo && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    }
    const std::string_view text(upper, std::size_t(extension.size()));
    return std::find(kSupportedExtensions.begin(), kSupportedExtensions.end(), text) != kSupportedExtensions.end();
}

bool isAscii(QStringView text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

}  // namespace

bool isSupportedExtension(const QString& e) { return isAscii(e) && isSupportedAscii(e, false); }

bool isSupportedFile(const RawPhoto& photo) { return isSupportedFileName(photo.name); }

bool isSupportedFileName(QStringView name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return false;
    const QStringView suffix = name.mid(dot + 1);
    // A letter beyond ASCII may upper-case to ASCII letters, even to several.
    if (!isAscii(suffix)) return isSupportedExtension(suffix.toString().toUpper());
    return isSupportedAscii(suffix, true);
}

PhotoCollection collectionTree(const ParsedListing& parsed, const FolderLink& link) {
    const std::optional<std::string_view> root = parsed.rootHandle();
    // Held by a pointer: what remains of it once the tree is built (every
    // entry with its name and key) is freed on the releasing thread, not
    // while the load waits for the tree.
    auto held = std::make_shared<Listing>(parsed.decrypt(link.key), link.handle, root);
    Listing& listing = *held;
    const std::uint32_t rootSlot = root ? listing.slotOf(*root) : kNone;
    const QString name = listing.collectionName(rootSlot);
    PhotoCollection tree;
    if (!root) {
        tree.name = name;
        tree.photos = std::move(listing.files());
    } else {
        tree = TreeBuilder(listing).build(rootSlot, name);
    }
    if (listing.size() >= kFreedApartFrom) releaseInBackground(std::move(held));
    return tree;
}

PhotoCollection collectionTree(const std::vector<Json>& entries, const FolderLink& link) {
    return collectionTree(ParsedListing(listingReplyOf(entries)), link);
}

}  // namespace kavro::mega
