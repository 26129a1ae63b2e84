// CreatorBackend: the delivery watermark and the Instagram post details.
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

#include <algorithm>

#include "image_limits/png_encoder.h"
#include "image_limits/resize.h"
#include "image_limits/signatures.h"
#include "image_limits/webp_decoder.h"
#include "kavro_media/bounded_image.h"
#include "kavro_uploader/backend.h"

namespace kavro {
namespace {

// Saves a creator's watermark and Instagram post settings through the backend, turning a chosen
// logo file into a bounded PNG on the way. For a watermark, the logo is read into memory, then
// decoded, shrunk and encoded again on a worker thread, and the result or its exception comes back
// to the coroutine before the request is built. A bad logo therefore stops the save before the
// backend is called. Both saves return the settings read from the reply, not the arguments.
constexpr const char* kInvalidLogo = "Choose a valid PNG, WebP, or JPEG logo.";
constexpr const char* kLogoTooLarge = "The prepared logo is too large. Choose a simpler logo under 2 MB.";
constexpr int kLogoMaxSide = 1400;
constexpr std::size_t kMaxLogoPngBytes = 2'097'152;
// WebP gets the same bounds the bounded decoder applies to PNG and JPEG.
constexpr int kMaxWebpSide = 40'000;
constexpr std::int64_t kMaxWebpPixels = 120'000'000;

std::string trimmed(const QString& text) { return text.trimmed().toStdString(); }

std::optional<Image> decodeBoundedWebp(Bytes bytes) {
    // A longer file arrives cut to one byte over this limit, so it is refused here and a truncated
    // picture is not decoded.
    if (static_cast<std::int64_t>(bytes.size()) > kMaxBoundedImageBytes) return std::nullopt;
    try {
        WebpDecoder decoder(defaultMaxPixels);
        const auto info = decoder.startDecode(bytes);
        if (!info || info->frameCount != 1) return std::nullopt;
        // The bounds are tested on what startDecode reports, before decodeFrame does the costly
        // work. Both the sides and their product count: 40,000 by 3,000 is exactly 120,000,000
        // pixels and passes, while 40,000 by 3,001 is refused although neither side is too long.
        if (info->width < 1 || info->height < 1 || info->width > kMaxWebpSide || info->height > kMaxWebpSide ||
            static_cast<std::int64_t>(info->width) * info->height > kMaxWebpPixels)
            return std::nullopt;
        return decoder.decodeFrame(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// When error is null, png holds the finished logo; otherwise png is empty and the awaiting side
// has to rethrow the error.
struct LogoResult {
    QByteArray png;
    std::exception_ptr error;
};

LogoResult prepareLogoOnWorker(QByteArray bytes) {
    try {
        return {CreatorBackend::_prepareWatermarkLogo(bytes), nullptr};
    } catch (...) {
        return {{}, std::current_exception()};
    }
}

}  // namespace

QByteArray CreatorBackend::_prepareWatermarkLogo(const QByteArray& data) {
    const Bytes bytes(reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size()));
    std::optional<Image> image;
    // The format is chosen from the content, as the file's name is not passed in. Data of another
    // kind leaves image empty and ends in the same error as a failed WebP decode.
    if (isPng(bytes) || isJpeg(bytes)) {
        image = decodeBoundedImage(bytes);
    } else if (isWebp(bytes)) {
        image = decodeBoundedWebp(bytes);
    }
    if (!image || image->empty()) throw FormatError(kInvalidLogo);

    std::vector<std::uint8_t> png;
    try {
        Image upright = bakeOrientation(*image);
        // The sides are measured after bakeOrientation, because a quarter turn swaps width and
        // height. A 2800 by 1000 picture becomes 1400 by 500; one within 1400 on both sides keeps
        // its size.
        const int w = upright.width();
        const int h = upright.height();
        if (w > kLogoMaxSide || h > kLogoMaxSide) {
            // The longer side (the width when square) becomes 1400; the resize
            // rounds the other in proportion and never makes it 0.
            upright = w >= h ? copyResize(upright, kLogoMaxSide, std::nullopt, Interpolation::average)
                             : copyResize(upright, std::nullopt, kLogoMaxSide, Interpolation::average);
        }
        png = encodePng(upright);
    } catch (const ImageError&) {
        throw FormatError(kInvalidLogo);
    }
    // The limit applies to the encoded bytes, not to the chosen file; exactly 2,097,152 bytes
    // still passes.
    if (png.size() > kMaxLogoPngBytes) throw FormatError(kLogoTooLarge);
    return QByteArray(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size()));
}

QCoro::Task<UploaderInstagramSettings> CreatorBackend::saveInstagramSettings(QString caption, QString credits,
                                                                             QString hashtags, QString mentions,
                                                                             bool watermarkEnabled) {
    Json request = {{"caption", trimmed(caption)},
                                                                       {"hashtags", trimmed(hashtags)},
                                                                       {"mentions", trimmed(mentions)},
                                                                       {"credits", trimmed(credits)},
                                                                       {"watermarkEnabled", watermarkEnabled}};
    const Json reply = co_await _call(std::string("saveCreatorInstagramSettings"), std::move(request));
    co_return UploaderInstagramSettings::fromJson(LenientRecord(reply));
}

QCoro::Task<UploaderWatermarkSettings> CreatorBackend::saveWatermarkSettings(
    WatermarkContentKind kind, std::optional<QString> logoFile, bool rawEnabled, bool removeLogo,
    bool signatureEnabled, QString text, double opacity, double positionX, double positionY, double scale) {
    std::optional<QByteArray> logoPng;
    if (logoFile) {
        QFile file(*logoFile);
        // Read no more than the decoder would accept, plus one byte to tell.
        if (!file.open(QIODevice::ReadOnly))
            throw FileSystemError("Cannot open file", logoFile->toStdString());
        const QByteArray bytes = file.read(kMaxBoundedImageBytes + 1);
        // QFile::read can return an empty array both on failure and for an empty file, so the
        // error state has to tell them apart.
        if (file.error() != QFileDevice::NoError)
            throw FileSystemError("Cannot read file", logoFile->toStdString());
        file.close();
        // Worker failures come back as a value: only QException subclasses
        // cross a QFuture intact.
        const LogoResult prepared = co_await QtConcurrent::run(prepareLogoOnWorker, bytes);
        if (prepared.error) std::rethrow_exception(prepared.error);
        logoPng = prepared.png;
    }

    Json request = {
        {"rawEnabled", rawEnabled},
        {"signatureEnabled", signatureEnabled},
        {"kind", watermarkKindName(kind).toStdString()},
        {"text", trimmed(text)},
        {"opacity", opacity},
        {"scale", scale},
        {"positionX", positionX},
        {"positionY", positionY},
        {"removeLogo", removeLogo},
    };
    // Without a new file both logo keys are left out of the request. Base64 makes the largest
    // allowed logo grow from 2,097,152 bytes to 2,796,204 characters.
    if (logoPng) {
        request["logoBase64"] = logoPng->toBase64().toStdString();
        request["logoContentType"] = "image/png";
    }
    const Json reply = co_await _call(std::string("saveCreatorWatermarkSettings"), std::move(request));
    co_return UploaderWatermarkSettings::fromJson(LenientRecord(reply));
}

}  // namespace kavro
