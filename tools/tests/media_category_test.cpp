// The driver's media commands take a category by its own name or by the
// wire name the service stores, case ignored.
#include <gtest/gtest.h>

#include "tools/driver/media_category.h"

namespace kavro::driver {
namespace {

TEST(DriverMediaCategory, OwnNamesAndWireNames) {
    const struct {
        const char* text;
        std::optional<UploadCategory> expected;
    } cases[] = {
        {"rawPhotos", UploadCategory::rawPhotos},
        {"RAWVIDEOS", UploadCategory::rawVideos},
        {"raw_videos", UploadCategory::rawVideos},
        {"signature_insta", UploadCategory::instagram},
        {"signature_fb", UploadCategory::facebook},
        {"status", UploadCategory::status},
        {"signature_full", UploadCategory::fullQuality},
        {"conversion_preview", UploadCategory::conversionPreview},
        {"Signature_Full", UploadCategory::fullQuality},
        {"raw-photos", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseMediaCategory(QString::fromLatin1(c.text)), c.expected) << c.text;
    EXPECT_TRUE(mediaCategoryNames().contains(QStringLiteral("instagram (signature_insta)")));
}

}  // namespace
}  // namespace kavro::driver
