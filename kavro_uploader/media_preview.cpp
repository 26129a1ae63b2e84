/*
 * Turns a photo file's bytes into JPEG bytes for upload and display. The bytes found by the
 * embedded search can go through the size and orientation check and then be made into a preview.
 * Each decode goes through decodeBoundedImage, and a failed one comes back as an empty value.
 */
#include "kavro_uploader/media_preview.h"

#include <QFile>
#include <span>

#include "image_limits/jpeg_encoder.h"
#include "image_limits/resize.h"
#include "kavro_media/bounded_image.h"
#include "kavro_media/canon_orientation.h"
#include "kavro_media/embedded_jpeg.h"

namespace kavro {
namespace {

// Borrows the array's memory, so the array must outlive the span.
std::span<const std::uint8_t> view(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())};
}

QByteArray toBytes(const std::vector<std::uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// Upright, then fitted: height to `side` for taller-than-wide images, else width.
Image fitted(Image image, int side) {
    // Turning comes first because a quarter turn swaps the sides: 4000x3000 becomes 3000x4000, so
    // `side` 1600 then sets the height.
    image = bakeOrientation(image);
    if (image.width() <= side && image.height() <= side) return image;
    if (image.height() > image.width()) return copyResize(image, std::nullopt, side, Interpolation::average);
    return copyResize(image, side, std::nullopt, Interpolation::average);
}

}  // namespace

FileBytes readWholeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    FileBytes result;
    result.bytes = file.readAll();
    // readAll also returns no bytes for an empty file; only the error state tells that from a
    // failed read.
    result.ok = file.error() == QFileDevice::NoError;
    return result;
}

EmbeddedSearch findEmbeddedJpeg(const QString& path) {
    const FileBytes file = readWholeFile(path);
    if (!file.ok) return {};
    EmbeddedSearch result{true, std::nullopt};
    if (const auto jpeg = largestDisplayJpeg(view(file.bytes))) {
        result.jpeg = QByteArray(reinterpret_cast<const char*>(jpeg->data()), qsizetype(jpeg->size()));
    }
    return result;
}

std::optional<QByteArray> usableEmbeddedJpeg(const QByteArray& jpeg, std::optional<int> rawOrientation, bool canonRaw) {
    const std::optional<Image> image = decodeBoundedImage(view(jpeg));
    // The decoded pixels serve only this check (1080x719 fails, 720x720 passes); the result is
    // built from the original bytes.
    if (!image || image->width() < kMinEmbeddedSide || image->height() < kMinEmbeddedSide) return std::nullopt;
    return toBytes(canonRaw ? withCanonRawJpegOrientation(view(jpeg), rawOrientation)
                            : withRawJpegOrientation(view(jpeg), rawOrientation));
}

QByteArray previewFromJpeg(const QByteArray& jpeg, bool canonRaw) {
    try {
        std::optional<Image> image = decodeBoundedImage(view(jpeg));
        if (!image) return {};
        Image preview = fitted(std::move(*image), kPreviewSide);
        // The pixels are already upright, so tag 1 keeps viewers from turning them again.
        if (canonRaw) preview.exif.setOrientation(1);
        return toBytes(encodeJpeg(preview, kPreviewQuality));
    } catch (...) {
        return {};
    }
}

QByteArray normaliseToLongestSide(const QByteArray& bytes, int side) {
    try {
        std::optional<Image> image = decodeBoundedImage(view(bytes));
        if (!image) return {};
        // An image already within `side` is still re-encoded.
        return toBytes(encodeJpeg(fitted(std::move(*image), side), kNormalisedQuality));
    } catch (...) {
        return {};
    }
}

}  // namespace kavro
