/*
 * Maps upload categories and project areas to the fixed colours and English texts of the panel.
 * The category switches have no default label; the two preview categories break out of them to a
 * neutral result after the switch. The tooltip builders combine these lookups: uploadSettingsText
 * joins a description, a heading and setting rows, while uploadFormatsText takes its format lists
 * from supportedFormatsFor. InfoText::html then turns the three stretches into markup. No state is
 * kept, so the functions can be called in any order.
 */
#include "kavro_uploader/ui/upload/upload_presentation.h"

#include "kavro_uploader/media_validation.h"

namespace kavro::ui {

// Without a default label, a compiler that checks enum switches can point out a category added
// later; until it gets a case here it receives the accent.
QColor _uploadCategoryTheme(UploadCategory category) {
    switch (category) {
        case UploadCategory::instagram: return QColor(0xD6, 0x29, 0x76);
        case UploadCategory::facebook: return QColor(0x18, 0x77, 0xF2);
        case UploadCategory::status: return QColor(0x7C, 0x4D, 0xFF);
        case UploadCategory::fullQuality: return QColor(0xF2, 0xB8, 0x4B);
        case UploadCategory::rawPhotos: return QColor(0x2A, 0x9D, 0x8F);
        case UploadCategory::rawVideos: return QColor(0x8B, 0x5C, 0xF6);
        case UploadCategory::preview:
        case UploadCategory::conversionPreview: break;
    }
    // fromRgba keeps the alpha byte of the constant, which the plain QRgb constructor of QColor
    // would ignore.
    return QColor::fromRgba(kUploadAccent);
}

std::optional<QLinearGradient> _uploadCategoryGradient(UploadCategory category, double opacity) {
    if (category != UploadCategory::instagram) return std::nullopt;
    // The corners 0,0 and 1,1 are fractions of the painted shape only because of the bounding mode
    // set next; without it the gradient would span a single unit.
    QLinearGradient gradient(0, 0, 1, 1);
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    // Takes the colour by value, so the alpha is set on a copy. The clamp keeps setAlphaF within 0
    // to 1: opacity 0.5 with factor 0.8 gives 0.4, and opacity 1.5 with the same factor gives 1.2,
    // cut to 1.
    auto at = [opacity](QColor colour, double factor) {
        colour.setAlphaF(std::clamp(opacity * factor, 0.0, 1.0));
        return colour;
    };
    gradient.setColorAt(0, at(QColor(0x83, 0x3A, 0xB4), 1));
    gradient.setColorAt(0.5, at(QColor(0xD6, 0x29, 0x76), 1));
    gradient.setColorAt(1, at(QColor(0xFC, 0xAF, 0x45), 0.8));
    return gradient;
}

QString _uploadCategoryDescription(UploadCategory category) {
    switch (category) {
        case UploadCategory::instagram: return QStringLiteral("Finished edits prepared for Instagram posts and sharing.");
        case UploadCategory::facebook: return QStringLiteral("Finished photos prepared for Facebook posts and Stories.");
        case UploadCategory::status:
            return QStringLiteral("Portrait photos for WhatsApp Status, Facebook Stories and Status.");
        case UploadCategory::fullQuality:
            return QStringLiteral("Full-resolution finished files for download, print and archive.");
        case UploadCategory::rawPhotos:
            return QStringLiteral("Camera RAW files and original JPG, PNG, WebP, HEIC or TIFF photos.");
        case UploadCategory::rawVideos:
            return QStringLiteral("Original camera video files in supported professional formats.");
        case UploadCategory::preview:
        case UploadCategory::conversionPreview: break;
    }
    return {};
}

// The headings carry their own line break because InfoText joins its stretches without any
// separator.
SuggestedSettings _suggestedExportSettings(UploadCategory category) {
    const QString lightroom = QStringLiteral("Suggested Lightroom export settings\n");
    const QString original = QStringLiteral("Suggested original-file settings\n");
    using Rows = std::vector<std::pair<QString, QString>>;
    // Builds the four rows shared by the finished categories. The arguments are runtime pointers,
    // which QStringLiteral cannot take, so they are decoded as UTF-8; the × and – signs depend on
    // that.
    auto finished = [](const char* resolution, const char* ratio, const char* quality) {
        return Rows{{QStringLiteral("Resolution"), QString::fromUtf8(resolution)},
                    {QStringLiteral("Aspect ratio"), QString::fromUtf8(ratio)},
                    {QStringLiteral("JPEG quality"), QString::fromUtf8(quality)},
                    {QStringLiteral("Colour space"), QStringLiteral("sRGB")}};
    };
    switch (category) {
        case UploadCategory::instagram:
        case UploadCategory::facebook: return {lightroom, finished("1080 × 1350 px", "4:5", "85–90")};
        case UploadCategory::status: return {lightroom, finished("1080 × 1920 px", "9:16", "85–90")};
        case UploadCategory::fullQuality: return {lightroom, finished("Full dimensions", "Original", "100")};
        case UploadCategory::rawPhotos:
            return {original,
                    {{QStringLiteral("File"), QStringLiteral("Original camera file")},
                     {QStringLiteral("Dimensions"), QStringLiteral("Do not resize")},
                     {QStringLiteral("Compression"), QStringLiteral("Do not convert")},
                     {QStringLiteral("Metadata"), QStringLiteral("Preserve original")}}};
        case UploadCategory::rawVideos:
            return {original,
                    {{QStringLiteral("File"), QStringLiteral("Original camera video")},
                     {QStringLiteral("Resolution"), QStringLiteral("Do not resize")},
                     {QStringLiteral("Compression"), QStringLiteral("Do not re-encode")},
                     {QStringLiteral("Metadata"), QStringLiteral("Preserve original")}}};
        case UploadCategory::preview:
        case UploadCategory::conversionPreview: break;
    }
    // The preview categories get a heading with no rows.
    return {lightroom, {}};
}

std::vector<UploadCategory> categoriesOf(_ProjectArea area) {
    if (area == _ProjectArea::rawFiles) return {UploadCategory::rawPhotos, UploadCategory::rawVideos};
    return {UploadCategory::instagram, UploadCategory::facebook, UploadCategory::status, UploadCategory::fullQuality};
}

// Must stay equal to the first entry of categoriesOf for the same area; the two lists are written
// separately, so reorder them together.
UploadCategory firstCategoryOf(_ProjectArea area) {
    return area == _ProjectArea::rawFiles ? UploadCategory::rawPhotos : UploadCategory::instagram;
}

QString InfoText::html() const {
    // Escapes first and inserts the break tags second; the other way round the tags themselves
    // would be escaped and show as text. For example, "a<b", a line break and "c" become
    // "a&lt;b<br>c".
    auto escaped = [](const QString& text) {
        return text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    };
    return escaped(before) + QStringLiteral("<b>") + escaped(bold) + QStringLiteral("</b>") + escaped(after);
}

QString uploadSettingsLabel(UploadCategory category) {
    // Passes the length along with the pointer, so the label needs no terminating zero.
    return QString::fromUtf8(label(category).data(), qsizetype(label(category).size())) +
           QStringLiteral(" suggested settings");
}

InfoText uploadSettingsText(UploadCategory category) {
    const SuggestedSettings settings = _suggestedExportSettings(category);
    QStringList rows;
    for (const auto& [name, value] : settings.rows) rows << name + QStringLiteral(" · ") + value;
    // The description is set off by a blank line, the heading becomes the bold stretch and the
    // rows follow one per line, such as "Aspect ratio · 9:16" for status. join puts breaks only
    // between rows, so none trails.
    return {_uploadCategoryDescription(category) + QStringLiteral("\n\n"), settings.heading, rows.join(QLatin1Char('\n'))};
}

QString uploadFormatsLabel(_ProjectArea area) {
    return area == _ProjectArea::rawFiles ? QStringLiteral("RAW upload information")
                                          : QStringLiteral("Signature Edits upload information");
}

InfoText uploadFormatsText(_ProjectArea area) {
    // The raw tab lists photo formats above video formats; the finished tab uses the Instagram
    // list for all its categories. A category without a list contributes an empty string, but its
    // line break stays.
    const QString formats =
        area == _ProjectArea::rawFiles
            ? supportedFormatsFor(UploadCategory::rawPhotos).value_or(QString()) + QLatin1Char('\n') +
                  supportedFormatsFor(UploadCategory::rawVideos).value_or(QString())
            : supportedFormatsFor(UploadCategory::instagram).value_or(QString());
    return {QString(), QStringLiteral("Supported and security-checked formats\n"),
            formats + QLatin1Char('\n') + QStringLiteral("Maximum 1,900 MiB per file (about 2 GB).") +
                QLatin1Char('\n') +
                QStringLiteral("Incompatible formats are blocked before upload. Files remain private until malware "
                               "and media checks pass.")};
}

}  // namespace kavro::ui
