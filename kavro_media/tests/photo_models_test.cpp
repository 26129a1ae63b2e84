#include <gtest/gtest.h>

#include <set>
#include <string>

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
    ASSERT_EQ(allUploadCategories.size(), std::size(rows));
    for (int i = 0; i < static_cast<int>(std::size(rows)); ++i) {
        const auto c = allUploadCategories[static_cast<std::size_t>(i)];
        EXPECT_EQ(c, rows[i].value);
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
    EXPECT_EQ(wires.size(), 7u);
}

TEST(UploadCategories, Groups) {
    for (auto c : allUploadCategories) {
        const int groups = int(isRawCategory(c)) + int(isSignatureCategory(c)) + int(isGeneratedCategory(c));
        EXPECT_EQ(groups, 1) << categoryName(c);
    }
    EXPECT_TRUE(isRawCategory(UploadCategory::rawVideos));
    EXPECT_TRUE(isSignatureCategory(UploadCategory::status));
    EXPECT_TRUE(isGeneratedCategory(UploadCategory::conversionPreview));
}

}  // namespace
