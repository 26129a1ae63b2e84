#pragma once
// MEGA's published key scheme for public folders: node keys wrapped with the
// folder key (AES-ECB), file keys folded from two 16-byte halves, attributes
// as "MEGA{…}" JSON under AES-CBC with a zero IV, file content under AES-CTR
// with the nonce from the key, and a file MAC condensed from chunk MACs.
#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_common/lenient_json.h"

namespace kavro::mega {

// Base64url as MEGA writes it: "-" and "_" for "+" and "/", no padding.
// Text that is not base64 raises a format error.
QByteArray decode64(const QString& text);
// The same into `out`, without raising: false for text that is not base64
// (either alphabet; "=" only as the one or two characters that pad the text
// to a multiple of four).
bool decode64Into(std::string_view text, std::string& out);
QString encode64(const QByteArray& bytes);

// AES-128 in ECB mode without padding; the input length must be a multiple
// of 16 ("Invalid encrypted key" otherwise). The key must be 16 bytes.
QByteArray aesEcbDecrypt(const QByteArray& data, const QByteArray& key);
QByteArray aesEcbEncrypt(const QByteArray& data, const QByteArray& key);

// AES-128 in CBC mode with an all-zero IV, whole blocks only.
QByteArray aesCbcDecrypt(const QByteArray& data, const QByteArray& key);
QByteArray aesCbcEncrypt(const QByteArray& data, const QByteArray& key);

// The 16-byte AES key of a node key: 16 bytes as they are, 32 or more folded
// as k[i] ^ k[i + 16]; any other length raises "Invalid file key".
QByteArray unmergeKey(const QByteArray& key);

// The attributes object of "MEGA{…}" text; raises "Missing attributes",
// "Invalid file key" or "Invalid attributes" as format errors.
Json decryptAttributes(const std::optional<QString>& text, const QByteArray& nodeKey);
// The inverse, for making folders: base64url of the padded ciphertext.
QString encryptAttributes(const Json& attributes, const QByteArray& nodeKey);

// A file key of 32 bytes from its parts: the AES key, the 8-byte nonce and
// the 8-byte condensed MAC.
QByteArray fileKeyOf(const QByteArray& aesKey, const QByteArray& nonce, const QByteArray& condensedMac);

// AES-128-CTR over a file from its first byte. The counter block is the
// key's bytes 16..23 followed by eight zero bytes, counted up big-endian.
class FileCipher {
public:
    // Raises "Invalid file key" (a format error) for keys under 32 bytes.
    // The keystream starts at the file's byte `offset`, so pieces of a file
    // can be decrypted apart from each other.
    explicit FileCipher(const QByteArray& fileKey, std::int64_t offset = 0);
    ~FileCipher();
    FileCipher(const FileCipher&) = delete;
    FileCipher& operator=(const FileCipher&) = delete;

    // Continues the keystream; `in` and `out` may be the same buffer.
    void apply(const char* in, char* out, std::size_t size);
    QByteArray apply(const QByteArray& bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The MAC of a file's plaintext: CBC-MACs of its chunks (128 KiB, 256 KiB,
// … up to 1 MiB, then 1 MiB each; IV the nonce twice), folded through
// AES-ECB and condensed to 8 bytes. It matches the key's bytes 24..31.
class FileMac {
public:
    explicit FileMac(const QByteArray& fileKey);
    ~FileMac();
    FileMac(const FileMac&) = delete;
    FileMac& operator=(const FileMac&) = delete;

    void update(const char* plain, std::size_t size);
    // The condensed MAC of everything fed so far (call once, at the end).
    QByteArray condensed();
    // Whether the condensed MAC is the one the file key carries.
    bool matches();

    // Chunk `index` (0-based) starts at this offset.
    static std::int64_t chunkStart(std::int64_t index);
    // The index of the chunk that holds byte `offset`.
    static std::int64_t chunkIndex(std::int64_t offset);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The same file MAC from chunks computed apart: a chunk's CBC-MAC depends on
// its own bytes only, so whole chunks may be fed from any thread, in any
// order (each chunk once), and are folded in file order at the end.
class ChunkMacs {
public:
    // For a file of `size` bytes. Nothing is set aside for its chunks: the
    // size is only what the server claims, so the state grows with the
    // chunks actually added.
    ChunkMacs(const QByteArray& fileKey, std::int64_t size);

    // The chunk that starts at `offset` (a chunk start), given whole, or
    // shorter only where the file ends. Safe to call from several threads
    // at once for different chunks.
    void add(std::int64_t offset, const char* plain, std::size_t size);
    // Whether the folded, condensed MAC is the one the file key carries;
    // false while a chunk is missing. Call after every add has returned.
    bool matches() const;

private:
    QByteArray fileKey_;
    QByteArray aesKey_;
    std::array<unsigned char, 16> iv_{};
    std::int64_t chunks_ = 0;  // how many the file has
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::array<unsigned char, 16>> macs_;  // by chunk index
};

}  // namespace kavro::mega
