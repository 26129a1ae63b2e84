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

bool lowerNameLess(const RawPhoto& a, const RawPhoto& b) {
    return QString::compare(a.name.toLower(), b.name.toLower(), Qt::CaseSensitive) < 0;
}

void sortByName(std::vector<RawPhoto>& photos) { std::stable_sort(photos.begin(), photos.end(), lowerNameLess); }

std::optional<QDateTime> dateOf(const std::optional<std::int64_t>& ts) {
    if (!ts) return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(*ts);
}

QStringList keyEntries(const Json& k) {
    if (!k.is_string()) return {};
    return qtext(k.get<std::string>()).split(QLatin1Char('/'));
}

// The decrypted listing with the lookups that building folders needs.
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
        for (const DecryptedNode& node : nodes_) {
            if (!node.isFile()) continue;
            RawPhoto photo{node.h, node.n, node.s, dateOf(node.ts), link.handle, node.key, node.fa};
            if (isSupportedFile(photo)) files_.push_back(std::move(photo));
        }
        sortByName(files_);
    }

    const DecryptedNode* node(const QString& handle) const {
        const auto it = index_.constFind(handle);
        return it == index_.cend() ? nullptr : &nodes_[*it];
    }
    const std::vector<DecryptedNode>& nodes() const { return nodes_; }
    const std::vector<RawPhoto>& files() const { return files_; }  // sorted by name

    std::vector<const DecryptedNode*> subFolders(const QString& parent) const {
        std::vector<const DecryptedNode*> out;
        for (const DecryptedNode& node : nodes_)
            if (!node.isFile() && node.p == parent) out.push_back(&node);
        return out;
    }

    // Whether the node's chain of parents reaches `ancestor` (a loop ends the walk).
    bool liesBelow(const QString& handle, const QString& ancestor) const {
        QSet<QString> seen;
        const DecryptedNode* current = node(handle);
        while (current && current->p && !seen.contains(current->h)) {
            if (*current->p == ancestor) return true;
            seen.insert(current->h);
            current = node(*current->p);
        }
        return false;
    }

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

    PhotoCollection folder(const QString& handle, const QString& name, QSet<QString> visited) const {
        PhotoCollection out;
        out.name = name;
        if (visited.contains(handle)) return out;
        visited.insert(handle);

        const DecryptedNode* special = nullptr;
        for (const DecryptedNode* sub : subFolders(handle)) {
            if (!special && folded(sub->n) == QLatin1String("kavro")) {
                special = sub;
                continue;
            }
            out.children.push_back(folder(sub->h, sub->n, visited));
        }

        for (const RawPhoto& f : files_)
            if (node(f.id)->p == handle) out.photos.push_back(f);
        for (const PhotoCollection& child : out.children)
            out.photos.insert(out.photos.end(), child.photos.begin(), child.photos.end());
        sortByName(out.photos);

        std::stable_sort(out.children.begin(), out.children.end(), [](const PhotoCollection& a, const PhotoCollection& b) {
            const int byDate = compareCollectionDates(a.date, b.date);
            if (byDate != 0) return byDate < 0;
            return QString::compare(a.name.toLower(), b.name.toLower(), Qt::CaseSensitive) < 0;
        });

        const DecryptedNode* self = node(handle);
        out.date = self ? dateOf(self->ts) : std::nullopt;
        out.handle = handle;
        out.hasCategoryFolder = special != nullptr;

        QSet<QString> inChildren;
        for (const PhotoCollection& child : out.children)
            for (const RawPhoto& p : child.downloadablePhotos()) inChildren.insert(p.id);
        std::vector<RawPhoto> direct;
        for (const RawPhoto& p : out.photos)
            if (!inChildren.contains(p.id)) direct.push_back(p);
        if (!special && !out.children.empty() && !direct.empty()) {
            PhotoCollection loose;
            loose.name = name;
            loose.photos = std::move(direct);
            loose.date = out.date;
            loose.handle = handle + QStringLiteral("-loose");
            out.children.push_back(std::move(loose));
        }

        if (special) {
            static const std::array<std::pair<const char*, const char*>, 3> kinds{{
                {"insta", "Instagram"}, {"fb", "Facebook & Status"}, {"full", "Full Quality"}}};
            for (const auto& [folderName, label] : kinds) {
                PhotoCollection category;
                category.name = QString::fromUtf8(label);
                for (const DecryptedNode* sub : subFolders(special->h)) {
                    if (folded(sub->n) != QLatin1String(folderName)) continue;
                    category.date = dateOf(sub->ts);
                    for (const RawPhoto& f : files_)
                        if (liesBelow(f.id, sub->h)) category.photos.push_back(f);
                    break;
                }
                out.categories.push_back(std::move(category));
            }
        }
        return out;
    }

private:
    std::vector<DecryptedNode> nodes_;
    QHash<QString, std::size_t> index_;
    std::vector<RawPhoto> files_;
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
    const LenientRecord r(entry);
    if (!r.raw("h").is_string()) throw FormatError("Missing node handle");
    const QStringList entries = keyEntries(r.raw("k"));
    if (entries.isEmpty()) throw FormatError("Missing node key");
    std::string lastFailure;
    for (const QString& keyEntry : entries) {
        try {
            const QByteArray key = aesEcbDecrypt(decode64(keyEntry.section(QLatin1Char(':'), -1)), folderKey);
            const std::optional<std::string> a = r.optionalText("a");
            const Json attributes =
                decryptAttributes(a ? std::optional<QString>(qtext(*a)) : std::nullopt, key);
            const LenientRecord attrs(attributes);
            DecryptedNode node;
            node.h = qtext(r.text("h"));
            if (const auto p = r.optionalText("p")) node.p = qtext(*p);
            node.t = r.integer("t");
            node.s = r.integer("s");
            node.ts = r.optionalInteger("ts");
            node.n = attrs.has("n") ? qtext(attrs.text("n")) : QStringLiteral("Untitled");
            node.key = key;
            if (const auto fa = r.optionalText("fa")) node.fa = qtext(*fa);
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
    return listing.folder(*root, name, {});
}

}  // namespace kavro::mega
