/*
 * Converts keys and attributes between their stored and usable forms, and encrypts and
 * authenticates file contents. A 32-byte file key holds the AES key XORed with its own upper half,
 * and that upper half is an 8-byte nonce followed by an 8-byte condensed MAC. The file cipher runs
 * AES in counter mode from any offset. The MAC is built per chunk with CBC and folded into one
 * value with ECB: one class takes the plaintext as a sequential stream, the other takes separate
 * chunks in any order. Both finish by comparing with the last 8 bytes of the key.
 */
#include "kavro_media/mega_crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <vector>

#include "kavro_common/bounded_json.h"
#include "kavro_common/errors.h"

namespace kavro::mega {
namespace {

// The first eight chunks grow by one unit each, from 128 KiB to 1 MiB; every later chunk is 1 MiB.
constexpr std::int64_t kChunkUnit = 128 * 1024;
// OpenSSL takes lengths as int, so larger buffers are passed on in pieces of this size.
constexpr int kMaxPiece = 1 << 20;

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* bytesOf(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }

CipherCtx newContext(const EVP_CIPHER* cipher, const QByteArray& key, const unsigned char* iv, bool encrypt) {
    // With file keys this has to be the folded 16-byte key from unmergeKey, not the stored 32
    // bytes. `iv` may be null for ECB, which uses none.
    if (key.size() != 16) throw FormatError("Invalid file key");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytesOf(key), iv, encrypt ? 1 : 0) != 1)
        throw FormatError("The cipher could not be set up.");
    // With padding on, decryption would hold back the last block and encryption would add one.
    // With it off, whole blocks come out in full from the update call, so no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

// Whole blocks through `cipher`; the caller checked the length.
QByteArray runBlocks(const EVP_CIPHER* cipher, const QByteArray& data, const QByteArray& key, bool encrypt) {
    const std::array<unsigned char, 16> zeroIv{};
    CipherCtx ctx = newContext(cipher, key, zeroIv.data(), encrypt);
    QByteArray out(data.size(), Qt::Uninitialized);
    int written = 0;
    if (!data.isEmpty() &&
        EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written, bytesOf(data),
                         static_cast<int>(data.size())) != 1)
        throw FormatError("The cipher failed.");
    return out;
}

// The value of each character in either alphabet; -1: none.
constexpr std::array<std::int8_t, 256> kSextets = [] {
    std::array<std::int8_t, 256> table{};
    for (auto& value : table) value = -1;
    for (int i = 0; i < 26; ++i) {
        table[std::size_t('A' + i)] = std::int8_t(i);
        table[std::size_t('a' + i)] = std::int8_t(26 + i);
    }
    for (int i = 0; i < 10; ++i) table[std::size_t('0' + i)] = std::int8_t(52 + i);
    // Both alphabets map to the same values, so standard and URL-safe text decode alike, even when
    // mixed.
    table[std::size_t('+')] = table[std::size_t('-')] = 62;
    table[std::size_t('/')] = table[std::size_t('_')] = 63;
    return table;
}();

}  // namespace

// Collects six bits per character and emits a byte whenever eight are ready: "QUI" carries 18
// bits, gives "AB" and drops the last two. When it returns false, `out` may hold partial data and
// must not be used.
bool decode64Into(std::string_view text, std::string& out) {
    // "=" the text brings at its end pads it as much as "=" added would.
    std::size_t length = text.size();
    while (length > 0 && text[length - 1] == '=' && text.size() - length < 2) --length;
    // At most two padding characters may be needed: "QQ", "QQ=" and "QQ==" all give 4 - 2 = 2 and
    // pass, while a single "Q" gives 3 and is refused, since six bits make no byte.
    const std::size_t padded = (text.size() + 3) / 4 * 4;
    if (padded - length > 2) return false;
    // An upper bound that leaves room for every write; the final resize cuts it to the bytes
    // produced.
    out.resize(length * 3 / 4 + 3);
    std::size_t written = 0;
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // The cast keeps bytes above 7F from becoming negative indices. An "=" in the middle of
        // the text maps to -1 and fails here.
        const std::int8_t value = kSextets[static_cast<unsigned char>(text[i])];
        if (value < 0) return false;
        buffer = (buffer << 6) | unsigned(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = char(buffer >> bits);
            // Keeps just the bits not yet emitted, so the buffer cannot overflow on long input.
            buffer &= (1u << bits) - 1;
        }
    }
    out.resize(written);
    return true;
}

QByteArray decode64(const QString& text) {
    // Characters beyond Latin-1 become "?", which no alphabet has.
    const QByteArray latin1 = text.toLatin1();
    std::string decoded;
    if (!decode64Into(std::string_view(latin1.constData(), std::size_t(latin1.size())), decoded))
        throw FormatError("Invalid base64 text");
    return QByteArray(decoded.data(), qsizetype(decoded.size()));
}

QString encode64(const QByteArray& bytes) {
    // Writes the URL-safe alphabet without "=", a form that decode64 accepts.
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray aesEcbDecrypt(const QByteArray& data, const QByteArray& key) {
    if (data.size() % 16 != 0) throw FormatError("Invalid encrypted key");
    return runBlocks(EVP_aes_128_ecb(), data, key, false);
}

QByteArray aesEcbEncrypt(const QByteArray& data, const QByteArray& key) {
    if (data.size() % 16 != 0) throw FormatError("Invalid encrypted key");
    return runBlocks(EVP_aes_128_ecb(), data, key, true);
}

QByteArray aesCbcDecrypt(const QByteArray& data, const QByteArray& key) {
    // A partial last block is dropped silently, unlike in the ECB functions, which throw: 35 bytes
    // in give 32 out. Callers that must notice this check the length first, as decryptAttributes
    // does.
    return runBlocks(EVP_aes_128_cbc(), data.left(data.size() - data.size() % 16), key, false);
}

QByteArray aesCbcEncrypt(const QByteArray& data, const QByteArray& key) {
    return runBlocks(EVP_aes_128_cbc(), data.left(data.size() - data.size() % 16), key, true);
}

// A 16-byte key is already usable. From 32 bytes on, the two 16-byte halves are XORed, so 5A and
// 0F give 55, and anything after byte 31 is ignored; other lengths throw.
QByteArray unmergeKey(const QByteArray& key) {
    if (key.size() == 16) return key;
    if (key.size() < 32) throw FormatError("Invalid file key");
    QByteArray out(16, '\0');
    for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(key[i] ^ key[i + 16]);
    return out;
}

Json decryptAttributes(const std::optional<QString>& text, const QByteArray& nodeKey) {
    if (!text) throw FormatError("Missing attributes");
    const QByteArray encrypted = decode64(*text);
    const QByteArray key = unmergeKey(nodeKey);
    if (encrypted.isEmpty() || encrypted.size() % 16 != 0) throw FormatError("Invalid attributes");
    QByteArray plain = aesCbcDecrypt(encrypted, key);
    // Cuts off the zero padding. JSON text cannot contain a raw zero byte, so no content is lost.
    if (const qsizetype zero = plain.indexOf('\0'); zero >= 0) plain.truncate(zero);
    // The prefix doubles as the key check: a wrong key decrypts to noise that is very unlikely to
    // start with these four letters.
    if (!plain.startsWith("MEGA")) throw FormatError("Invalid attributes");
    // A view into `plain`, which must stay unchanged until parsing is done.
    const std::string_view rest(plain.constData() + 4, static_cast<std::size_t>(plain.size() - 4));
    Json attributes = parseBoundedJson(rest);
    if (!attributes.is_object()) throw FormatError("Invalid attributes");
    return attributes;
}

QString encryptAttributes(const Json& attributes, const QByteArray& nodeKey) {
    QByteArray plain = "MEGA" + QByteArray::fromStdString(attributes.dump());
    // Fills up to a whole block, because aesCbcEncrypt would drop the rest: 20 bytes get 12 zeros
    // and 32 get none.
    plain.append(QByteArray((16 - plain.size() % 16) % 16, '\0'));
    return encode64(aesCbcEncrypt(plain, unmergeKey(nodeKey)));
}

// The inverse of unmergeKey. Expects 16, 8 and 8 bytes; XORing the result's halves gives `aesKey`
// back.
QByteArray fileKeyOf(const QByteArray& aesKey, const QByteArray& nonce, const QByteArray& condensedMac) {
    // Words 4..7 are stored as they are; words 0..3 are the AES key folded with them.
    QByteArray upper = nonce + condensedMac;
    QByteArray lower(16, '\0');
    for (int i = 0; i < 16; ++i) lower[i] = static_cast<char>(aesKey[i] ^ upper[i]);
    return lower + upper;
}

// ---- File cipher ------------------------------------------------------------------

struct FileCipher::State {
    // The context carries the counter and the place within the current block, so successive apply
    // calls continue one keystream and must follow file order.
    CipherCtx ctx;
};

// Starts the keystream at any byte of the file. For offset 100 the counter begins at block 6 and 4
// keystream bytes are then discarded.
FileCipher::FileCipher(const QByteArray& fileKey, std::int64_t offset) : state_(std::make_unique<State>()) {
    if (fileKey.size() < 32) throw FormatError("Invalid file key");
    if (offset < 0) throw FormatError("The cipher could not be set up.");
    std::array<unsigned char, 16> counter{};
    std::copy_n(bytesOf(fileKey) + 16, 8, counter.begin());
    const auto block = static_cast<std::uint64_t>(offset / 16);
    // The block number fills the last eight bytes in big-endian order, behind the nonce.
    for (int i = 0; i < 8; ++i) counter[15 - i] = static_cast<unsigned char>(block >> (8 * i));
    // Counter mode XORs the same keystream in both directions, so this one setup serves encryption
    // and decryption.
    state_->ctx = newContext(EVP_aes_128_ctr(), unmergeKey(fileKey), counter.data(), true);
    // Inside a block: the keystream up to the offset is used up.
    if (const int skip = static_cast<int>(offset % 16); skip > 0) {
        std::array<char, 16> scratch{};
        apply(scratch.data(), scratch.data(), static_cast<std::size_t>(skip));
    }
}

FileCipher::~FileCipher() = default;

// `in` and `out` may be the same buffer, as in the constructor. Counter mode returns as many bytes
// as it is given, so `written` needs no check.
void FileCipher::apply(const char* in, char* out, std::size_t size) {
    while (size > 0) {
        const int piece = static_cast<int>(std::min<std::size_t>(size, kMaxPiece));
        int written = 0;
        if (EVP_EncryptUpdate(state_->ctx.get(), reinterpret_cast<unsigned char*>(out), &written,
                              reinterpret_cast<const unsigned char*>(in), piece) != 1)
            throw FormatError("The cipher failed.");
        in += piece;
        out += piece;
        size -= static_cast<std::size_t>(piece);
    }
}

QByteArray FileCipher::apply(const QByteArray& bytes) {
    QByteArray out(bytes.size(), Qt::Uninitialized);
    apply(bytes.constData(), out.data(), static_cast<std::size_t>(bytes.size()));
    return out;
}

// ---- File MAC ---------------------------------------------------------------------

struct FileMac::State {
    QByteArray fileKey;
    CipherCtx cbc;  // the running chunk's CBC-MAC
    CipherCtx ecb;  // folds chunk MACs into the file MAC
    std::array<unsigned char, 16> iv{};
    // The latest CBC output block; once a chunk has been padded and closed, this is its MAC.
    std::array<unsigned char, 16> lastBlock{};
    std::array<unsigned char, 16> mac{};
    std::int64_t chunkIndex = 0;
    std::int64_t position = 0;
    std::int64_t chunkEnd = 0;
    std::int64_t fedInChunk = 0;
    // The extra 16 bytes make room for a block completed from bytes that earlier calls left
    // pending.
    std::vector<unsigned char> scratch = std::vector<unsigned char>(kMaxPiece + 16);

    void feed(const unsigned char* data, std::size_t size) {
        while (size > 0) {
            const int piece = static_cast<int>(std::min<std::size_t>(size, kMaxPiece));
            int written = 0;
            if (EVP_EncryptUpdate(cbc.get(), scratch.data(), &written, data, piece) != 1)
                throw FormatError("The cipher failed.");
            // Nothing comes out until a block is full: feeding 10 bytes writes 0 and keeps the old
            // value, and 10 more write 16 with 4 pending.
            if (written >= 16) std::copy_n(scratch.data() + written - 16, 16, lastBlock.begin());
            data += piece;
            size -= static_cast<std::size_t>(piece);
            fedInChunk += piece;
        }
    }

    void finishChunk() {
        // Zeros complete the last block, so a chunk ending after 20 bytes is fed 12 more. Without
        // them its tail would stay inside the context and miss the MAC.
        if (const auto pending = fedInChunk % 16; pending != 0) {
            const std::array<unsigned char, 16> zeros{};
            feed(zeros.data(), static_cast<std::size_t>(16 - pending));
        }
        std::array<unsigned char, 16> folded{};
        // Each chunk MAC is XORed into the running value and encrypted, which makes the result
        // depend on chunk order.
        for (int i = 0; i < 16; ++i) folded[i] = mac[i] ^ lastBlock[i];
        int written = 0;
        if (EVP_EncryptUpdate(ecb.get(), mac.data(), &written, folded.data(), 16) != 1)
            throw FormatError("The cipher failed.");
        // Passing only the IV keeps cipher and key but restarts the chaining, so each chunk's MAC
        // is independent of the one before.
        if (EVP_EncryptInit_ex(cbc.get(), nullptr, nullptr, nullptr, iv.data()) != 1)
            throw FormatError("The cipher failed.");
        fedInChunk = 0;
        ++chunkIndex;
        chunkEnd = chunkStart(chunkIndex + 1);
    }
};

// Sums the growing sizes: chunk 1 starts at 128 KiB, chunk 2 at 384 KiB and chunk 8 at 36 units,
// or 4.5 MiB. After that the starts are 1 MiB apart.
std::int64_t FileMac::chunkStart(std::int64_t index) {
    if (index <= 8) return kChunkUnit * index * (index + 1) / 2;
    return kChunkUnit * 36 + (index - 8) * 8 * kChunkUnit;
}

// An offset on a boundary belongs to the chunk that starts there: 131072 gives 1 and 131071 gives
// 0. At 6 MiB, or 48 units, the result is 8 + 12 / 8 = 9.
std::int64_t FileMac::chunkIndex(std::int64_t offset) {
    std::int64_t index = 0;
    while (index < 8 && chunkStart(index + 1) <= offset) ++index;
    if (index < 8) return index;
    return 8 + (offset - chunkStart(8)) / (8 * kChunkUnit);
}

FileMac::FileMac(const QByteArray& fileKey) : state_(std::make_unique<State>()) {
    if (fileKey.size() < 32) throw FormatError("Invalid file key");
    State& s = *state_;
    s.fileKey = fileKey;
    // The 8-byte nonce is written twice to fill the 16-byte IV.
    std::copy_n(bytesOf(fileKey) + 16, 8, s.iv.begin());
    std::copy_n(bytesOf(fileKey) + 16, 8, s.iv.begin() + 8);
    const QByteArray key = unmergeKey(fileKey);
    s.cbc = newContext(EVP_aes_128_cbc(), key, s.iv.data(), true);
    s.ecb = newContext(EVP_aes_128_ecb(), key, nullptr, true);
    s.chunkEnd = chunkStart(1);
}

FileMac::~FileMac() = default;

// Takes the plaintext from the start of the file in order, in pieces of any size. A first call
// with 200 KiB closes chunk 0 after 128 KiB and leaves 72 KiB in chunk 1.
void FileMac::update(const char* plain, std::size_t size) {
    State& s = *state_;
    auto data = reinterpret_cast<const unsigned char*>(plain);
    while (size > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size),
                                                                          s.chunkEnd - s.position));
        s.feed(data, take);
        s.position += static_cast<std::int64_t>(take);
        data += take;
        size -= take;
        // Closing exactly at the boundary leaves fedInChunk at zero, so condensed does not fold in
        // an extra empty chunk.
        if (s.position == s.chunkEnd) s.finishChunk();
    }
}

QByteArray FileMac::condensed() {
    State& s = *state_;
    // Closes a partial last chunk, so no update may follow. Calling condensed again gives the same
    // bytes.
    if (s.fedInChunk > 0) s.finishChunk();
    QByteArray out(8, '\0');
    // Halves the MAC by XORing word 0 with word 1 and word 2 with word 3.
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(s.mac[i] ^ s.mac[i + 4]);
        out[i + 4] = static_cast<char>(s.mac[i + 8] ^ s.mac[i + 12]);
    }
    return out;
}

bool FileMac::matches() {
    const QByteArray expected = state_->fileKey.mid(24, 8);
    return condensed() == expected;
}

// ---- Chunk MACs ------------------------------------------------------------------

ChunkMacs::ChunkMacs(const QByteArray& fileKey, std::int64_t size) {
    if (fileKey.size() < 32) throw FormatError("Invalid file key");
    fileKey_ = fileKey;
    aesKey_ = unmergeKey(fileKey);
    std::copy_n(bytesOf(fileKey) + 16, 8, iv_.begin());
    std::copy_n(bytesOf(fileKey) + 16, 8, iv_.begin() + 8);
    // Counts the chunks from the last byte: 131072 bytes make one chunk, 131073 make two, and an
    // empty file has none.
    chunks_ = size <= 0 ? 0 : FileMac::chunkIndex(size - 1) + 1;
}

// Each call must bring one whole chunk, because the MAC is computed from these bytes alone; a
// repeat at the same offset replaces the earlier result. Only the last chunk of the file may be
// shorter than its nominal size.
void ChunkMacs::add(std::int64_t offset, const char* plain, std::size_t size) {
    const std::int64_t index = FileMac::chunkIndex(offset);
    const std::int64_t end = offset + static_cast<std::int64_t>(size);
    if (offset < 0 || index >= chunks_ || FileMac::chunkStart(index) != offset ||
        end > FileMac::chunkStart(index + 1) || size == 0)
        throw FormatError("The cipher failed.");
    // Every call has its own context, so chunks can be processed in parallel; the lock is taken
    // only to store the result.
    CipherCtx cbc = newContext(EVP_aes_128_cbc(), aesKey_, iv_.data(), true);
    // CBC output only matters for its last block; it goes through a scratch
    // buffer so that the plaintext stays as it is.
    constexpr std::size_t kStep = 64 * 1024;
    std::vector<unsigned char> scratch(kStep + 16);
    std::array<unsigned char, 16> last{};
    auto data = reinterpret_cast<const unsigned char*>(plain);
    const std::size_t whole = size - size % 16;
    for (std::size_t at = 0; at < whole;) {
        const int piece = static_cast<int>(std::min(whole - at, kStep));
        int written = 0;
        if (EVP_EncryptUpdate(cbc.get(), scratch.data(), &written, data + at, piece) != 1)
            throw FormatError("The cipher failed.");
        if (written >= 16) std::copy_n(scratch.data() + written - 16, 16, last.begin());
        at += static_cast<std::size_t>(piece);
    }
    // For 40 bytes the loop handles 32 and the remaining 8 are padded with zeros here. The loop
    // leaves nothing pending, so exactly one block is written to `last`.
    if (const std::size_t tail = size % 16; tail > 0) {
        std::array<unsigned char, 16> padded{};
        std::copy_n(data + whole, tail, padded.begin());
        int written = 0;
        if (EVP_EncryptUpdate(cbc.get(), last.data(), &written, padded.data(), 16) != 1)
            throw FormatError("The cipher failed.");
    }
    const std::lock_guard lock(mutex_);
    macs_[index] = last;
}

bool ChunkMacs::matches() const {
    const std::lock_guard lock(mutex_);
    // Keys are distinct indices below chunks_: all are there when the count is.
    if (static_cast<std::int64_t>(macs_.size()) != chunks_) return false;
    CipherCtx ecb = newContext(EVP_aes_128_ecb(), aesKey_, nullptr, true);
    std::array<unsigned char, 16> mac{};
    // The fold depends on order and has to visit chunks by ascending index to equal FileMac's
    // result.
    for (const auto& [index, chunk] : macs_) {
        std::array<unsigned char, 16> folded{};
        for (int i = 0; i < 16; ++i) folded[i] = mac[i] ^ chunk[i];
        int written = 0;
        if (EVP_EncryptUpdate(ecb.get(), mac.data(), &written, folded.data(), 16) != 1)
            throw FormatError("The cipher failed.");
    }
    // Must stay the same reduction as in FileMac::condensed, since both results are compared with
    // the same key bytes.
    QByteArray condensed(8, '\0');
    for (int i = 0; i < 4; ++i) {
        condensed[i] = static_cast<char>(mac[i] ^ mac[i + 4]);
        condensed[i + 4] = static_cast<char>(mac[i + 8] ^ mac[i + 12]);
    }
    return condensed == fileKey_.mid(24, 8);
}

}  // namespace kavro::mega
