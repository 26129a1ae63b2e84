#include "kavro_media/mega_nodes.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>

#include "kavro_common/errors.h"
#include "kavro_media/mega_crypto.h"
#include "kavro_media/mega_listing.h"
#include "kavro_media/mega_service.h"
#include "standin/tests/mega_folder_writer.h"

namespace kavro::mega {
namespace {

using kavro::test::MegaFileOptions;
using kavro::test::MegaFolderWriter;

KavroConfig domains() {
    KavroConfig c;
    c.mediaDomainPrimary = QStringLiteral("mega.nz");
    c.mediaDomainSecond = QStringLiteral("mega.co.nz");
    return c;
}

TEST(MegaFolderLink, ParsingTable) {
    const QString key = encode64(QByteArray(16, 'k'));
    const struct {
        QString link;
        std::string failure;  // empty: parses
    } cases[] = {
        {"https://mega.nz/folder/AbC-_1#" + key, ""},
        {"  https://MEGA.CO.NZ/folder/AbC-_1#" + key + "/folder/sub  ", ""},
        {"https://mega.example/folder/AbC-_1#" + key, "Invalid collection link."},
        {"not a link at all", "Invalid collection link."},
        {"https://mega.nz/file/AbC-_1#" + key, "Please use a public collection link."},
        {"https://mega.nz/folder#" + key, "Please use a public collection link."},
        {"https://mega.nz/folder/AbC-_1", "The link does not contain the information required to access this folder."},
        {"https://mega.nz/folder/AbC-_1#" + encode64(QByteArray(15, 'k')), "The collection link key is invalid."},
        {"https://mega.nz/folder/AbC-_1#***", "The collection link key is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link.toStdString());
        try {
            const FolderLink link = parseFolderLink(c.link, domains());
            EXPECT_EQ(c.failure, "");
            EXPECT_EQ(link.handle, "AbC-_1");
            EXPECT_EQ(link.key, QByteArray(16, 'k'));
        } catch (const MegaException& e) {
            EXPECT_EQ(e.message(), c.failure);
        }
    }
}

// A listing as the folder writer stores it, read back.
struct Listing {
    std::vector<Json> entries;
    FolderLink link;
};

Listing listingOf(const MegaFolderWriter& writer, const QString& dir) {
    QFile file(dir + QStringLiteral("/linked.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const Json spec = Json::parse(file.readAll().toStdString());
    Listing out;
    for (const Json& n : spec["nodes"]) out.entries.push_back(n);
    out.link = {writer.publicHandle(), writer.folderKey()};
    return out;
}

std::vector<Json> entriesOf(const MegaFolderWriter& writer) { return {writer.nodes().begin(), writer.nodes().end()}; }

// The message a reply is refused with; "read" when its tree is built.
std::string refusalOf(const QByteArray& reply, const FolderLink& link) {
    try {
        collectionTreeOfReply(reply, link);
        return "read";
    } catch (const MegaException& e) {
        return e.message();
    }
}

QStringList names(const std::vector<RawPhoto>& photos) {
    QStringList out;
    for (const RawPhoto& p : photos) out << p.name;
    return out;
}

TEST(MegaNodes, KeyEntriesAreTriedInTurn) {
    const QByteArray folderKey(16, 'f');
    const QByteArray nodeKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Json attributes;
    attributes["n"] = "a.jpg";
    Json entry;
    entry["h"] = "H1";
    entry["p"] = "P";
    entry["t"] = 0;
    entry["s"] = 12.9;
    entry["ts"] = 1700000000;
    entry["a"] = encryptAttributes(attributes, nodeKey).toStdString();
    const QString wrapped = encode64(aesEcbEncrypt(nodeKey, folderKey));
    const QString foreign = encode64(aesEcbEncrypt(nodeKey, QByteArray(16, 'x')));
    // Another owner's entry first; ours second.
    entry["k"] = ("other:" + foreign + "/R:" + wrapped).toStdString();
    const DecryptedNode node = decryptNode(entry, folderKey);
    EXPECT_EQ(node.h, "H1");
    EXPECT_EQ(node.p, QString("P"));
    EXPECT_EQ(node.s, 12);
    EXPECT_EQ(node.ts, 1700000000);
    EXPECT_EQ(node.n, "a.jpg");
    EXPECT_EQ(node.key, nodeKey);

    entry["k"] = ("R:" + foreign).toStdString();
    try {
        decryptNode(entry, folderKey);
        ADD_FAILURE() << "decrypted under a foreign key";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), "Unable to decrypt node: FormatException: Invalid attributes");
    }
    entry.erase("k");
    EXPECT_THROW(decryptNode(entry, folderKey), FormatError);

    // Attributes without a name.
    entry["k"] = ("R:" + wrapped).toStdString();
    entry["a"] = encryptAttributes(Json::object(), nodeKey).toStdString();
    EXPECT_EQ(decryptNode(entry, folderKey).n, "Untitled");
}

// The attributes as MEGA writes them and as any JSON writer could are read
// alike; anything that is no object of fields fails the key entry.
TEST(MegaNodes, AttributeForms) {
    const QByteArray folderKey(16, 'f');
    const QByteArray nodeKey(16, 'n');
    const std::string deep = R"({"x":)" + std::string(70, '[') + std::string(70, ']') + "}";
    const struct {
        std::string plain;  // after "MEGA"
        QString name;       // empty: fails with `failure`
        std::string failure;
    } rows[] = {
        {R"({"n":"a.jpg"})", "a.jpg", ""},
        {R"({"c":"AbC","n":"b.jpg"})", "b.jpg", ""},
        {R"({ "n" : "c.jpg" })", "c.jpg", ""},
        {R"({"n":"caf\u00e9.jpg"})", QString::fromUtf8("caf\xC3\xA9.jpg"), ""},
        {"{\"n\":\"caf\xC3\xA9.jpg\"}", QString::fromUtf8("caf\xC3\xA9.jpg"), ""},
        {R"({"n":"first","n":"last.jpg"})", "last.jpg", ""},
        // JavaScript clients write numbers below 1e21 in plain digits: an
        // integer beyond 64 bits beside the name costs nothing.
        {R"({"n":"IMG_0002.jpg","c":"fixture","mtime":123456789012345678901})", "IMG_0002.jpg", ""},
        {R"({"n":"Reception","x":99999999999999999999999})", "Reception", ""},
        {R"({"x":99999999999999999999999,"n":"first","n":"last.jpg"})", "last.jpg", ""},
        {R"({"x":99999999999999999999999})", "Untitled", ""},
        {R"({"x":99999999999999999999999,"n":7})", "", "The field n is not a text."},
        {R"({"x":99999999999999999999999,})", "", "FormatException: Invalid attributes"},
        {"{}", "Untitled", ""},
        {R"({"n":5})", "", "The field n is not a text."},
        {R"({"n":"a",})", "", "FormatException: Invalid attributes"},
        {"[1]", "", "FormatException: Invalid attributes"},
        {"{\"n\":\"\xFF.jpg\"}", "", "FormatException: Invalid attributes"},
        {"{\"n\":\"tab\there.jpg\"}", "", "FormatException: Invalid attributes"},
        {deep, "", "FormatException: The data is nested too deeply to read."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.plain);
        QByteArray plain = "MEGA" + QByteArray::fromStdString(row.plain);
        plain.append(QByteArray((16 - plain.size() % 16) % 16, '\0'));
        Json entry;
        entry["h"] = "H";
        entry["t"] = 0;
        entry["a"] = encode64(aesCbcEncrypt(plain, nodeKey)).toStdString();
        entry["k"] = ("R:" + encode64(aesEcbEncrypt(nodeKey, folderKey))).toStdString();
        try {
            EXPECT_EQ(decryptNode(entry, folderKey).n, row.name);
            EXPECT_FALSE(row.name.isEmpty());
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), "Unable to decrypt node: " + row.failure);
        }
    }
}

// A shoot folder as photographers lay them out: sub-folders, loose files, a
// special "kavro" folder with category folders, files the reader ignores
// and a node that no key opens.
TEST(MegaNodes, CollectionTreeRules) {
    QTemporaryDir dir;
    MegaFolderWriter w(dir.path(), QStringLiteral("Wedding"), 1700000000);
    const QString root = w.rootHandle();
    const QString ceremony = w.addFolder(root, QStringLiteral("Ceremony"), 1700000100);
    const QString party = w.addFolder(root, QStringLiteral("party"), 1700000200);
    const QString raw = w.addFolder(ceremony, QStringLiteral("RAW"), 1700000050);
    w.addFile(ceremony, QStringLiteral("b.JPG"), "x", MegaFileOptions::dated(1690000000));
    w.addFile(raw, QStringLiteral("A.cr2"), "y");
    w.addFile(party, QStringLiteral("clip.final.MOV"), "z");
    w.addFile(party, QStringLiteral("notes.pdf"), "pdf");
    w.addFile(party, QStringLiteral("hidden.jpg"), "h", MegaFileOptions::broken());
    w.addFile(root, QStringLiteral("loose.nef"), "n");
    w.finish();
    const Listing l = listingOf(w, dir.path());

    const PhotoCollection tree = collectionTree(l.entries, l.link);
    EXPECT_EQ(tree.name, "Wedding");
    EXPECT_EQ(tree.handle, root);
    EXPECT_FALSE(tree.hasCategoryFolder);
    EXPECT_EQ(names(tree.photos), (QStringList{"A.cr2", "b.JPG", "clip.final.MOV", "loose.nef"}));
    // Newest first, then the loose files under the folder's own name.
    ASSERT_EQ(tree.children.size(), 3u);
    EXPECT_EQ(tree.children[0].name, "party");
    EXPECT_EQ(tree.children[1].name, "Ceremony");
    EXPECT_EQ(names(tree.children[1].photos), (QStringList{"A.cr2", "b.JPG"}));
    EXPECT_EQ(tree.children[1].children[0].name, "RAW");
    EXPECT_EQ(tree.children[2].name, "Wedding");
    EXPECT_EQ(tree.children[2].handle, root + "-loose");
    EXPECT_EQ(names(tree.children[2].photos), QStringList{"loose.nef"});
    EXPECT_EQ(tree.date, QDateTime::fromSecsSinceEpoch(1700000000));
    EXPECT_EQ(tree.children[1].photos[1].date, QDateTime::fromSecsSinceEpoch(1690000000));
    EXPECT_EQ(tree.children[1].photos[1].folderHandle, w.publicHandle());
    EXPECT_EQ(tree.children[1].photos[1].key.size(), 32);
}

TEST(MegaNodes, SpecialFolderGivesTheCategoryCollections) {
    QTemporaryDir dir;
    MegaFolderWriter w(dir.path(), QStringLiteral("Portraits"));
    const QString root = w.rootHandle();
    const QString special = w.addFolder(root, QStringLiteral("  KAVRO "));
    const QString insta = w.addFolder(special, QStringLiteral("Insta"), 1700000300);
    const QString full = w.addFolder(special, QStringLiteral("full"));
    const QString nested = w.addFolder(insta, QStringLiteral("more"));
    w.addFolder(root, QStringLiteral("Extra"));
    w.addFile(root, QStringLiteral("z.cr3"), "1");
    w.addFile(insta, QStringLiteral("i1.jpg"), "2");
    w.addFile(nested, QStringLiteral("i2.jpg"), "3");
    w.addFile(full, QStringLiteral("f1.jpg"), "4");
    w.finish();
    const Listing l = listingOf(w, dir.path());

    const PhotoCollection tree = collectionTree(l.entries, l.link);
    EXPECT_TRUE(tree.hasCategoryFolder);
    ASSERT_EQ(tree.children.size(), 1u);  // "Extra"; no loose child, the special folder is none
    EXPECT_EQ(tree.children[0].name, "Extra");
    ASSERT_EQ(tree.categories.size(), 3u);
    EXPECT_EQ(tree.categories[0].name, "Instagram");
    EXPECT_EQ(names(tree.categories[0].photos), (QStringList{"i1.jpg", "i2.jpg"}));
    EXPECT_EQ(tree.categories[0].date, QDateTime::fromSecsSinceEpoch(1700000300));
    EXPECT_FALSE(tree.categories[0].handle.has_value());
    EXPECT_EQ(tree.categories[1].name, "Facebook & Status");
    EXPECT_TRUE(tree.categories[1].photos.empty());
    EXPECT_FALSE(tree.categories[1].date.has_value());
    EXPECT_EQ(names(tree.categories[2].photos), QStringList{"f1.jpg"});
    EXPECT_EQ(names(tree.photos), QStringList{"z.cr3"});
}

TEST(MegaNodes, WithoutARootTheFilesFormOneCollection) {
    QTemporaryDir dir;
    MegaFolderWriter w(dir.path(), QStringLiteral("Shared"));
    const QString sub = w.addFolder(w.rootHandle(), QStringLiteral("Day one"));
    w.addFile(sub, QStringLiteral("b.jpg"), "1");
    w.addFile(sub, QStringLiteral("a.jpg"), "2");
    w.finish();
    Listing l = listingOf(w, dir.path());
    // Only the files' parent is listed, and no entry owns its own key.
    std::vector<Json> entries;
    for (Json e : l.entries) {
        if (e["h"] == w.rootHandle().toStdString()) continue;
        std::string k = e["k"];
        e["k"] = "someone" + k.substr(k.find(':'));
        entries.push_back(e);
    }
    EXPECT_FALSE(sharedFolderRootHandle(entries).has_value());
    EXPECT_EQ(sharedFolderRootHandle(l.entries), w.rootHandle());
    const PhotoCollection flat = collectionTree(entries, l.link);
    EXPECT_EQ(flat.name, "Day one");
    EXPECT_EQ(names(flat.photos), (QStringList{"a.jpg", "b.jpg"}));
    EXPECT_TRUE(flat.children.empty());
    EXPECT_FALSE(flat.handle.has_value());
}


void setParent(std::vector<Json>& entries, const QString& handle, const QString& parent) {
    for (Json& e : entries)
        if (e["h"] == handle.toStdString()) e["p"] = parent.toStdString();
}

// The entry of `handle` with attributes whose text after "MEGA" is `plain`,
// encrypted under the node's own key as a client would write them.
Json withAttributes(Json entry, const QByteArray& folderKey, const std::string& plain) {
    const QString k = QString::fromStdString(entry["k"].get<std::string>());
    const QByteArray nodeKey = aesEcbDecrypt(decode64(k.section(QLatin1Char(':'), -1)), folderKey);
    QByteArray text = "MEGA" + QByteArray::fromStdString(plain);
    text.append(QByteArray((16 - text.size() % 16) % 16, '\0'));
    entry["a"] = encode64(aesCbcEncrypt(text, unmergeKey(nodeKey))).toStdString();
    return entry;
}
void setAttributes(std::vector<Json>& entries, const QString& handle, const QByteArray& folderKey,
                   const std::string& plain) {
    for (Json& e : entries)
        if (e["h"] == handle.toStdString()) e = withAttributes(e, folderKey, plain);
}

QStringList ids(const std::vector<RawPhoto>& photos) {
    QStringList out;
    for (const RawPhoto& p : photos) out << p.id;
    return out;
}

// Numbers in the listing that fit no integer count as missing; the file is
// still listed.
TEST(MegaNodes, ListingNumbersBeyondAnyIntegerCountAsMissing) {
    const struct {
        Json s;
        Json ts;
        std::int64_t size;
        std::optional<QDateTime> date;
    } cases[] = {
        {1e30, 1e30, 0, std::nullopt},
        {-1e30, -1e300, 0, std::nullopt},
        {Json::parse("18446744073709551615"), 1e15, 0, std::nullopt},
        {12.9, 1700000000.5, 12, QDateTime::fromSecsSinceEpoch(1700000000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s.dump() + " " + c.ts.dump());
        QTemporaryDir dir;
        MegaFolderWriter w(dir.path(), QStringLiteral("Root"));
        const QString file = w.addListedFile(w.rootHandle(), QStringLiteral("a.jpg"), 1);
        std::vector<Json> entries = entriesOf(w);
        for (Json& e : entries) {
            if (e["h"] != file.toStdString()) continue;
            e["s"] = c.s;
            e["ts"] = c.ts;
            e["t"] = e["t"].get<int>() + 0.25;
        }
        const PhotoCollection tree = collectionTree(entries, {w.publicHandle(), w.folderKey()});
        ASSERT_EQ(tree.photos.size(), 1u);
        EXPECT_EQ(tree.photos[0].size, c.size);
        EXPECT_EQ(tree.photos[0].date, c.date);
    }
}

// A number that fits no integer, written in the reply where the listing's
// parser refuses it (an integer beyond 64 bits, a number beyond a double's
// range), is read as the rest of the app reads such a number: in a field the
// reader uses, that field is missing; anywhere else it changes nothing. Never
// the whole listing.
TEST(MegaNodes, ANumberBeyondAnyIntegerInTheReplyCountsAsMissing) {
    QTemporaryDir dir;
    MegaFolderWriter w(dir.path(), QStringLiteral("Root"));
    const QString file = w.addListedFile(w.rootHandle(), QStringLiteral("a.jpg"), 7777, 1'700'000'000);
    const QByteArray reply = QByteArray::fromStdString(listingReplyOf(entriesOf(w)));
    ASSERT_TRUE(reply.contains("\"s\":7777"));
    ASSERT_TRUE(reply.contains("\"ts\":1700000000"));
    const std::optional<QDateTime> dated = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    const struct {
        const char* from;
        std::string to;
        std::int64_t size;
        std::optional<QDateTime> date;
    } cases[] = {
        {"\"s\":7777", "\"s\":123456789012345678901234567890", 0, dated},
        {"\"s\":7777", "\"s\":1e400", 0, dated},
        {"\"s\":7777", "\"s\":-1.5E+400", 0, dated},
        {"\"s\":7777", "\"s\":1" + std::string(400, '0'), 0, dated},
        {"\"ts\":1700000000", "\"ts\":1e400", 7777, std::nullopt},
        {"\"s\":7777", "\"s\":7777,\"x\":1e400", 7777, dated},
        {"\"s\":7777", "\"s\":7777,\"x\":[{\"y\":-1e99999}]", 7777, dated},
        // A number too close to zero is 0, not one beyond the range.
        {"\"ts\":1700000000", "\"ts\":1e-400,\"x\":1e400", 7777, QDateTime::fromSecsSinceEpoch(0)},
        {"[{\"f\"", "[{\"n\":1e400,\"f\"", 7777, dated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        const QByteArray changed = QByteArray(reply).replace(c.from, QByteArray::fromStdString(c.to));
        ASSERT_NE(changed, reply);
        try {
            const PhotoCollection tree = collectionTreeOfReply(changed, {w.publicHandle(), w.folderKey()});
            ASSERT_EQ(tree.photos.size(), 1u);
            EXPECT_EQ(tree.photos[0].id, file);
            EXPECT_EQ(tree.photos[0].size, c.size);
            EXPECT_EQ(tree.photos[0].date, c.date);
        } catch (const MegaException& e) {
            ADD_FAILURE() << e.message();
        }
    }
}

// A result that gives its listing twice counts with the last one, whichever
// reader takes the reply (an integer beyond 64 bits sends it to the lenient one).
TEST(MegaNodes, AListingGivenTwiceCountsWithTheLastOne) {
    QTemporaryDir dir;
    MegaFolderWriter w(dir.path(), QStringLiteral("Root"));
    const QString first = w.addListedFile(w.rootHandle(), QStringLiteral("first.jpg"), 1);
    const QString last = w.addListedFile(w.rootHandle(), QStringLiteral("last.jpg"), 1);
    Json earlier = Json::array(), later = Json::array();
    for (const Json& e : entriesOf(w)) {
        if (e["h"] != last.toStdString()) earlier.push_back(e);
        if (e["h"] != first.toStdString()) later.push_back(e);
    }
    for (const std::string extra : {"", R"(,"x":123456789012345678901234567890)"}) {
        SCOPED_TRACE(extra);
        const QByteArray reply =
            QByteArray::fromStdString(R"([{"f":)" + earlier.dump() + R"(,"f":)" + later.dump() + extra + "}]");
        const PhotoCollection tree = collectionTreeOfReply(reply, {w.publicHandle(), w.folderKey()});
        EXPECT_EQ(ids(tree.photos), QStringList{last});
        // A later "f" that is no listing takes the folder away.
        const QByteArray gone = QByteArray::fromStdString(R"([{"f":)" + earlier.dump() + R"(,"f":7)" + extra + "}]");
        EXPECT_EQ(refusalOf(gone, {w.publicHandle(), w.folderKey()}), "This folder is no longer available.")
            << "a listing that a later member replaced";
    }
}

// A reply is read to 64 levels of nesting, as every other reply, and one
// level more is an unexpected response, whatever the innermost value (the
// parser counts a level only when its container holds something), wherever it
// stands, and by either of the parser's readers (an integer beyond 64 bits
// sends a reply to the lenient one, which parses again what it read).
TEST(MegaNodes, A64LevelReplyIsReadAnd65LevelsAreRefused) {
    QTemporaryDir dir;
    MegaFolderWriter w(dir.path(), QStringLiteral("Root"));
    const QString file = w.addListedFile(w.rootHandle(), QStringLiteral("a.jpg"), 1);
    const FolderLink link{w.publicHandle(), w.folderKey()};
    const std::vector<Json> entries = entriesOf(w);
    const std::string entry = entries.back().dump();
    ASSERT_NE(entry.find(file.toStdString()), std::string::npos);
    std::string others;
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) others += entries[i].dump() + ",";
    // A value whose innermost container is `innermost` at level `levels`,
    // starting at level `from`.
    const auto nested = [](int from, int levels, const std::string& innermost) {
        const int wrappers = levels - from;
        return std::string(std::size_t(wrappers), '[') + innermost + std::string(std::size_t(wrappers), ']');
    };
    // The reply's array is level 1, its result 2, "f" 3 and each entry 4.
    const struct {
        const char* name;
        std::function<std::string(int, const std::string&, const std::string&)> reply;
    } places[] = {
        {"in the result",
         [&](int levels, const std::string& innermost, const std::string& extra) {
             return R"([{"f":[)" + others + entry + R"(],"x":)" + nested(3, levels, innermost) + extra + "}]";
         }},
        {"in an entry",
         [&](int levels, const std::string& innermost, const std::string& extra) {
             return R"([{"f":[)" + others + entry.substr(0, entry.size() - 1) + R"(,"x":)" +
                    nested(5, levels, innermost) + "}]" + extra + "}]";
         }},
        {"inside \"f\"",
         [&](int levels, const std::string& innermost, const std::string& extra) {
             return R"([{"f":[)" + others + entry + "," + nested(4, levels, innermost) + "]" + extra + "}]";
         }},
    };
    for (const auto& place : places)
        for (const std::string innermost : {"[]", "[0]", "{}", R"({"a":1})"})
            for (const std::string extra : {"", R"(,"big":123456789012345678901234567890)"})
                for (const int levels : {63, 64, 65}) {
                    SCOPED_TRACE(std::string(place.name) + " " + innermost + " " + std::to_string(levels) +
                                 (extra.empty() ? "" : " lenient"));
                    const QByteArray reply = QByteArray::fromStdString(place.reply(levels, innermost, extra));
                    if (levels <= 64) {
                        try {
                            EXPECT_EQ(ids(collectionTreeOfReply(reply, link).photos), QStringList{file});
                        } catch (const MegaException& e) {
                            ADD_FAILURE() << e.message();
                        }
                    } else {
                        EXPECT_EQ(refusalOf(reply, link), "The photo service returned an unexpected response.");
                    }
                }
}

// The parser reads ahead of a document's end (a text near the end is read in
// whole vector loads): a reply is read where it lies only when its own
// allocation has that room behind it. For each way a reply's array can come
// about, the room counted is no more than its allocation holds, and a reply
// that only the parser reads (an escaped text at its end) gives its tree.
// Raw data ends at an unreadable page here: read beyond, it crashes.
TEST(MegaNodes, AReplyIsReadOnlyWhereItEnds) {
    QTemporaryDir dir;
    MegaFolderWriter w(dir.path(), QStringLiteral("Root"));
    const QString file = w.addListedFile(w.rootHandle(), QStringLiteral("a.jpg"), 1);
    const std::string listing = listingReplyOf(entriesOf(w));
    const QByteArray reply =
        QByteArray::fromStdString(listing.substr(0, listing.size() - 2) + R"(,"x":"a\"b"}])");
    const FolderLink link{w.publicHandle(), w.folderKey()};
    constexpr std::size_t kParserRoom = 64;

    // Raw data whose last byte is the last of a page; the next page cannot be read.
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = (std::size_t(reply.size()) + page - 1) / page + 1;
    void* mapped = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* guard = static_cast<char*>(mapped) + (pages - 1) * page;
    ASSERT_EQ(::mprotect(guard, page, PROT_NONE), 0);
    std::memcpy(guard - reply.size(), reply.constData(), std::size_t(reply.size()));

    // What may truly be read behind the end: up to the end of the array's own
    // allocation, which starts with Qt's header; nothing behind raw data.
    const auto trueRoom = [](const QByteArray& body) -> std::size_t {
        auto* header = const_cast<QByteArray&>(body).data_ptr().d_ptr();
        if (!header) return 0;
        const char* end = reinterpret_cast<const char*>(header) + ::malloc_usable_size(header);
        return std::size_t(end - (body.constData() + body.size()));
    };
    const auto withFrontRemoved = [&reply] {
        QByteArray removed(reply.size() + 4096, Qt::Uninitialized);
        std::memcpy(removed.data() + 4096, reply.constData(), std::size_t(reply.size()));
        removed.remove(0, 4096);
        return removed;
    };
    const auto withRoom = [&reply] {
        QByteArray roomy;
        roomy.reserve(reply.size() + 4096);
        roomy.append(reply);
        return roomy;
    };
    const QByteArray removed = withFrontRemoved();
    const QByteArray roomy = withRoom();
    const struct {
        const char* name;
        std::function<QByteArray()> make;
        bool inPlace;              // room enough to be read where it lies
        const QByteArray* shared;  // what it shares its data with
    } cases[] = {
        {"raw data", [&] { return QByteArray::fromRawData(guard - reply.size(), reply.size()); }, false, nullptr},
        {"its front removed, as long as the reply", withFrontRemoved, false, nullptr},
        {"its front removed, shared", [&] { return removed; }, false, &removed},
        {"detached from a roomy one",
         [&] {
             QByteArray detached = roomy;
             detached.detach();
             return detached;
         },
         false, nullptr},
        {"the middle of a larger one",
         [&] { return (QByteArray(4096, ' ') + reply + QByteArray(4096, ' ')).mid(4096, reply.size()); }, false,
         nullptr},
        {"with room reserved", withRoom, true, nullptr},
        {"with room reserved, shared", [&] { return roomy; }, true, &roomy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = c.make();
        ASSERT_EQ(body, reply);
        EXPECT_LE(readableAfter(body), trueRoom(body));
        if (c.inPlace) {
            EXPECT_GE(readableAfter(body), kParserRoom);
        }
        EXPECT_EQ(ids(collectionTreeOfReply(body, link).photos), QStringList{file});
        if (c.shared) {
            EXPECT_TRUE(body.isSharedWith(*c.shared)) << "reading it neither copies nor detaches it";
        }
    }
    ::munmap(mapped, pages * page);
}

// Everything a tree shows of its folders and files, one line each.
void describe(const PhotoCollection& c, const QString& indent, QStringList& out) {
    const auto date = [](const std::optional<QDateTime>& d) { return d ? d->toString(Qt::ISODate) : QStringLiteral("-"); };
    out << indent + c.name + QLatin1Char('|') + c.handle.value_or(QStringLiteral("-")) + QLatin1Char('|') + date(c.date);
    for (const RawPhoto& p : c.photos)
        out << indent + QStringLiteral("  ") + p.id + QLatin1Char('|') + p.name + QLatin1Char('|') +
                   QString::number(p.size) + QLatin1Char('|') + date(p.date) + QLatin1Char('|') +
                   QString::fromLatin1(p.key.toHex()) + QLatin1Char('|') + p.fileAttributes.value_or(QStringLiteral("-"));
    for (const PhotoCollection& child : c.children) describe(child, indent + QStringLiteral("  "), out);
    for (const PhotoCollection& category : c.categories) describe(category, indent + QStringLiteral("  * "), out);
}

QStringList described(const PhotoCollection& tree) {
    QStringList out;
    describe(tree, QString(), out);
    return out;
}

// A reply in the form the API writes is read where it lies, without the
// parser; each form it may take gives the same tree as the parser reads from
// it (one escaped text elsewhere in the reply sends it to the parser).
TEST(MegaNodes, TheListingsOwnFormReadsAsTheParserReadsIt) {
    QTemporaryDir dir;
    MegaFolderWriter w(dir.path(), QStringLiteral("Root"));
    const QString day = w.addFolder(w.rootHandle(), QStringLiteral("Day one"), 1'700'000'000);
    const QString a = w.addListedFile(day, QStringLiteral("a.jpg"), 11, 1'700'000'100);
    const QString b = w.addListedFile(day, QStringLiteral("b.nef"), 22);
    w.addListedFile(w.rootHandle(), QStringLiteral("loose.jpg"), 33);
    const FolderLink link{w.publicHandle(), w.folderKey()};
    const std::vector<Json> entries = entriesOf(w);
    const std::string f = Json(entries).dump();
    const auto entryText = [&](const QString& handle) {
        for (const Json& e : entries)
            if (e["h"] == handle.toStdString()) return e.dump();
        return std::string();
    };
    const auto withMember = [](std::string entry, const std::string& member) {
        return entry.substr(0, entry.size() - 1) + "," + member + "}";
    };
    // Each listing after `[{"f":`, and what the tree then differs in.
    const struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"as written", R"([{"f":)" + f + "}]"},
        {"blanks everywhere", " [ {\n\"f\" :\t" + Json(entries).dump(2) + " ,\r\n \"ok\" : [ true , false , null , {} , [ ] ] } , 0 ] "},
        {"other members and results", R"([{"sn":"abc","f":)" + f + R"(,"noc":{"x":[1,-2,{"y":"z"}]}},{"e":1}])"},
        {"entries that are no objects",
         R"([{"f":[1,"two",null,[],)" + f.substr(1, f.size() - 2) + R"(,true]}])"},
        {"a field given twice, the last counts",
         R"([{"f":[)" + withMember(entryText(a), R"("s":99,"ts":1700000200,"fa":"1:2*x")") + "," +
             withMember(entryText(b), R"("s":"no number","s":5,"fa":null)") + "," +
             f.substr(1, f.size() - 2) + "]}]"},
        {"absent and null fields, -0 and fields of other kinds",
         R"([{"f":[)" + withMember(entryText(a), R"("ts":null,"s":-0,"fa":"")") + "," +
             withMember(entryText(b), R"("ts":-5,"x":{"y":[true]})") + "," + f.substr(1, f.size() - 2) + "]}]"},
        {"a listing given twice", R"([{"f":[],"f":)" + f + "}]"},
        {"integers of 18 digits, and one far longer that only the parser takes",
         R"([{"f":[)" + withMember(entryText(a), R"("s":123456789012345678)") + "," +
             withMember(entryText(b), R"("x":-99999999999999999999999999999)") + "," + f.substr(1, f.size() - 2) +
             "]}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray flat = QByteArray::fromStdString(c.reply);
        // The same reply with one escaped text, which only the parser reads.
        const std::size_t result = c.reply.find('{');
        const QByteArray parsed = QByteArray::fromStdString(c.reply.substr(0, result + 1) + R"("esc":"\u0041",)" +
                                                            c.reply.substr(result + 1));
        QStringList fromFlat, fromParser;
        ASSERT_NO_THROW(fromFlat = described(collectionTreeOfReply(flat, link)));
        ASSERT_NO_THROW(fromParser = described(collectionTreeOfReply(parsed, link)));
        EXPECT_EQ(fromFlat, fromParser);
        EXPECT_GE(fromFlat.size(), 4);
    }
    // Faults are faults in either reader.
    for (const std::string& broken : std::vector<std::string>{
             R"([{"f":)" + f + "}", R"([{"f":)" + f + "}]x", R"([{"f":)" + f + ",}]", "[{\"f\":[{\"h\":\"abc\x01\"}]}]",
             R"([{"f":[{"s":012}]}])", R"([{"f":[{"s":1}],}])", R"([{"f":[{"s":tru}]}])",
             // A number beyond a double's range is read only where it is one.
             R"([{"f":[],"x":01e400}])", R"([{"f":[],"x":1e400-5}])", R"([{"f":[],"x":1.e400}])",
             // Nothing may follow the reply's value, a NUL byte no more than anything else.
             std::string(R"([{"f":[]}])") + '\0' + "garbage", R"([{"f":)" + f + "}]" + '\0',
             R"([{"f":)" + f + "}] \n" + '\0' + " ", R"([{"f":)" + f + R"(,"x":"\u0041"}])" + '\0' + "[]"}) {
        SCOPED_TRACE(broken.substr(broken.size() - 12));
        EXPECT_EQ(refusalOf(QByteArray::fromStdString(broken), link),
                  "The photo service returned an unexpected response.")
            << "a reply that is no JSON";
    }
}

// A folder whose attributes carry an integer beyond 64 bits keeps its place
// and its files, and a file whose attributes carry a number beyond a double's
// range keeps its name.
TEST(MegaNodes, ANumberBeyondAnyIntegerInAttributesCostsNoNode) {
    QTemporaryDir dir;
    MegaFolderWriter w(dir.path(), QStringLiteral("Wedding"));
    const QString reception = w.addFolder(w.rootHandle(), QStringLiteral("placeholder"));
    const QString ceremony = w.addFolder(w.rootHandle(), QStringLiteral("Ceremony"));
    const QString one = w.addListedFile(reception, QStringLiteral("IMG_0001.jpg"), 1);
    const QString two = w.addListedFile(reception, QStringLiteral("placeholder.jpg"), 2);
    const QString three = w.addListedFile(ceremony, QStringLiteral("IMG_0003.jpg"), 3);
    std::vector<Json> entries = entriesOf(w);
    setAttributes(entries, reception, w.folderKey(), R"({"n":"Reception","x":99999999999999999999999})");
    setAttributes(entries, two, w.folderKey(), R"({"n":"IMG_0002.jpg","c":"fixture","mtime":1e400})");

    const PhotoCollection tree = collectionTree(entries, {w.publicHandle(), w.folderKey()});
    ASSERT_EQ(tree.children.size(), 2u);
    const PhotoCollection& shown = tree.children[0].name == "Reception" ? tree.children[0] : tree.children[1];
    EXPECT_EQ(shown.name, "Reception");
    EXPECT_EQ(shown.handle, reception);
    EXPECT_EQ(ids(shown.photos), (QStringList{one, two}));
    EXPECT_EQ(names(shown.photos), (QStringList{"IMG_0001.jpg", "IMG_0002.jpg"}));
    EXPECT_EQ(ids(tree.downloadablePhotos()), (QStringList{one, two, three}));
}

// Of entries that share a handle, the first one that opens is the node: a
// later one neither replaces it nor adds a second, and one that fails before
// it takes nothing.
TEST(MegaNodes, TheFirstEntryOfAHandleThatOpensIsTheNode) {
    QTemporaryDir dir;
    MegaFolderWriter w(dir.path(), QStringLiteral("Root"));
    const QString shoot = w.addFolder(w.rootHandle(), QStringLiteral("Shoot"));
    const QString other = w.addFolder(w.rootHandle(), QStringLiteral("Other"));
    const QString file = w.addListedFile(shoot, QStringLiteral("first.jpg"), 1);
    const QString late = w.addListedFile(shoot, QStringLiteral("opens.jpg"), 1);
    std::vector<Json> entries = entriesOf(w);
    const auto entryOf = [&entries](const QString& handle) {
        for (const Json& e : entries)
            if (e["h"] == handle.toStdString()) return e;
        return Json();
    };
    const QByteArray key = w.folderKey();
    // The file again, under the other folder and by another name; the other
    // folder again, by another name under the file's folder.
    entries.push_back(withAttributes(entryOf(file), key, R"({"n":"second.jpg"})"));
    entries.back()["p"] = other.toStdString();
    entries.push_back(withAttributes(entryOf(other), key, R"({"n":"Impostor"})"));
    entries.back()["p"] = shoot.toStdString();
    // A handle whose first entry no key opens: the one after it is the node.
    const Json opens = entryOf(late);
    for (Json& e : entries)
        if (e["h"] == late.toStdString()) e["a"] = encode64(QByteArray(16, 'z')).toStdString();
    entries.push_back(opens);

    const PhotoCollection tree = collectionTree(entries, {w.publicHandle(), key});
    EXPECT_EQ(names(tree.photos), (QStringList{"first.jpg", "opens.jpg"}));
    ASSERT_EQ(tree.children.size(), 2u);
    for (const PhotoCollection& child : tree.children) {
        SCOPED_TRACE(child.name.toStdString());
        EXPECT_TRUE(child.children.empty());
        if (child.handle == shoot) {
            EXPECT_EQ(child.name, "Shoot");
            EXPECT_EQ(ids(child.photos), (QStringList{file, late}));
        } else {
            EXPECT_EQ(child.handle, other);
            EXPECT_EQ(child.name, "Other");
            EXPECT_TRUE(child.photos.empty());
        }
    }
}

// A root whose own entry cannot be opened still gives the collection, with
// the files listed below it, whether or not anything names it as parent.
TEST(MegaNodes, ARootThatCannotBeOpenedStillGivesItsCollection) {
    for (const bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "with a file below" : "alone");
        QTemporaryDir dir;
        MegaFolderWriter w(dir.path(), QStringLiteral("Root"));
        if (withFile) w.addListedFile(w.rootHandle(), QStringLiteral("a.jpg"), 1);
        std::vector<Json> entries = entriesOf(w);
        for (Json& e : entries)
            if (e["h"] == w.rootHandle().toStdString()) e["a"] = encode64(QByteArray(16, 'z')).toStdString();
        const PhotoCollection tree = collectionTree(entries, {w.publicHandle(), w.folderKey()});
        EXPECT_EQ(tree.name, "Photo collection");
        EXPECT_EQ(tree.handle, w.rootHandle());
        EXPECT_EQ(names(tree.photos), withFile ? QStringList{"a.jpg"} : QStringList{});
        EXPECT_TRUE(tree.children.empty());
    }
}

// A listing whose parent links run in a circle through the root: the root is
// met again below itself and is left empty there; everything else is built once.
TEST(MegaNodes, AFolderMetAgainOnItsOwnPathIsLeftEmpty) {
    QTemporaryDir dir;
    MegaFolderWriter w(dir.path(), QStringLiteral("Root"));
    const QString root = w.rootHandle();
    const QString a = w.addFolder(root, QStringLiteral("A"));
    const QString b = w.addFolder(a, QStringLiteral("B"));
    const QString fr = w.addListedFile(root, QStringLiteral("r.jpg"), 1);
    const QString fa = w.addListedFile(a, QStringLiteral("a.jpg"), 1);
    const QString fb = w.addListedFile(b, QStringLiteral("b.jpg"), 1);
    std::vector<Json> entries = entriesOf(w);
    setParent(entries, root, b);

    const PhotoCollection tree = collectionTree(entries, {w.publicHandle(), w.folderKey()});
    EXPECT_EQ(ids(tree.photos), (QStringList{fa, fb, fr}));
    ASSERT_EQ(tree.children.size(), 2u);
    EXPECT_EQ(tree.children[1].handle, root + "-loose");
    EXPECT_EQ(ids(tree.children[1].photos), QStringList{fr});
    const PhotoCollection& nodeB = tree.children[0].children.at(0);
    EXPECT_EQ(nodeB.handle, b);
    ASSERT_EQ(nodeB.children.size(), 2u);
    const PhotoCollection& again = nodeB.children[0];
    EXPECT_EQ(again.name, "Root");
    EXPECT_TRUE(again.photos.empty());
    EXPECT_TRUE(again.children.empty());
    EXPECT_FALSE(again.handle.has_value());
    EXPECT_EQ(nodeB.children[1].handle, b + "-loose");
    EXPECT_EQ(ids(tree.downloadablePhotos()), (QStringList{fa, fb, fr}));
}

// When the circle runs through a category folder, that category holds every
// file, so the root's own files are in its child's downloads and get no
// loose-files collection of their own.
TEST(MegaNodes, ACategoryFolderOnTheRootsCircleHoldsEveryFile) {
    QTemporaryDir dir;
    MegaFolderWriter w(dir.path(), QStringLiteral("Root"));
    const QString root = w.rootHandle();
    const QString shoot = w.addFolder(root, QStringLiteral("Shoot"));
    const QString special = w.addFolder(shoot, QStringLiteral("kavro"));
    const QString insta = w.addFolder(special, QStringLiteral("insta"));
    const QString fr = w.addListedFile(root, QStringLiteral("r.jpg"), 1);
    const QString fs = w.addListedFile(shoot, QStringLiteral("s.jpg"), 1);
    std::vector<Json> entries = entriesOf(w);
    setParent(entries, root, insta);

    const PhotoCollection tree = collectionTree(entries, {w.publicHandle(), w.folderKey()});
    ASSERT_EQ(tree.children.size(), 1u);
    const PhotoCollection& child = tree.children[0];
    EXPECT_TRUE(child.hasCategoryFolder);
    EXPECT_EQ(ids(child.photos), QStringList{fs});
    ASSERT_EQ(child.categories.size(), 3u);
    EXPECT_EQ(ids(child.categories[0].photos), (QStringList{fr, fs}));
    EXPECT_EQ(ids(tree.photos), (QStringList{fr, fs}));
}

// Outside data decides the depth and width of the tree: a deep chain must not
// recurse once per level or copy every level's files, and a wide listing must
// not scan every node for every folder.
TEST(MegaNodes, DeepAndWideListingsBuild) {
    constexpr int kDepth = 20000;
    QTemporaryDir dir;
    std::vector<Json> chain;
    QStringList levels;
    QString deepestFile;
    FolderLink chainLink;
    {
        MegaFolderWriter w(dir.path(), QStringLiteral("Level 0"));
        QString parent = w.rootHandle();
        levels << parent;
        for (int i = 1; i <= kDepth; ++i) {
            deepestFile = w.addListedFile(parent, QStringLiteral("f%1.jpg").arg(i, 5, 10, QLatin1Char('0')), i);
            parent = w.addFolder(parent, QStringLiteral("Level %1").arg(i));
            levels << parent;
        }
        chain = entriesOf(w);
        chainLink = {w.publicHandle(), w.folderKey()};
    }
    {
        const PhotoCollection tree = collectionTree(chain, chainLink);
        chain.clear();
        EXPECT_EQ(tree.photos.size(), std::size_t(kDepth));
        const PhotoCollection* level = &tree;
        int depth = 0;
        while (!level->children.empty()) {
            ASSERT_EQ(level->handle, levels[depth]);
            level = &level->children[0];
            ++depth;
        }
        EXPECT_EQ(depth, kDepth);
        EXPECT_EQ(level->photos.size(), 0u);
        EXPECT_EQ(tree.downloadablePhotos().size(), std::size_t(kDepth));
        const std::vector<PhotoCollection> shown = collectionsInFolder(tree, false);
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].photos.size(), std::size_t(kDepth - 1));
        EXPECT_EQ(shown[0].photos.back().id, deepestFile);
    }

    constexpr int kFolders = 100000;
    std::vector<Json> wide;
    FolderLink wideLink;
    {
        MegaFolderWriter w(dir.path(), QStringLiteral("Wide"));
        for (int i = 0; i < kFolders; ++i)
            w.addListedFile(w.addFolder(w.rootHandle(), QStringLiteral("Shoot %1").arg(i)),
                            QStringLiteral("p%1.nef").arg(i, 6, 10, QLatin1Char('0')), i);
        wide = entriesOf(w);
        wideLink = {w.publicHandle(), w.folderKey()};
    }
    const PhotoCollection tree = collectionTree(wide, wideLink);
    ASSERT_EQ(tree.children.size(), std::size_t(kFolders));
    EXPECT_EQ(tree.children[0].name, "Shoot 0");
    EXPECT_EQ(names(tree.children[0].photos), QStringList{"p000000.nef"});
    EXPECT_EQ(tree.photos.size(), std::size_t(kFolders));
    EXPECT_EQ(tree.photos[kFolders - 1].name, "p099999.nef");
}

}  // namespace
}  // namespace kavro::mega
