#pragma once
// Images of the settings pages (a chosen logo, a stored logo, a profile
// photo): decoded with the bounded decoders on a worker and scaled down to
// the size they are shown at. Stored images load only from approved media
// addresses.
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QCoroTask>
#include <memory>
#include <optional>

namespace kavro {
class CreatorBackend;
struct Image;
}

namespace kavro::ui {

// `source` scaled to fit inside `bound` keeping its aspect ratio, never
// below 1 pixel per side (a very thin logo stays visible), never enlarged.
QSize fitWithin(QSize source, QSize bound);

// An upright QImage of a decoded image, scaled to fit `bound`.
QImage uprightImage(const Image& image, QSize bound);

// JPEG, PNG or WebP bytes decoded within bounds on a worker; none for
// anything else.
QCoro::Task<std::optional<QImage>> decodeImageOffThread(QByteArray bytes, QSize bound);
QCoro::Task<std::optional<QImage>> loadLocalImage(QString path, QSize bound);
// None when the address is not an approved media address or the load fails.
QCoro::Task<std::optional<QImage>> loadRemoteImage(std::shared_ptr<CreatorBackend> backend, QString address,
                                                   QSize bound);

}  // namespace kavro::ui
