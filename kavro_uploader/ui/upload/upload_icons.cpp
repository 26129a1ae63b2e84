/*
 * Draws an icon by turning its enumerator into a font code point and rendering that glyph in the
 * given colour. codeOf picks the code and isBrand tells fontGlyphPixmap whether the glyph is a
 * brand one; uploadIconPixmap joins the two, and uploadIcon hands it to iconWithDisabledState as
 * the painter for a given colour. Upload categories map to the same enumerators, so a caller can
 * pass the result straight to either function.
 */
#include "kavro_uploader/ui/upload/upload_icons.h"

#include "kavro_uploader/ui/icons.h"

namespace kavro::ui {

namespace {

bool isBrand(UploadIcon icon) { return icon == UploadIcon::Instagram || icon == UploadIcon::Facebook; }

// Each code fits one UTF-16 unit; one above 0xFFFF would need a surrogate pair, which the single
// QChar in uploadIconPixmap can't hold.
char16_t codeOf(UploadIcon icon) {
    switch (icon) {
        case UploadIcon::Instagram: return 0xF16D;
        case UploadIcon::Facebook: return 0xF39E;
        case UploadIcon::ScreenShare: return 0xE0E7;   // mobile_screen_share
        case UploadIcon::HighQuality: return 0xE024;   // high_quality
        case UploadIcon::CameraBack: return 0xEF68;    // photo_camera_back
        case UploadIcon::VideoFile: return 0xEB87;     // video_file
        case UploadIcon::File: return 0xE24D;          // insert_drive_file
        case UploadIcon::Info: return 0xE88F;          // info_outline
        case UploadIcon::CloudUpload: return 0xE2C3;   // cloud_upload
        case UploadIcon::Hourglass: return 0xEA5B;     // hourglass_top
        case UploadIcon::Error: return 0xE001;         // error_outline
        case UploadIcon::Download: return 0xF090;      // download
        case UploadIcon::PhotoLibrary: return 0xE413;  // photo_library
        case UploadIcon::Warning: return 0xF083;       // warning_amber
        case UploadIcon::Folder: return 0xE2C8;        // folder_open
        case UploadIcon::AddFiles: return 0xE9FC;      // upload_file
        case UploadIcon::AutoAwesome: return 0xE65F;   // auto_awesome
        case UploadIcon::Camera: return 0xE3AF;        // photo_camera
    }
    // Reached only by a value outside the enumerators; it gives the same glyph as File.
    return 0xE24D;
}

}  // namespace

QPixmap uploadIconPixmap(UploadIcon icon, int size, QColor color, qreal dpr) {
    return fontGlyphPixmap(QString(QChar(codeOf(icon))), isBrand(icon), size, color, dpr);
}

QIcon uploadIcon(UploadIcon icon, QColor color, int size) {
    return iconWithDisabledState(color, [icon, size](QColor c) { return uploadIconPixmap(icon, size, c); });
}

UploadIcon _uploadCategoryIcon(UploadCategory category) {
    switch (category) {
        case UploadCategory::instagram: return UploadIcon::Instagram;
        case UploadCategory::facebook: return UploadIcon::Facebook;
        case UploadCategory::status: return UploadIcon::ScreenShare;
        case UploadCategory::fullQuality: return UploadIcon::HighQuality;
        case UploadCategory::rawPhotos: return UploadIcon::CameraBack;
        case UploadCategory::rawVideos: return UploadIcon::VideoFile;
        // Both preview kinds leave the switch and get the generic file icon, as does a value
        // outside the enumerators.
        case UploadCategory::preview:
        case UploadCategory::conversionPreview: break;
    }
    return UploadIcon::File;
}

}  // namespace kavro::ui
