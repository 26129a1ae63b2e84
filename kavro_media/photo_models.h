#pragma once
// Upload categories and the records of a linked collection tree.
#include <QDateTime>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_common/lenient_json.h"

namespace kavro {

// ---------------------------------------------------------------------------
// Upload categories
// ---------------------------------------------------------------------------

// Declaration order is presentation order: the upload panel and every list of
// categories show them in this order.
enum class UploadCategory {
    rawPhotos,
    rawVideos,
    instagram,
    facebook,
    status,
    fullQuality,
    preview,
    conversionPreview,
};

inline constexpr std::array<UploadCategory, 8> allUploadCategories{
    UploadCategory::rawPhotos, UploadCategory::rawVideos,   UploadCategory::instagram,
    UploadCategory::facebook,  UploadCategory::status,      UploadCategory::fullQuality,
    UploadCategory::preview,   UploadCategory::conversionPreview,
};

namespace detail {
struct UploadCategoryInfo {
    std::string_view name;
    std::string_view wireName;
    std::string_view label;
};
// Facebook and Status share one stored category: the service cannot tell
// them apart afterwards, and readers show it as "Facebook & Status".
inline constexpr std::array<UploadCategoryInfo, 8> uploadCategoryTable{{
    {"rawPhotos", "raw_photos", "RAW & original photos"},
    {"rawVideos", "raw_videos", "RAW videos"},
    {"instagram", "signature_insta", "Instagram"},
    {"facebook", "signature_fb", "Facebook"},
    {"status", "signature_fb", "Status & Stories"},
    {"fullQuality", "signature_full", "Full Quality"},
    {"preview", "preview", "Preview"},
    {"conversionPreview", "conversion_preview", "Conversion fallback"},
}};
}  // namespace detail

// 0-based position in declaration order.
constexpr int categoryIndex(UploadCategory c) { return static_cast<int>(c); }
// The value's own name, e.g. "rawPhotos" (tooltip keys and diagnostics).
constexpr std::string_view categoryName(UploadCategory c) {
    return detail::uploadCategoryTable[static_cast<std::size_t>(c)].name;
}
// The "category" of an upload request and of a stored file.
constexpr std::string_view wireName(UploadCategory c) {
    return detail::uploadCategoryTable[static_cast<std::size_t>(c)].wireName;
}
// The English display label.
constexpr std::string_view label(UploadCategory c) {
    return detail::uploadCategoryTable[static_cast<std::size_t>(c)].label;
}

// Groups: RAW files, Signature Edits, and the two made by the upload pipeline.
constexpr bool isRawCategory(UploadCategory c) {
    return c == UploadCategory::rawPhotos || c == UploadCategory::rawVideos;
}
constexpr bool isSignatureCategory(UploadCategory c) {
    return c == UploadCategory::instagram || c == UploadCategory::facebook ||
           c == UploadCategory::status || c == UploadCategory::fullQuality;
}
constexpr bool isGeneratedCategory(UploadCategory c) {
    return c == UploadCategory::preview || c == UploadCategory::conversionPreview;
}

}  // namespace kavro
