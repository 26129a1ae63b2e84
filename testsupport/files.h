#pragma once
// Reading what a test wrote or downloaded.
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

namespace kavro::test {

// The file's bytes; "<missing>" when it cannot be read, so that a missing
// file never passes for an empty one.
inline QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

inline QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace kavro::test
