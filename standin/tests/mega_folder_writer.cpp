/*
 * Builds an encrypted MEGA folder on disk from plain content. Each add call draws a random node
 * key, encrypts the name with it and stores the key wrapped with the folder key; file content is
 * encrypted straight into its blob. Nodes and thumbnails gather in memory and reach linked.json
 * only through finish(), so that call comes after the last add. The link carries the folder key,
 * from which a reader unwraps the node keys and then the names and content.
 */
#include "standin/tests/mega_folder_writer.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>

#include <openssl/rand.h>

#include <stdexcept>

#include "kavro_common/config.h"
#include "kavro_media/mega_crypto.h"

namespace kavro::test {
namespace {

QByteArray randomBytes(int n) {
    QByteArray out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n);
    return out;
}

// As the stand-in names blobs: "%" and "/" escaped.
QString blobName(const QString& handle) {
    // "%" has to go first: "a/b%" becomes "a/b%25" and then "a%2Fb%25". The other way round, the
    // "%" of a fresh "%2F" would be escaped again.
    QString out = handle;
    out.replace(QLatin1Char('%'), QStringLiteral("%25")).replace(QLatin1Char('/'), QStringLiteral("%2F"));
    return out;
}

void writeOrThrow(QFile& file, const QByteArray& bytes) {
    if (file.write(bytes) != bytes.size()) throw std::runtime_error("cannot write " + file.fileName().toStdString());
}

}  // namespace

MegaFolderWriter::MegaFolderWriter(QString dir, QString rootName, std::optional<std::int64_t> ts)
    : dir_(std::move(dir)), publicHandle_(newHandle()), folderKey_(randomBytes(16)) {
    if (!QDir().mkpath(dir_ + QStringLiteral("/blobs"))) throw std::runtime_error("cannot create the folder");
    // Set before node() runs, because node() puts rootHandle_ into the wrapped key's prefix.
    rootHandle_ = newHandle();
    Json root = node(rootHandle_, QStringLiteral("outside01"), 1, rootName, randomBytes(16), ts, false);
    nodes_.push_back(root);
}

// Six bytes encode to exactly eight base64 characters, so no padding arises.
QString MegaFolderWriter::newHandle() const { return mega::encode64(randomBytes(6)); }

// Gives "<root handle>:<wrapped key>", the prefix telling which node's share key opens it. ECB
// needs whole blocks: a folder's 16-byte key is one, a file's 32-byte key two.
QString MegaFolderWriter::wrap(const QByteArray& nodeKey) const {
    return rootHandle_ + QLatin1Char(':') + mega::encode64(mega::aesEcbEncrypt(nodeKey, folderKey_));
}

// `type` is 0 for a file and 1 for a folder. The length of `key` must match it: 32 bytes for a
// file, 16 for a folder.
Json MegaFolderWriter::node(const QString& handle, const QString& parent, int type, const QString& name,
                            const QByteArray& key, std::optional<std::int64_t> ts, bool undecryptable) const {
    Json n;
    n["h"] = handle.toStdString();
    n["p"] = parent.toStdString();
    n["u"] = "owner0001";
    n["t"] = type;
    Json attributes;
    attributes["n"] = name.toStdString();
    // An undecryptable node gets its attributes encrypted under a throwaway key of the same
    // length, while "k" below still wraps the real one: the key unwraps, but the name does not
    // decode.
    n["a"] = mega::encryptAttributes(attributes, undecryptable ? randomBytes(key.size()) : key).toStdString();
    n["k"] = (handle == rootHandle_ ? handle + QLatin1Char(':') +
                                          mega::encode64(mega::aesEcbEncrypt(key, folderKey_))
                                    : wrap(key))
                 .toStdString();
    // Without a timestamp the field is left out altogether, not written as zero.
    if (ts) n["ts"] = *ts;
    return n;
}

QString MegaFolderWriter::addFolder(const QString& parent, const QString& name, std::optional<std::int64_t> ts) {
    const QString handle = newHandle();
    nodes_.push_back(node(handle, parent, 1, name, randomBytes(16), ts, false));
    return handle;
}

QString MegaFolderWriter::addFile(const QString& parent, const QString& name, const QByteArray& content,
                                  MegaFileOptions options) {
    // The inner scope closes the file, and so flushes it, before addFileFrom opens it again for
    // reading.
    const QString source = dir_ + QStringLiteral("/plain.tmp");
    {
        QFile plain(source);
        if (!plain.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write plain");
        writeOrThrow(plain, content);
    }
    const QString handle = addFileFrom(parent, name, source, std::move(options));
    QFile::remove(source);
    return handle;
}

QString MegaFolderWriter::addFileFrom(const QString& parent, const QString& name, const QString& source,
                                      MegaFileOptions options) {
    const QString handle = options.handle.value_or(newHandle());
    const QByteArray aes = randomBytes(16);
    const QByteArray nonce = randomBytes(8);
    // The final key includes the MAC, which is known only after all the content has been read.
    // Eight zero bytes hold its place meanwhile; encryption and MAC depend on the AES key and
    // nonce, which stay the same in the final key.
    const QByteArray provisional = mega::fileKeyOf(aes, nonce, QByteArray(8, '\0'));
    mega::FileCipher cipher(provisional);
    mega::FileMac mac(provisional);

    QFile in(source);
    QFile out(blobPath(handle));
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot stream " + source.toStdString());
    std::int64_t size = 0;
    for (;;) {
        QByteArray chunk = in.read(8 * 1024 * 1024);
        if (chunk.isEmpty()) break;
        size += chunk.size();
        // The MAC covers the plain text, so it must run first: the cipher then overwrites the
        // chunk in place.
        mac.update(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        cipher.apply(chunk.constData(), chunk.data(), static_cast<std::size_t>(chunk.size()));
        writeOrThrow(out, chunk);
    }
    const QByteArray key = mega::fileKeyOf(aes, nonce, mac.condensed());

    Json n = node(handle, parent, 0, name, key, options.ts, options.undecryptable);
    n["s"] = size;
    if (options.thumbnail) {
        const QByteArray attributeHandle = randomBytes(8);
        QByteArray plain = *options.thumbnail;
        // Zero-pads to a whole AES block: 20 bytes get 12 more, while 32 get none, thanks to the
        // outer "% 16".
        plain.append(QByteArray((16 - plain.size() % 16) % 16, '\0'));
        // Thumbnails are encrypted with the 16-byte AES key that is folded into the 32-byte file
        // key.
        const QByteArray encrypted = mega::aesCbcEncrypt(plain, mega::unmergeKey(key));
        const QString fah = mega::encode64(attributeHandle);
        // Lists two attributes, but only the type 0 handle gets an entry in attributes_; the type
        // 1 handle is random and leads nowhere.
        n["fa"] = ("924:1*" + mega::encode64(randomBytes(8)) + "/924:0*" + fah).toStdString();
        attributes_[fah.toStdString()] = encrypted.toBase64().toStdString();
    }
    nodes_.push_back(n);

    RawPhoto photo;
    photo.id = handle;
    photo.name = name;
    photo.size = size;
    if (options.ts) photo.date = QDateTime::fromSecsSinceEpoch(*options.ts);
    photo.folderHandle = publicHandle_;
    photo.key = key;
    if (n.contains("fa")) photo.fileAttributes = QString::fromStdString(n["fa"].get<std::string>());
    // Adding a file again under the same chosen handle replaces its blob and this record, yet
    // leaves both nodes in the listing.
    photos_.insert(handle, photo);
    return handle;
}

QString MegaFolderWriter::addListedFile(const QString& parent, const QString& name, std::int64_t size,
                                       std::optional<std::int64_t> ts) {
    const QString handle = newHandle();
    Json n = node(handle, parent, 0, name, randomBytes(32), ts, false);
    n["s"] = size;
    nodes_.push_back(std::move(n));
    return handle;
}

// Only files added with content have a record; any other handle, a folder's or a listed file's
// included, gives a default RawPhoto.
RawPhoto MegaFolderWriter::photo(const QString& handle) const { return photos_.value(handle); }

QString MegaFolderWriter::blobPath(const QString& handle) const {
    return dir_ + QStringLiteral("/blobs/") + blobName(handle);
}

// The folder key follows the "#", a part of the address that browsers do not send to the server.
QString MegaFolderWriter::link() const {
    return QStringLiteral("https://") + KavroConfig::compiledIn().mediaDomainPrimary + QStringLiteral("/folder/") +
           publicHandle_ + QLatin1Char('#') + mega::encode64(folderKey_);
}

QString MegaFolderWriter::finish() const {
    Json spec;
    spec["publicHandle"] = publicHandle_.toStdString();
    spec["folderKey"] = mega::encode64(folderKey_).toStdString();
    spec["nodes"] = nodes_;
    spec["fileAttributes"] = attributes_;
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves an
    // earlier linked.json as it was.
    QSaveFile out(dir_ + QStringLiteral("/linked.json"));
    if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray::fromStdString(spec.dump(2))) < 0 || !out.commit())
        throw std::runtime_error("cannot write linked.json");
    return link();
}

}  // namespace kavro::test
