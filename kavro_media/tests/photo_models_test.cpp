/*
 * Checks the photo model's rules: category tables, file types judged by extension, flattening a
 * folder tree into a download list, splitting a folder into collections, and turning JSON values
 * into dates. The category tests walk the shared list allUploadCategories and compare each lookup
 * with it. The tree tests build small PhotoCollection values through photo() and folder(), and the
 * dates that collectionDate yields feed the newest-first comparison. LocalDatesTest changes the
 * process-wide TZ variable, so it has to put it back before other tests read local time.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

#include <QStringList>

#include "kavro_media/photo_models.h"

using namespace kavro;

namespace {

TEST(UploadCategories, OrderWireNamesAndLabels) {
    struct Row {
        UploadCategory value;
        const char* name;
        const char* wire;
        const char* label;
    };
    const Row rows[] = {
        {UploadCategory::rawPhotos, "rawPhotos", "raw_photos", "RAW & original photos"},
        {UploadCategory::rawVideos, "rawVideos", "raw_videos", "RAW videos"},
        {UploadCategory::instagram, "instagram", "signature_insta", "Instagram"},
        {UploadCategory::facebook, "facebook", "signature_fb", "Facebook"},
        {UploadCategory::status, "status", "signature_fb", "Status & Stories"},
        {UploadCategory::fullQuality, "fullQuality", "signature_full", "Full Quality"},
        {UploadCategory::preview, "preview", "preview", "Preview"},
        {UploadCategory::conversionPreview, "conversionPreview", "conversion_preview",
         "Conversion fallback"},
    };
    // A mismatch has to end the test here, because the loop reads both arrays with one counter and
    // would run past the end of the shorter one.
    ASSERT_EQ(allUploadCategories.size(), std::size(rows));
    for (int i = 0; i < static_cast<int>(std::size(rows)); ++i) {
        const auto c = allUploadCategories[static_cast<std::size_t>(i)];
        EXPECT_EQ(c, rows[i].value);
        // The index has to equal the position in allUploadCategories, so reordering the list
        // without the index, or the reverse, fails here.
        EXPECT_EQ(categoryIndex(c), i);
        EXPECT_EQ(categoryName(c), rows[i].name);
        EXPECT_EQ(wireName(c), rows[i].wire);
        EXPECT_EQ(label(c), rows[i].label);
    }
}

TEST(UploadCategories, FacebookAndStatusShareOneStoredCategory) {
    EXPECT_EQ(wireName(UploadCategory::facebook), wireName(UploadCategory::status));
    EXPECT_NE(UploadCategory::facebook, UploadCategory::status);
    std::set<std::string_view> wires;
    for (auto c : allUploadCategories) wires.insert(wireName(c));
    // Eight categories give seven wire names, since "signature_fb" is inserted twice. A wire name
    // alone therefore can't tell facebook from status.
    EXPECT_EQ(wires.size(), 7u);
}

TEST(UploadCategories, Groups) {
    for (auto c : allUploadCategories) {
        // Adding the three answers as 0 or 1 proves that the groups neither overlap nor leave a
        // gap: a category in no group gives 0, one in two groups gives 2.
        const int groups = int(isRawCategory(c)) + int(isSignatureCategory(c)) + int(isGeneratedCategory(c));
        EXPECT_EQ(groups, 1) << categoryName(c);
    }
    EXPECT_TRUE(isRawCategory(UploadCategory::rawVideos));
    EXPECT_TRUE(isSignatureCategory(UploadCategory::status));
    EXPECT_TRUE(isGeneratedCategory(UploadCategory::conversionPreview));
}

}  // namespace

namespace {

RawPhoto photo(const char* id, const char* name, std::int64_t size = 1) {
    RawPhoto p;
    p.id = QString::fromLatin1(id);
    p.name = QString::fromUtf8(name);
    p.size = size;
    return p;
}

// Without a handle the folder holds nullopt, which is different from an empty string.
PhotoCollection folder(const char* name, std::optional<QString> handle = std::nullopt) {
    PhotoCollection c;
    c.name = QString::fromUtf8(name);
    c.handle = std::move(handle);
    return c;
}

TEST(RawPhotoTest, ExtensionVideoAndJpeg) {
    struct Row {
        const char* name;
        const char* extension;
        bool video;
        bool jpeg;
    };
    // The extension is what follows the last dot, in upper case: "clip.final.mov" gives "MOV". No
    // dot, or nothing after it, gives an empty string and neither type.
    const Row rows[] = {
        {"README", "", false, false},        {"clip.final.mov", "MOV", true, false},
        {"a.JpEg", "JPEG", false, true},     {"b.jpg", "JPG", false, true},
        {"c.m2ts", "M2TS", true, false},     {"d.3gp", "3GP", true, false},
        {"e.CR3", "CR3", false, false},      {"trailing.", "", false, false},
    };
    for (const auto& r : rows) {
        const auto p = photo("x", r.name);
        EXPECT_EQ(p.extension(), QString::fromLatin1(r.extension)) << r.name;
        EXPECT_EQ(p.isVideo(), r.video) << r.name;
        EXPECT_EQ(p.isJpeg(), r.jpeg) << r.name;
    }
    EXPECT_EQ(photo("h1", "a.jpg", 42).toString(), QStringLiteral("RawPhoto(id: h1, name: a.jpg, size: 42)"));
}

// Photos are gathered from the folder itself, then its children depth first, then its categories,
// and an id already seen is skipped. Here a, b come from the root, c from the child (its second a
// is dropped), d from the grandchild, and e from Instagram, whose b is dropped.
TEST(PhotoCollectionTest, DownloadablePhotosKeepFirstOccurrenceInTreeOrder) {
    auto root = folder("Shoot");
    root.photos = {photo("a", "a.jpg"), photo("b", "b.jpg")};
    auto child = folder("Day 2");
    child.photos = {photo("c", "c.jpg"), photo("a", "a-again.jpg")};
    auto grandchild = folder("Deep");
    grandchild.photos = {photo("d", "d.jpg")};
    child.children = {grandchild};
    auto insta = folder("Instagram");
    insta.photos = {photo("b", "b.jpg"), photo("e", "e.jpg")};
    root.children = {child};
    root.categories = {insta};

    QStringList ids;
    for (const auto& p : root.downloadablePhotos()) ids << p.id;
    EXPECT_EQ(ids, (QStringList{"a", "b", "c", "d", "e"}));
    // Both photos with id "a" have different names, so this shows that the earlier one is kept and
    // not overwritten by "a-again.jpg".
    EXPECT_EQ(root.downloadablePhotos()[0].name, QStringLiteral("a.jpg"));
}

QStringList names(const std::vector<PhotoCollection>& list) {
    QStringList out;
    for (const auto& c : list) out << c.name;
    return out;
}

TEST(PhotoCollectionTest, CollectionsInFolder) {
    // A shoot whose only sub-folders hold originals stays one collection.
    auto shoot = folder("Wedding", QStringLiteral("h"));
    // The padded "  RAW " and the lower-case "raw videos" still count as originals, so the match
    // ignores case and surrounding spaces.
    shoot.children = {folder("  RAW "), folder("Originals"), folder("raw videos")};
    EXPECT_EQ(names(collectionsInFolder(shoot, false)), QStringList{"Wedding"});

    // Several shoots: one collection per sub-folder.
    auto many = folder("2024", QStringLiteral("h"));
    // "RAW" becomes a collection of its own here because "A" beside it isn't a folder of
    // originals. The loose entry's handle is the parent's "h" with "-loose" added.
    many.children = {folder("A", QStringLiteral("a")), folder("RAW", QStringLiteral("r")),
                     folder("loose", QStringLiteral("h-loose"))};
    EXPECT_EQ(names(collectionsInFolder(many, false)), (QStringList{"A", "RAW", "loose"}));

    // The flag lists each sub-folder and leaves out the loose files.
    EXPECT_EQ(names(collectionsInFolder(many, true)), (QStringList{"A", "RAW"}));
    // Taken out of the folder rather than copied, the same collections.
    EXPECT_EQ(names(collectionsInFolder(PhotoCollection(many), true)), (QStringList{"A", "RAW"}));
    // Passing a temporary lets the function move the children out. Each call gets its own copy of
    // many, which is still needed below.
    EXPECT_EQ(names(collectionsInFolder(PhotoCollection(many), false)), (QStringList{"A", "RAW", "loose"}));

    // A folder with a category folder is one collection.
    auto withCategories = many;
    // The category mark outweighs the three children that gave three collections above.
    withCategories.hasCategoryFolder = true;
    EXPECT_EQ(names(collectionsInFolder(withCategories, false)), QStringList{"2024"});

    // No children: itself, with or without the flag.
    EXPECT_EQ(names(collectionsInFolder(folder("Solo"), true)), QStringList{"Solo"});
}

TEST(CollectionDateTest, Forms) {
    // Zero, negative numbers, unreadable text and other JSON types give an empty optional instead
    // of an epoch date or an exception.
    EXPECT_FALSE(collectionDate(Json(0)));
    EXPECT_FALSE(collectionDate(Json(-5)));
    EXPECT_FALSE(collectionDate(Json("not a date")));
    EXPECT_FALSE(collectionDate(Json(nullptr)));
    EXPECT_FALSE(collectionDate(Json(true)));
    EXPECT_FALSE(collectionDate(Json::object()));

    const auto nov = collectionDate(Json(1.7e12));
    ASSERT_TRUE(nov);
    // Numbers are milliseconds since the epoch. This one is 22:13:20 UTC, so without toUTC() a
    // zone two hours ahead would already show 15 November.
    EXPECT_EQ(nov->toUTC().date(), QDate(2023, 11, 14));
    EXPECT_EQ(nov->toMSecsSinceEpoch(), 1'700'000'000'000);
    EXPECT_EQ(collectionDate(Json(1234.9))->toMSecsSinceEpoch(), 1234);  // truncated

    const auto utc = collectionDate(Json("2024-03-05T10:20:30.123Z"));
    ASSERT_TRUE(utc);
    EXPECT_EQ(utc->toUTC(), QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30, 123), Qt::UTC));
    // The equality above compares instants only, so the time spec needs its own check: the result
    // is in local time even when the text ends in Z.
    EXPECT_EQ(utc->timeSpec(), Qt::LocalTime);

    const auto micro = collectionDate(Json("2024-03-05T10:20:30.123456Z"));
    ASSERT_TRUE(micro);
    // Compared in whole seconds, so the test doesn't fix how the digits beyond milliseconds are
    // treated.
    EXPECT_EQ(micro->toMSecsSinceEpoch() / 1000, utc->toMSecsSinceEpoch() / 1000);
    const auto offset = collectionDate(Json("2024-03-05T12:20:30+02:00"));
    ASSERT_TRUE(offset);
    EXPECT_EQ(offset->toUTC().time(), QTime(10, 20, 30));

    const auto dateOnly = collectionDate(Json("2024-03-05"));
    ASSERT_TRUE(dateOnly);
    // Read without toUTC(): text without an offset is taken as local time, so the calendar day
    // stays the same in whichever zone the test runs.
    EXPECT_EQ(dateOnly->date(), QDate(2024, 3, 5));
    ASSERT_TRUE(collectionDate(Json("2024-03-05 08:00:00")));
    EXPECT_EQ(collectionDate(Json("2024-03-05 08:00:00"))->time(), QTime(8, 0));
}

// Dates converted many at once are the local dates Qt would give, in zones
// whose offset changes during the year and in one a half hour off.
TEST(LocalDatesTest, AsQtsLocalDatesWithTheirOffset) {
    const QByteArray before = qgetenv("TZ");
    // qgetenv returns an empty array both for an unset and for an empty variable, so whether TZ
    // existed has to be remembered separately.
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    for (const char* zone : {"Europe/Berlin", "America/St_Johns", "UTC"}) {
        SCOPED_TRACE(zone);
        qputenv("TZ", zone);
        // Constructed after TZ is set and anew for each zone, so no object is carried over from
        // one zone to the next.
        const LocalDates dates;
        // Winter, summer, the hour before and after a change, before the epoch.
        for (const std::int64_t seconds : {1'700'000'000LL, 1'690'000'000LL, 1'711'846'799LL, 1'711'846'800LL,
                                           -86'400'123LL}) {
            // The two neighbouring values 1'711'846'799 and 1'711'846'800 lie on either side of
            // 01:00 UTC on 31 March 2024, when Berlin's clocks jump from 01:59:59 to 03:00:00.
            const std::optional<QDateTime> converted = dates.fromSeconds(seconds);
            const QDateTime qt = QDateTime::fromSecsSinceEpoch(seconds);
            ASSERT_TRUE(converted);
            EXPECT_EQ(converted->toMSecsSinceEpoch(), seconds * 1000);
            EXPECT_EQ(converted->date(), qt.date()) << seconds;
            EXPECT_EQ(converted->time(), qt.time()) << seconds;
        }
        // One millisecond before the epoch must not be rounded to 0 when it is split into seconds
        // and a remainder.
        EXPECT_EQ(dates.fromMilliseconds(-1)->toMSecsSinceEpoch(), -1);
        // Some 285,000 years ahead, this is refused with an empty optional rather than converted
        // to a wrong date.
        EXPECT_FALSE(dates.fromSeconds(9'000'000'000'000));
    }
    if (hadZone) qputenv("TZ", before);
    else qunsetenv("TZ");
    ::tzset();
}

TEST(CollectionDateTest, NewestFirstMissingLast) {
    const auto older = collectionDate(Json(1000));
    const auto newer = collectionDate(Json(2000));
    // A negative result puts the first argument earlier, so the later date comes first. Two
    // missing dates compare equal, as a sort needs for a consistent order.
    EXPECT_LT(compareCollectionDates(newer, older), 0);
    EXPECT_GT(compareCollectionDates(older, newer), 0);
    EXPECT_EQ(compareCollectionDates(older, older), 0);
    EXPECT_LT(compareCollectionDates(older, std::nullopt), 0);
    EXPECT_EQ(compareCollectionDates(std::nullopt, std::nullopt), 0);
}

}  // namespace
