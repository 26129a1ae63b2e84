#include "kavro_uploader/ui/settings/settings_images.h"

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

#include <algorithm>
#include <cmath>

#include "image_limits/resize.h"
#include "image_limits/signatures.h"
#include "image_limits/webp_decoder.h"
#include "kavro_media/bounded_image.h"
#include "kavro_media/media_http.h"
#include "kavro_uploader/backend.h"

namespace kavro::ui {
namespace {

constexpr int kMaxWebpSide = 40'000;
constexpr std::int64_t kMaxWebpPixels = 120'000'000;
constexpr qint64 kMaxRemoteImageBytes = 20 * 1024 * 1024;

std::optional<Image> decodeWebp(Bytes bytes) {
    if (std::int64_t(bytes.size()) > kMaxBoundedImageBytes) return std::nullopt;
    try {
        WebpDecoder decoder(defaultMaxPixels);
        const auto info = decoder.startDecode(bytes);
        if (!info || info->frameCount != 1 || info->width < 1 || info->height < 1 || info->width > kMaxWebpSide ||
            info->height > kMaxWebpSide || std::int64_t(info->width) * info->height > kMaxWebpPixels)
            return std::nullopt;
        return decoder.decodeFrame(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// One 8-bit sample (the high byte of a 16-bit one, stored low byte first).
std::uint8_t sample(const Frame& f, int x, int y, int c) {
    const int bytes = f.bitsPerChannel / 8;
    const std::uint8_t* p = f.row(y) + (std::size_t(x) * std::size_t(f.channels) + std::size_t(c)) * std::size_t(bytes);
    return bytes == 2 ? p[1] : p[0];
}

QImage toQImage(const Frame& f) {
    QImage out(f.width, f.height, QImage::Format_ARGB32);
    for (int y = 0; y < f.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < f.width; ++x) {
            if (f.hasPalette()) {
                const std::size_t i = std::size_t(f.row(y)[x]) * std::size_t(f.paletteChannels);
                if (i + std::size_t(f.paletteChannels) > f.palette.size()) {
                    line[x] = qRgba(0, 0, 0, 0);
                } else {
                    const std::uint8_t a = f.paletteChannels == 4 ? f.palette[i + 3] : 255;
                    line[x] = qRgba(f.palette[i], f.palette[i + 1], f.palette[i + 2], a);
                }
            } else if (f.channels >= 3) {
                line[x] = qRgba(sample(f, x, y, 0), sample(f, x, y, 1), sample(f, x, y, 2),
                                f.channels == 4 ? sample(f, x, y, 3) : 255);
            } else {
                const std::uint8_t v = sample(f, x, y, 0);
                line[x] = qRgba(v, v, v, f.channels == 2 ? sample(f, x, y, 1) : 255);
            }
        }
    }
    return out;
}

std::optional<QImage> decodeOnWorker(QByteArray data, QSize bound) {
    try {
        const Bytes bytes(reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size()));
        std::optional<Image> image = isWebp(bytes) ? decodeWebp(bytes) : decodeBoundedImage(bytes);
        if (!image || image->empty()) return std::nullopt;
        return uprightImage(*image, bound);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

QSize fitWithin(QSize source, QSize bound) {
    if (source.width() < 1 || source.height() < 1 || bound.width() < 1 || bound.height() < 1) return {};
    const double factor = std::min({1.0, double(bound.width()) / source.width(), double(bound.height()) / source.height()});
    return QSize(std::max(1, int(std::lround(source.width() * factor))),
                 std::max(1, int(std::lround(source.height() * factor))));
}

QImage uprightImage(const Image& image, QSize bound) {
    const auto tag = image.exif.orientation();
    const bool turned = tag && *tag >= 5 && *tag <= 8;
    const QSize upright = turned ? QSize(image.height(), image.width()) : QSize(image.width(), image.height());
    const QSize target = fitWithin(upright, bound);
    if (target.isEmpty()) return {};
    const Image small = copyResize(image, target.width(), target.height());
    return toQImage(small.frame());
}

QCoro::Task<std::optional<QImage>> decodeImageOffThread(QByteArray bytes, QSize bound) {
    const std::optional<QImage> image = co_await QtConcurrent::run(decodeOnWorker, bytes, bound);
    co_return image;
}

QCoro::Task<std::optional<QImage>> loadLocalImage(QString path, QSize bound) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) co_return std::nullopt;
    const QByteArray bytes = file.read(kMaxBoundedImageBytes + 1);
    file.close();
    if (bytes.isEmpty() || bytes.size() > kMaxBoundedImageBytes) co_return std::nullopt;
    const std::optional<QImage> image = co_await decodeImageOffThread(bytes, bound);
    co_return image;
}

QCoro::Task<std::optional<QImage>> loadRemoteImage(std::shared_ptr<CreatorBackend> backend, QString address,
                                                   QSize bound) {
    if (!backend || !backend->httpClient()) co_return std::nullopt;
    QByteArray body;
    try {
        const QUrl url = checkedMediaUri(address, backend->config());
        const MediaResponse response =
            co_await boundedMediaRequest(*backend->httpClient()->network(), url, kMaxRemoteImageBytes, {},
                                         backend->config());
        if (response.statusCode != 200) co_return std::nullopt;
        body = response.body;
    } catch (const std::exception&) {
        co_return std::nullopt;  // an image that cannot load leaves the placeholder
    }
    const std::optional<QImage> image = co_await decodeImageOffThread(body, bound);
    co_return image;
}

}  // namespace kavro::ui
