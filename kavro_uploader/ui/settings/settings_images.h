#pragma once
// Images of the settings pages. Files chosen on this computer (a logo) and
// the model photo are read and decoded with the bounded decoders on a
// worker; stored images (a logo, a profile photo) load through the
// application image cache, from approved media addresses only.
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QCoroTask>
#include <optional>

namespace kavro::ui {

// `source` scaled to fit inside `bound` keeping its aspect ratio, never
// below 1 pixel per side (a very thin logo stays visible), never enlarged.
QSize fitWithin(QSize source, QSize bound);

// JPEG, PNG or WebP bytes decoded upright on a worker, fitted into `bound`;
// none for anything else.
QCoro::Task<std::optional<QImage>> decodeImageOffThread(QByteArray bytes, QSize bound);
// A local file read and decoded on a worker, fitted into `bound`.
QCoro::Task<std::optional<QImage>> loadLocalImage(QString path, QSize bound);
// Through the application image cache; none when the address is not an
// approved media address or the load fails.
QCoro::Task<std::optional<QImage>> loadRemoteImage(QString address, QSize bound);

}  // namespace kavro::ui
