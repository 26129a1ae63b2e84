#pragma once
// The pixel work of preview making. Each function takes bytes or a path and
// returns bytes, shares nothing and never raises, so it can run in a
// short-lived background worker.
#include <QByteArray>
#include <QString>
#include <optional>

namespace kavro {

// What preview making hands back after a RAW photo or video upload; the
// caller uploads and then deletes both files.
struct PreparedMediaPreview {
    QString previewFile;
    std::optional<QString> conversionFile;  // none for .jpg/.jpeg sources and videos
};

inline constexpr int kPreviewSide = 1600;
inline constexpr int kConversionSide = 4096;
inline constexpr int kMinEmbeddedSide = 720;
inline constexpr int kPreviewQuality = 86;
inline constexpr int kNormalisedQuality = 95;
inline constexpr qint64 kMaxEmbeddedSearchBytes = 167772160;  // 160 MiB

// A whole file read in a worker; `ok` false when it could not be read.
struct FileBytes {
    bool ok = false;
    QByteArray bytes;
};
FileBytes readWholeFile(const QString& path);

// The largest display JPEG embedded in the file at `path` (read whole), or none.
struct EmbeddedSearch {
    bool ok = false;  // the file could be read
    std::optional<QByteArray> jpeg;
};
EmbeddedSearch findEmbeddedJpeg(const QString& path);

// The embedded JPEG when it decodes within bounds with both sides at least
// 720 px, carrying the RAW file's orientation when one is given (by Canon's
// rule for Canon files); else none.
std::optional<QByteArray> usableEmbeddedJpeg(const QByteArray& jpeg, std::optional<int> rawOrientation, bool canonRaw);

// The preview: decoded upright, at most 1600 px on its longest side,
// orientation tag 1 for Canon RAW sources, JPEG quality 86. Empty when the
// source does not decode within bounds.
QByteArray previewFromJpeg(const QByteArray& jpeg, bool canonRaw);

// Decoded upright, fitted to `side` on its longest side when larger, JPEG
// quality 95. Empty when the source does not decode within bounds.
QByteArray normaliseToLongestSide(const QByteArray& bytes, int side);

}  // namespace kavro
