#include "kavro_uploader/ui/settings/profile_photo_preparation.h"

#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

#include <algorithm>
#include <cstring>
#include <exception>

#include "image_limits/decoder.h"
#include "image_limits/jpeg_encoder.h"
#include "image_limits/resize.h"
#include "kavro_common/errors.h"

namespace kavro {
namespace {

constexpr const char* kTooLarge = "Choose a photo smaller than 10 MB.";
constexpr const char* kNotAPhoto = "Choose a valid JPG, PNG or WebP photo.";
constexpr const char* kNotStill = "Choose a still photo up to 40 megapixels.";
constexpr const char* kCannotOpen = "This photo could not be opened.";

// Moves the centred square of a packed frame to the front of its own buffer.
// Cutting before scaling keeps a very long, thin photo from being scaled up
// along its long side first, and no second full-size buffer is made.
void cropCentredSquareInPlace(Frame& frame) {
    const int bpp = bytesPerPixel(frame);
    if (bpp == 0) throw ImageError("Cannot crop an image with padded rows");
    const int side = std::min(frame.width, frame.height);
    const std::size_t x0 = std::size_t((frame.width - side) / 2) * std::size_t(bpp);
    const std::size_t y0 = std::size_t((frame.height - side) / 2);
    const std::size_t outStride = std::size_t(side) * std::size_t(bpp);
    std::uint8_t* base = frame.pixels.data();
    // Each target row starts at or before its source row, so moving rows in
    // order never overwrites a row that is still to be read.
    for (std::size_t y = 0; y < std::size_t(side); ++y)
        std::memmove(base + y * outStride, base + (y0 + y) * frame.rowStride + x0, outStride);
    frame.width = side;
    frame.height = side;
    frame.rowStride = outStride;
}

bool isPhotoFormat(ImageFormat format) {
    return format == ImageFormat::jpeg || format == ImageFormat::png || format == ImageFormat::webp;
}

struct Prepared {
    QByteArray jpeg;
    std::exception_ptr error;
};

Prepared prepareOnWorker(QByteArray bytes) {
    try {
        return {prepareProfilePhotoBytes(bytes), nullptr};
    } catch (...) {
        return {{}, std::current_exception()};
    }
}

}  // namespace

QByteArray prepareProfilePhotoBytes(const QByteArray& data) {
    const Bytes bytes(reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size()));
    const std::unique_ptr<Decoder> decoder = findDecoderForData(bytes);
    if (!decoder || !isPhotoFormat(decoder->format())) throw FormatError(kNotAPhoto);

    // Size and frames come from the header alone: nothing is decoded yet.
    std::optional<ImageInfo> info;
    try {
        info = decoder->startDecode(bytes);
    } catch (const std::exception&) {
        info.reset();
    }
    if (!info || info->width < 1 || info->height < 1 || info->frameCount != 1 ||
        std::int64_t(info->width) * std::int64_t(info->height) > kMaxProfilePhotoPixels)
        throw FormatError(kNotStill);

    std::optional<Image> image;
    try {
        image = decoder->decodeFrame(0);
    } catch (const std::exception&) {
        image.reset();
    }
    if (!image || image->empty()) throw FormatError(kCannotOpen);

    try {
        image->frames.resize(1);
        const auto tag = image->exif.orientation();
        if (tag && *tag != 1) image = bakeOrientation(*image);
        cropCentredSquareInPlace(image->frame());
        Image square = copyResize(*image, kProfilePhotoSide, kProfilePhotoSide);
        image.reset();
        const std::vector<std::uint8_t> jpeg = encodeJpeg(square, kProfilePhotoQuality);
        return QByteArray(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size()));
    } catch (const ImageError&) {
        throw FormatError(kCannotOpen);
    }
}

QCoro::Task<QByteArray> prepareProfilePhotoFile(QString path) {
    const QFileInfo info(path);
    if (info.size() > kMaxProfilePhotoFileBytes) throw FormatError(kTooLarge);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError("Cannot open file", path.toStdString());
    // One byte more than allowed tells a file that grew since the check.
    const QByteArray bytes = file.read(kMaxProfilePhotoFileBytes + 1);
    if (file.error() != QFileDevice::NoError) throw FileSystemError("Cannot read file", path.toStdString());
    file.close();
    if (bytes.size() > kMaxProfilePhotoFileBytes) throw FormatError(kTooLarge);
    const Prepared prepared = co_await QtConcurrent::run(prepareOnWorker, bytes);
    if (prepared.error) std::rethrow_exception(prepared.error);
    co_return prepared.jpeg;
}

}  // namespace kavro
