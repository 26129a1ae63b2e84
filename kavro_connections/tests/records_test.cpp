// The connections package's records and pure rules: reply parsing, the error
// and size texts, who may be offered or added in the sharing dialog, the pool
// page's filters and the abuse report's target.
#include <gtest/gtest.h>

#include <QStringList>

#include "kavro_common/errors.h"
#include "kavro_connections/block_preview.h"
#include "kavro_connections/collection_sharing.h"
#include "kavro_connections/connections_text.h"
#include "kavro_connections/sharing_pool.h"
#include "kavro_connections/sharing_records.h"

using namespace kavro;

namespace {

Json json(const char* text) { return Json::parse(text); }

// Five items go in and three come out: the text and the number are skipped, and the maps keep
// their order. The null displayName of the last one falls back to the default as an absent one
// does.
TEST(SharingRecords, ConnectionDefaultsAndFlags) {
    const auto list = sharingConnectionsFrom(json(R"({"connections": [
        {"id": "uid:a"},
        "skipped", 3,
        {"id": "client:b", "displayName": "Bo", "email": "bo@x.test", "role": "client",
         "blockedByMe": true, "blockedByOther": "true", "blockedByOtherName": "B"},
        {"id": "email:c", "displayName": null, "blockedByOther": 1}]})"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].displayName, "Kavro Haven account");
    EXPECT_EQ(list[0].email, "");
    EXPECT_EQ(list[0].blockedByOtherName, "");
    EXPECT_FALSE(list[0].blockedByMe);
    EXPECT_EQ(list[1].displayName, "Bo");
    EXPECT_EQ(list[1].email, "bo@x.test");
    EXPECT_TRUE(list[1].blockedByMe);
    EXPECT_FALSE(list[1].blockedByOther);  // only the Boolean true counts
    EXPECT_EQ(list[1].blockedByOtherName, "B");
    EXPECT_EQ(list[2].displayName, "Kavro Haven account");
    EXPECT_FALSE(list[2].blockedByOther);

    EXPECT_TRUE(sharingConnectionsFrom(json("{}")).empty());
    EXPECT_TRUE(sharingConnectionsFrom(json(R"({"connections": null})")).empty());
}

// Each reply holds one of the two lists, so the parser for the other key finds nothing and the
// exception comes from the one that fits. In the first reply a good record stands before the bad
// one, which shows that no partial list is returned.
TEST(SharingRecords, WrongTypesFailTheWholeList) {
    for (const char* reply : {
             R"({"connections": [{"id": "uid:a"}, {"displayName": "no id"}]})",
             R"({"connections": [{"id": 7}]})",
             R"({"connections": [{"id": "uid:a", "email": 1}]})",
             R"({"connections": [{"id": "uid:a", "role": false}]})",
             R"({"connections": [{"id": "uid:a", "blockedByOtherName": []}]})",
             R"({"connections": {"id": "uid:a"}})",
             R"({"projects": [{"id": "p", "requiredBytes": "12"}]})",
             R"({"projects": [{"id": "p", "sourceType": 2}]})",
         }) {
        SCOPED_TRACE(reply);
        EXPECT_THROW(
            {
                sharingConnectionsFrom(json(reply));
                sharedCollectionsFrom(json(reply));
            },
            TypeError);
    }
}

TEST(SharingRecords, SharedCollectionDefaultsAndTruncation) {
    const auto list = sharedCollectionsFrom(json(R"({"projects": [
        {"id": "p1", "requiredBytes": 2.9},
        {"id": "p2", "name": "Wedding", "sourceType": "mega", "unavailable": true, "requiredBytes": 12}]})"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Collection");
    EXPECT_EQ(list[0].sourceType, "r2");
    EXPECT_FALSE(list[0].isLinked());
    // 2.9 is cut to 2 and not rounded to 3.
    EXPECT_EQ(list[0].requiredBytes, 2);
    // A source type other than "r2" makes a collection linked.
    EXPECT_TRUE(list[1].isLinked());
    EXPECT_TRUE(list[1].unavailable);
}

// The unit is chosen from the exact count, before rounding: 999,999,999 is below the gigabyte
// step, becomes 999.999999 and prints as "1000.0 MB". There is no step above gigabytes, so
// 1,000,000,000,000 bytes print as "1000.00 GB".
TEST(ConnectionsText, Bytes) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},          {999'999, "999999 B"},        {1'000'000, "1.0 MB"},
        {1'250'000, "1.3 MB"}, {999'999'999, "1000.0 MB"}, {1'500'000'000, "1.50 GB"},
        {1'000'000'000'000, "1000.00 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(_bytes(bytes), text) << bytes;
}

// The label must have its exact case and its colon, so the lower-case row and the row without a
// colon come back unchanged.
TEST(ConnectionsText, ErrorStripsOneLeadingLabel) {
    const std::pair<const char*, const char*> cases[] = {
        {"Bad state: Sharing is full.", "Sharing is full."},
        {"Bad state:   spaced", "spaced"},
        {"Bad state:tight", "tight"},
        {"StateError: typed", "typed"},
        {"Bad state: Bad state: twice", "Bad state: twice"},
        {"Exception: Bad state: inner", "Exception: Bad state: inner"},
        {"bad state: lower case", "bad state: lower case"},
        {"Bad state without colon", "Bad state without colon"},
        {"", ""},
    };
    // Thrown as a value of another kind, whose text form is the text itself.
    for (const auto& [in, out] : cases) EXPECT_EQ(_error(std::make_exception_ptr(std::runtime_error(in))), out) << in;
    // The same kind of text inside a StateError is already its sentence, so here the label stays.
    EXPECT_EQ(_error(std::make_exception_ptr(StateError("Bad state: nested"))), "Bad state: nested");
    EXPECT_EQ(_error(std::make_exception_ptr(TypeError("The field id is not a text."))),
              "The field id is not a text.");
    // A thrown error of any of our labelled kinds shows its sentence alone.
    EXPECT_EQ(_error(std::make_exception_ptr(FormatError("Choose a valid photo."))), "Choose a valid photo.");
    // The path handed to the error does not appear in the sentence.
    EXPECT_EQ(_error(std::make_exception_ptr(FileSystemError("Cannot read file", "/tmp/x"))), "Cannot read file");
    EXPECT_EQ(_error(std::make_exception_ptr(TimeoutError("The pool did not answer in time."))),
              "The pool did not answer in time.");
}

Json recipient(const char* uid, const char* email, const char* clientId = "") {
    Json r = {{"key", std::string("k-") + email}, {"email", email}, {"clientId", clientId}};
    // An empty uid is stored as null, which recipientText reads as no value; this stands for a
    // person without an account.
    r["uid"] = *uid ? Json(uid) : Json(nullptr);
    return r;
}

TEST(CollectionSharing, InfoAndAllows) {
    const auto empty = CollectionSharingInfo::fromJson(json(R"({"recipients": [{"key": "a"}, "x"]})"));
    EXPECT_EQ(empty.recipientLimit, 1);
    // The text item is skipped, which leaves one recipient against the default limit of 1, so the
    // collection is full.
    EXPECT_EQ(empty.count(), 1);
    EXPECT_TRUE(empty.isFull());

    CollectionSharingInfo info;
    info.recipientLimit = 2;
    info.recipients = {recipient("u1", "Ann@X.test")};
    EXPECT_TRUE(info.allows("new@x.test", ""));  // below the limit: anyone
    // The second recipient reaches the limit of 2, and from here on only people already present
    // are allowed.
    info.recipients.push_back(recipient("", "bo@x.test"));
    ASSERT_TRUE(info.isFull());
    EXPECT_TRUE(info.allows("", "u1"));                 // present by account
    EXPECT_TRUE(info.allows("  ANN@x.test ", ""));      // present by e-mail, any case
    // No entry has the account u9, so the e-mail decides: a given account id does not rule out a
    // match by address.
    EXPECT_TRUE(info.allows("bo@x.test", "u9"));        // invited, not yet registered
    EXPECT_FALSE(info.allows("new@x.test", "u2"));
    // Both entries have an e-mail, so the empty address finds no partner either.
    EXPECT_FALSE(info.allows("", ""));                   // an empty account id never matches
}

UploaderClient contact(const char* id, const char* email, const char* uid = "", bool blocked = false,
                       const char* name = nullptr) {
    UploaderClient c;
    c.id = id;
    // A contact without a name is called by its id, so a search text can hit the id as well.
    c.displayName = name ? name : id;
    c.email = email;
    c.linkedUid = uid;
    c.blocked = blocked;
    return c;
}

// Comparing the ids checks which contacts were chosen and in what order.
QStringList ids(const std::vector<UploaderClient>& clients) {
    QStringList out;
    for (const auto& c : clients) out << c.id;
    return out;
}

TEST(CollectionSharing, RecipientChoicesGroupOnePersonOnce) {
    struct Case {
        const char* name;
        std::vector<UploaderClient> contacts;
        std::vector<Json> recipients;
        QStringList expected;
    };
    const Case cases[] = {
        {"same e-mail, one linked: the linked one",
         {contact("a", "ann@x.test"), contact("b", " ANN@x.test ", "u1")}, {}, {"b"}},
        {"same e-mail, none linked: the first", {contact("a", "ann@x.test"), contact("b", "Ann@x.test")}, {}, {"a"}},
        {"one address, two accounts: unlinked ones share an e-mail group",
         {contact("a", "ann@x.test", "u1"), contact("b", "ann@x.test"), contact("c", "ann@x.test", "u2"),
          contact("d", "ann@x.test")},
         {},
         {"a", "b", "c"}},
        {"no e-mail, no account: a group of its own", {contact("a", ""), contact("b", "")}, {}, {"a", "b"}},
        {"a group with a present member is left out",
         {contact("a", "ann@x.test"), contact("b", "ann@x.test", "u1"), contact("c", "cy@x.test")},
         {recipient("", "ann@x.test")},
         {"c"}},
        {"present by account id", {contact("a", "other@x.test", "u1"), contact("c", "cy@x.test")},
         {recipient("u1", "ann@x.test")}, {"c"}},
        {"group order follows first appearance",
         {contact("z", "zed@x.test"), contact("a", "ann@x.test"), contact("y", "zed@x.test", "u3")}, {}, {"y", "a"}},
    };
    for (const auto& c : cases) {
        CollectionSharingInfo info;
        // _recipientChoices does not read the limit; the value only makes the record plausible.
        info.recipientLimit = 10;
        info.recipients = c.recipients;
        // The empty search lets every contact pass, so grouping and presence alone decide the
        // result.
        EXPECT_EQ(ids(_recipientChoices(info, c.contacts, searchFilter(""))), c.expected) << c.name;
    }
}

TEST(CollectionSharing, SearchBlockedContactsAndReminders) {
    const std::vector<UploaderClient> pool{contact("a", "ann@x.test", "", false, "Ann Lee"),
                                           contact("b", "bo@studio.test", "u2", false, "Bo"),
                                           contact("c", "cy@x.test", "u3", true, "Cy")};
    const auto shareable = _shareable(pool);
    // Contact c is blocked and must be gone before any search runs.
    EXPECT_EQ(ids(shareable), (QStringList{"a", "b"}));

    CollectionSharingInfo info;
    info.recipientLimit = 5;
    EXPECT_EQ(ids(_recipientChoices(info, shareable, searchFilter("  LEE "))), QStringList{"a"});
    // Only the e-mail of b contains "studio", so this hit does not come from a name.
    EXPECT_EQ(ids(_recipientChoices(info, shareable, searchFilter("studio"))), QStringList{"b"});
    EXPECT_TRUE(_recipientChoices(info, shareable, searchFilter("zzz")).empty());

    // A group passes the filter when any member does, and shows its representative.
    const std::vector<UploaderClient> pair{contact("x", "pat@x.test", "", false, "Pat (old)"),
                                           contact("y", "pat@x.test", "u9", false, "Patricia")};
    // The text "old" occurs only in the name of x, but x and y share the group "uid:u9", so the
    // hit on x brings up the linked y.
    EXPECT_EQ(ids(_recipientChoices(info, pair, searchFilter("old"))), QStringList{"y"});

    const Json entry = recipient("u2", "bo@studio.test", "b2");
    // Neither twin is linked, so both match the entry by e-mail, whose case is ignored. As b2
    // comes second, returning the first match would give b1.
    const std::vector<UploaderClient> twins{contact("b1", "bo@studio.test"), contact("b2", "BO@studio.test")};
    EXPECT_EQ(reminderContact(entry, twins)->id, "b2");  // the one the entry was made from
    // No contact has the id "gone", so the first match by e-mail is used.
    EXPECT_EQ(reminderContact(recipient("", "bo@studio.test", "gone"), twins)->id, "b1");
    EXPECT_FALSE(reminderContact(recipient("", "nobody@x.test"), twins));
    Json noEmail = {{"key", "k"}};
    EXPECT_FALSE(_matches(noEmail, contact("e", "")));  // an absent e-mail never matches
}

TEST(CollectionSharing, EmailValidation) {
    // Spaces around an address are trimmed before the pattern runs, so the second one passes.
    for (const char* good : {"a@b.co", "  ann.lee+x@studio.example.test  "}) EXPECT_TRUE(isValidEmail(good)) << good;
    // A space inside the address, a second at sign, an empty part before the at sign and a domain
    // without a dot each fail.
    for (const char* bad : {"", "ann", "ann@", "ann@x", "a b@x.test", "a@@x.test", "@x.test"})
        EXPECT_FALSE(isValidEmail(bad)) << bad;
}

SharingConnection connection(const char* id, const char* name, const char* email, bool blockedByMe = false) {
    SharingConnection c;
    c.id = id;
    c.displayName = name;
    c.email = email;
    c.blockedByMe = blockedByMe;
    return c;
}

TEST(SharingPool, VisibleConnections) {
    const std::vector<SharingConnection> all{connection("uid:1", "Ann Lee", "ann@studio.test"),
                                             connection("uid:2", "Bo", "bo@x.test", true),
                                             connection("uid:3", "Cy", "", true)};
    // Runs the filter over the same three connections and keeps just the ids, in result order.
    const auto visibleIds = [&](const QString& search, bool blockedOnly) {
        QStringList out;
        for (const auto& c : visibleConnections(all, search, blockedOnly)) out << c.id;
        return out;
    };
    EXPECT_EQ(visibleIds("", false), (QStringList{"uid:1", "uid:2", "uid:3"}));
    EXPECT_EQ(visibleIds(" STUDIO ", false), QStringList{"uid:1"});  // e-mail found by the name search
    EXPECT_EQ(visibleIds("lee ann@studio", false), QStringList{"uid:1"});  // across name and e-mail
    // Each connection has its own key, so a search cannot span two people.
    EXPECT_EQ(visibleIds("ann bo", false), QStringList{});
    EXPECT_EQ(visibleIds("", true), (QStringList{"uid:2", "uid:3"}));
    // Both conditions must hold: Ann matches the text but is not blocked.
    EXPECT_EQ(visibleIds("ann", true), QStringList{});
    EXPECT_EQ(visibleIds("bo x", true), QStringList{});
    EXPECT_EQ(visibleIds("bo b", true), QStringList{"uid:2"});  // name, a space, e-mail
}

TEST(SharingPool, ReportTargetAndDescription) {
    EXPECT_EQ(reportTarget("uid:abc"), "abc");
    EXPECT_EQ(reportTarget("abc"), "abc");
    EXPECT_EQ(reportTarget("uid:uid:abc"), "uid:abc");  // one prefix only
    for (const char* refused : {"client:c1", "email:a@x.test", "uid:client:c1"}) {
        try {
            reportTarget(refused);
            // Reached only when reportTarget returns, so a missing exception fails the test.
            ADD_FAILURE() << refused;
        } catch (const StateError& e) {
            EXPECT_EQ(e.message(), kNotRegisteredReportText);
        }
    }
    // Seven characters with the spaces but only four once trimmed, one below the minimum; the next
    // line has exactly five.
    EXPECT_FALSE(isSendableDescription(" abcd  "));
    EXPECT_TRUE(isSendableDescription(" abcde "));
    // The upper limit is inclusive: 2000 characters pass and 2001 do not.
    EXPECT_TRUE(isSendableDescription(QString(2000, 'x')));
    EXPECT_FALSE(isSendableDescription(QString(2001, 'x')));
    // The std::string makes this compare the texts; two char pointers would be compared by
    // address.
    EXPECT_EQ(reportReasons().front().key, std::string("unauthorised_sharing"));
}

TEST(SharingPool, AvatarLetter) {
    EXPECT_EQ(avatarLetter(""), "?");
    EXPECT_EQ(avatarLetter("riley"), "R");
    // The letter and its combining accent are two UTF-16 units, so taking a single unit would lose
    // the accent.
    EXPECT_EQ(avatarLetter(QString::fromUtf8("e\u0301mile")), QString::fromUtf8("E\u0301"));  // one grapheme
    // The emoji is a surrogate pair; a cut after one unit would leave half a character.
    // Upper-casing does not change it.
    EXPECT_EQ(avatarLetter(QString::fromUtf8("\U0001F600 smile")), QString::fromUtf8("\U0001F600"));
}

TEST(BlockPreviewFigures, DerivedValues) {
    const auto p = BlockPreview::fromJson(json(R"({
        "requiredBytes": 3000000, "storageLimitBytes": 15000000000, "storedBytes": 2.5e9, "reservedBytes": 5e8,
        "canSave": "yes",
        "projects": [{"id": "a", "requiredBytes": 1}, {"id": "b"}, {"id": "c", "requiredBytes": 2, "sourceType": "mega"}]})"));
    EXPECT_EQ(p.required, 3'000'000);
    // The stored and the reserved bytes are added: 2.5e9 + 5e8 = 3,000,000,000.
    EXPECT_EQ(p.used, 3'000'000'000);
    // The text "yes" does not count as permission to save.
    EXPECT_FALSE(p.canSave);
    EXPECT_TRUE(p.hasLinked());
    EXPECT_FALSE(p.hasUnavailable());
    const auto toSave = p.collectionsToSave();
    // Collection b gives no size and is left out, while c is listed although it is linked, because
    // it needs 2 bytes.
    ASSERT_EQ(toSave.size(), 2u);
    EXPECT_EQ(toSave[0].id, "a");
    EXPECT_EQ(toSave[1].id, "c");

    // An empty reply is accepted: the limit reads as 0 and the list of projects is empty.
    const auto bare = BlockPreview::fromJson(json("{}"));
    EXPECT_EQ(bare.limit, 0);
    EXPECT_TRUE(bare.projects.empty());
    // The sum of 1.8e19 is above the largest 64-bit value, about 9.22e18, so the result stops at
    // INT64_MAX and does not wrap to a negative number.
    EXPECT_EQ(BlockPreview::fromJson(json(R"({"storedBytes": 9e18, "reservedBytes": 9e18})")).used, INT64_MAX);
}

}  // namespace
