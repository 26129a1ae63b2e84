#pragma once
// Turns a chosen photo into the 512 × 512 JPEG the profile stores: checked
// for size, format, pixel count and animation before any pixel is decoded,
// then turned upright, cut to its centred square and scaled, on a worker.
#include <QByteArray>
#include <QString>
#include <QCoroTask>

namespace kavro {

inline constexpr qint64 kMaxProfilePhotoFileBytes = 10'485'760;
inline constexpr qint64 kMaxProfilePhotoPixels = 40'000'000;
inline constexpr int kProfilePhotoSide = 512;
inline constexpr int kProfilePhotoQuality = 88;

// The pixel work, bytes in and JPEG bytes out; raises FormatError with the
// user-facing message. Runs on any thread.
QByteArray prepareProfilePhotoBytes(const QByteArray& bytes);

// Refuses a file above 10 MiB before reading it, then runs
// `prepareProfilePhotoBytes` on a worker.
QCoro::Task<QByteArray> prepareProfilePhotoFile(QString path);

}  // namespace kavro
