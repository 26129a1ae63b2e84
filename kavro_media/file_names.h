#pragma once
// Whether a file name is portable and safe enough to upload or save under,
// and the printable form under which a rejected name is listed.
#include <QByteArray>
#include <QString>
#include <optional>

namespace kavro {

inline constexpr int kUploadNameMaximumBytes = 180;
inline constexpr int kSavePathNameMaximumBytes = 255;

// The first problem of `name` (a base name, never a path), or none.
// On Linux names are bytes; Qt marks bytes it cannot decode with U+FFFD, so
// that character counts as invalid Unicode here.
std::optional<QString> filenameProblem(const QString& name, int maximumBytes = kUploadNameMaximumBytes);

// The same rules on a name as the platform stores it (raw bytes): a name that
// is not well-formed UTF-8 is invalid Unicode.
std::optional<QString> filenameProblem(const QByteArray& nativeName, int maximumBytes = kUploadNameMaximumBytes);

// `name` when it passes the upload rules; otherwise raises FormatError with
// the problem's text.
QString originalFileName(const QString& name);

// The save-path limit applied to the last component of a POSIX path.
std::optional<QString> savePathProblem(const QString& path);

// The first 80 code points of `name`, unsafe and invisible ones escaped as
// \uXXXX, with "…" appended when the name is longer.
QString visibleFilenameForError(const QString& name);

}  // namespace kavro
