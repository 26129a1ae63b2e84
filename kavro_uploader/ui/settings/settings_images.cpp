/*
 * Computes fitted sizes and loads images into a bounding box. Bytes and local files are decoded
 * through QtConcurrent, while remote addresses go to the shared image cache. Callers await an
 * optional image in each case.
 */
#include "kavro_uploader/ui/settings/settings_images.h"

#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

#include <algorithm>
#include <cmath>

#include "kavro_uploader/ui/images/image_cache.h"
#include "kavro_uploader/ui/images/image_decode.h"

namespace kavro::ui {
namespace {

ImageBox boxOf(QSize bound) { return ImageBox{bound.width(), bound.height(), false}; }

}  // namespace

// Takes the tighter of the two ratios, capped at 1. A 1000 × 2 source in 100 × 100 gets 0.1, and
// its height of 0.2 rounds to 0 and is raised to 1. A side below 1 gives an invalid QSize.
QSize fitWithin(QSize source, QSize bound) {
    if (source.width() < 1 || source.height() < 1 || bound.width() < 1 || bound.height() < 1) return {};
    const double factor = std::min({1.0, double(bound.width()) / source.width(), double(bound.height()) / source.height()});
    return QSize(std::max(1, int(std::lround(source.width() * factor))),
                 std::max(1, int(std::lround(source.height() * factor))));
}

QCoro::Task<std::optional<QImage>> decodeImageOffThread(QByteArray bytes, QSize bound) {
    const std::optional<QImage> image = co_await QtConcurrent::run(decodeImageInBox, bytes, boxOf(bound));
    co_return image;
}

QCoro::Task<std::optional<QImage>> loadLocalImage(QString path, QSize bound) {
    // A chosen file may be large: the worker reads it as well as decoding it.
    const std::optional<QImage> image =
        co_await QtConcurrent::run(readAndDecodeInBox, path, ImageCache::kMaximumSourceBytes, boxOf(bound));
    co_return image;
}

QCoro::Task<std::optional<QImage>> loadRemoteImage(QString address, QSize bound) {
    const QUrl url(address, QUrl::StrictMode);
    // A malformed address ends here, before the cache is asked.
    if (!url.isValid()) co_return std::nullopt;
    const std::optional<QImage> image = co_await ImageCache::instance().load(url, boxOf(bound));
    co_return image;
}

}  // namespace kavro::ui
