#pragma once
// The icons of the upload panel: Material Icons glyphs and the two brand
// glyphs, drawn from the icon fonts compiled into the application.
#include <QColor>
#include <QIcon>
#include <QPixmap>

#include "kavro_media/photo_models.h"

namespace kavro::ui {

enum class UploadIcon {
    Instagram,     // brand glyph
    Facebook,      // brand glyph
    ScreenShare,   // phone screen-share
    HighQuality,   // high-quality badge
    CameraBack,    // camera, back view
    VideoFile,
    File,          // generic file
    Info,
    CloudUpload,
    Hourglass,
    Error,
    Download,
    PhotoLibrary,
    Warning,
    Folder,
    AddFiles,
    AutoAwesome,   // the Signature Edits area
    Camera,        // the RAW files area
};

QPixmap uploadIconPixmap(UploadIcon icon, int size, QColor color, qreal devicePixelRatio = 2.0);
QIcon uploadIcon(UploadIcon icon, QColor color, int size = 20);
UploadIcon _uploadCategoryIcon(UploadCategory category);

}  // namespace kavro::ui
