#pragma once
// Reading what a test wrote or downloaded, and a temporary folder of the
// test's own.
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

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

// The temporary folder (TMPDIR) is a new one of this object's while it
// lives, so that the caches and downloads a test makes there stay apart.
class OwnTempFolder {
public:
    OwnTempFolder() : saved_(qgetenv("TMPDIR")) { qputenv("TMPDIR", folder_.path().toUtf8()); }
    ~OwnTempFolder() {
        if (saved_.isEmpty()) qunsetenv("TMPDIR");
        else qputenv("TMPDIR", saved_);
    }
    OwnTempFolder(const OwnTempFolder&) = delete;
    OwnTempFolder& operator=(const OwnTempFolder&) = delete;
    QString path() const { return folder_.path(); }

private:
    QTemporaryDir folder_;
    QByteArray saved_;
};

}  // namespace kavro::test
