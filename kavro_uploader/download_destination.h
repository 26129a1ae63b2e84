#pragma once
// Saves one downloaded file safely at its final place: the bytes collect in a
// partial file inside the hidden ".kavro-downloads" staging folder beside the
// target, a receipt describes the transfer, and only a complete, size- and
// digest-checked partial is copied into place. A file it would replace is kept
// as a backup until the new one is verified.
#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>

namespace kavro {

class DownloadDestination {
public:
    DownloadDestination(QString target, QString identity, std::int64_t size, QString sha256,
                        bool overwrite = false);

    const QString& target() const { return target_; }
    const QString& identity() const { return identity_; }
    std::int64_t size() const { return size_; }
    const QString& sha256() const { return sha256_; }
    bool overwrite() const { return overwrite_; }
    const std::optional<QString>& existingHash() const { return existingHash_; }
    bool prepared() const { return prepared_; }

    // The file the caller appends to or rewrites between `prepare` and `commit`.
    QString partial() const;
    QString backup() const;
    QString receiptPath() const { return _receipt(); }
    QString stagingFolder() const { return _staging(); }

    // True when the target already holds this download (nothing to transfer).
    QCoro::Task<bool> prepare();
    // Replaces the partial with a copy of `source` (a file another reader
    // produced), copied in a worker thread; returns the digest of the bytes
    // copied.
    QCoro::Task<QString> fillPartialFrom(QString source);
    // Moves the finished partial into place. Hashing and copying run in
    // worker threads; the caller's thread only waits. `partialDigest` is the
    // SHA-256 of the partial's bytes when the caller hashed them as it wrote
    // them; the partial is then not read again.
    QCoro::Task<void> commit(std::optional<QString> partialDigest = std::nullopt);

    // What the partial's bytes started with: the validator (a strong ETag,
    // else a strong Last-Modified date) of the reply that wrote them from the
    // first byte, kept in the receipt so that a later run resumes them only
    // with If-Range; none when nothing vouched for them (also for a partial
    // an older version left).
    const std::optional<QString>& validator() const { return validator_; }
    // Removes the partial's bytes and only then records `validator`, that of
    // a reply that rewrites the partial from its first byte (none forgets
    // it): a crash or a failure between the two never leaves the bytes of
    // one content under the validator of another.
    void startOver(std::optional<QString> validator);
    // Removes the partial's bytes, which nothing may continue, and their
    // validator: the next transfer starts from the first byte.
    void discardPartial() { startOver(std::nullopt); }

    // Fails when the path or any ancestor up to the root is a symbolic link.
    static void _checkLinks(const QString& path);
    // Lower-case hex SHA-256 of a file's content, streamed in a worker thread.
    static QCoro::Task<QString> _hash(QString file);

    // Called before each change this class makes on disk; tests end the
    // process there, as a crash would.
    static inline void (*beforeDiskChange)() = nullptr;

private:
    QString _staging() const;
    QString _key() const;
    QString _receipt() const;
    // unfinished: the partial is being filled; saving: the partial, whose
    // digest the receipt names, is being moved into place; complete: the
    // target holds the download with that digest.
    enum class Stage { unfinished, saving, complete };
    void writeReceipt(Stage stage, const QString& digest = {}) const;
    // The target holds this download, which a commit cut short by a crash
    // left before its receipt and clean-up: both are done now.
    void finishInterruptedCommit(bool receiptComplete, const QString& digest) const;

    QString target_;
    QString identity_;
    std::int64_t size_ = 0;
    QString sha256_;
    bool overwrite_ = false;
    std::optional<QString> existingHash_;
    std::optional<QString> validator_;
    bool prepared_ = false;
};

}  // namespace kavro
