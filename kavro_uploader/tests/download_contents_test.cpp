/*
 * Turns small JSON manifests into project contents and checks what comes out, then checks values
 * worked out from a single entry. The first two tests separate what fromManifest forgives, such as
 * absent fields, from what makes it throw. The other two are case tables: one builds a file with
 * fromJson and asks for its thumbnail and preview ids, the other maps a category to a folder. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include "kavro_common/errors.h"
#include "kavro_uploader/project_contents.h"

using kavro::DesktopDownloadFile;
using kavro::DesktopProjectContents;
using kavro::Json;

namespace {

TEST(DesktopDownloadFile, ManifestEntriesReadLenientlyWithDefaults) {
    const auto contents = DesktopProjectContents::fromManifest(Json::parse(R"({
        "project": {"signatureEditCount": 3, "rawPhotoCount": 2.9},
        "files": [
            {"id": "f1"},
            7,
            {"id": "f2", "name": "a.CR3", "size": 12.7, "category": "raw_videos", "contentType": "video/mp4",
             "previewFileId": "p2", "conversionFallbackFileId": "c2", "sha256": "ab"}
        ]})"));
    // Three list entries give two files: the bare 7 is skipped without failing the listing, so
    // index 1 is f2.
    ASSERT_EQ(contents.files.size(), 2u);
    const DesktopDownloadFile& bare = contents.files[0];
    EXPECT_EQ(bare.name, "File");
    EXPECT_EQ(bare.size, 0);
    EXPECT_EQ(bare.category, "raw_photos");
    EXPECT_TRUE(bare.isOriginal());
    EXPECT_TRUE(bare.sha256.isEmpty());
    // Fractions are cut off, not rounded: 12.7 becomes 12, and rawPhotoCount 2.9 becomes 2.
    EXPECT_EQ(contents.files[1].size, 12);
    EXPECT_EQ(contents.signatureEditCount, 3);
    EXPECT_EQ(contents.rawPhotoCount, 2);
    // An absent count stays unset, which keeps "not given" apart from zero.
    EXPECT_FALSE(contents.rawVideoCount.has_value());

    const auto empty = DesktopProjectContents::fromManifest(Json::object());
    EXPECT_TRUE(empty.files.empty());
    EXPECT_FALSE(empty.signatureEditCount.has_value());
}

// Defaults cover absent fields, not present ones of the wrong type: size "12" is text and throws.
// The id has no default, so leaving it out throws too.
TEST(DesktopDownloadFile, WrongTypesAndMissingIdFailTheListing) {
    for (const char* manifest : {R"({"files": [{"name": "x"}]})", R"({"files": [{"id": 5}]})",
                                 R"({"files": [{"id": "f", "size": "12"}]})", R"({"files": [{"id": "f", "name": 1}]})",
                                 R"({"files": [{"id": "f", "sha256": false}]})", R"({"project": {"rawPhotoCount": "2"}})"}) {
        SCOPED_TRACE(manifest);
        EXPECT_ANY_THROW(DesktopProjectContents::fromManifest(Json::parse(manifest)));
    }
}

TEST(DesktopDownloadFile, ThumbnailAndPreviewIds) {
    struct Case {
        const char* name;
        const char* contentType;
        const char* category;
        const char* previewFileId;
        const char* fallbackId;
        std::optional<QString> thumbnail;
        std::optional<QString> preview;
    };
    // The file's own id is f in each row, so f means it serves as its own image. The first two
    // rows differ just in content type, which shows that a .PNG name is not enough.
    const Case cases[] = {
        {"IMG.PNG", "image/png", "signature_full", "", "", QStringLiteral("f"), QStringLiteral("f")},
        {"IMG.PNG", "application/octet-stream", "signature_full", "", "", std::nullopt, std::nullopt},
        {"shot.webp", "image/webp", "signature_insta", "p", "", QStringLiteral("p"), QStringLiteral("f")},
        {"raw.CR3", "image/x-canon-cr3", "raw_photos", "p", "c", QStringLiteral("p"), QStringLiteral("c")},
        {"raw.CR3", "image/x-canon-cr3", "raw_photos", "", "", std::nullopt, std::nullopt},
        // A video's conversion fallback is never its preview.
        {"clip.mov", "video/quicktime", "raw_videos", "p", "c", QStringLiteral("p"), QStringLiteral("p")},
        {".jpg", "image/jpeg", "signature_full", "", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.contentType);
        const auto file = DesktopDownloadFile::fromJson(kavro::LenientRecord(
            Json{{"id", "f"}, {"name", c.name}, {"contentType", c.contentType}, {"category", c.category},
                 {"previewFileId", c.previewFileId}, {"conversionFallbackFileId", c.fallbackId}}));
        EXPECT_EQ(file.thumbnailFileId(), c.thumbnail);
        EXPECT_EQ(file.previewImageFileId(), c.preview);
    }
}

// A category without a folder of its own, the empty one included, falls back to Files.
TEST(DesktopDownloadFile, CategoryFolders) {
    const std::pair<const char*, const char*> cases[] = {
        {"raw_photos", "Originals/Photos"},
        {"raw_videos", "Originals/Videos"},
        {"signature_fb", "Signature Edits/Facebook & Status"},
        {"signature_insta", "Signature Edits/Instagram"},
        {"signature_full", "Signature Edits/Full Quality"},
        {"preview", "Files"},
        {"", "Files"},
    };
    for (const auto& [category, folder] : cases)
        EXPECT_EQ(kavro::downloadCategoryPath(QString::fromLatin1(category)), QString::fromUtf8(folder)) << category;
}

}  // namespace
