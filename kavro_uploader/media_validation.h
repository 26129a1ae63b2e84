#pragma once
// Admission of a local file before it is probed or uploaded: its name, its
// extension for the category, its size and its first bytes. Nothing here
// decodes media.
#include <QByteArrayView>
#include <QString>
#include <QCoroTask>
#include <optional>

#include "kavro_media/photo_models.h"

namespace kavro {

struct MediaValidationResult {
    bool accepted = false;
    QString message;
    bool isFilenameProblem = false;

    static MediaValidationResult ready() { return {true, QStringLiteral("Ready"), false}; }
    friend bool operator==(const MediaValidationResult&, const MediaValidationResult&) = default;
};

inline constexpr qint64 kMaximumMediaBytes = 1992294400;  // 1,900 MiB
inline constexpr qint64 kMinimumMediaBytes = 12;
inline constexpr qint64 kMediaHeaderBytes = 65536;

// Reads the file's size and at most its first 65,536 bytes, off the UI
// thread; never writes. Raises FileSystemError when the file cannot be
// measured or read; every media problem is a result with `accepted` false.
QCoro::Task<MediaValidationResult> validateMediaHeader(QString path, UploadCategory category);

// Whether the path's extension is allowed in the category.
bool supportsMediaPath(const QString& path, UploadCategory category);

// The category's help text listing its formats; none for an unknown value.
std::optional<QString> supportedFormatsFor(UploadCategory category);

// The pure rules behind admission, for tests and tools.
// ".ext" of the path's base name in lower case, or empty.
QString mediaExtension(const QString& path);
// The header kind: "jpeg", "png", "iso:<brand>", "mpegts", … or "unknown".
QString detectMediaHeader(QByteArrayView head);
// Programs, scripts, documents and archives.
bool looksDangerous(QByteArrayView head);
// The checks that follow the name, extension and size steps.
MediaValidationResult judgeMediaHead(const QString& extension, QByteArrayView head);

}  // namespace kavro
