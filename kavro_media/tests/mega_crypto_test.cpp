#include "kavro_media/mega_crypto.h"

#include <gtest/gtest.h>

#include "kavro_common/errors.h"

namespace kavro::mega {
namespace {

QByteArray pattern(int size, int seed = 7) {
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return out;
}

std::string formatFailure(const std::function<void()>& run) {
    try {
        run();
    } catch (const FormatError& e) {
        return e.message();
    }
    return "no failure";
}

TEST(MegaCrypto, Base64UrlAsTheLinksWriteIt) {
    EXPECT_EQ(decode64(QStringLiteral("_-8")), QByteArray("\xFF\xEF", 2));
    EXPECT_EQ(decode64(QStringLiteral("YWJj")), QByteArray("abc"));
    EXPECT_EQ(decode64(QStringLiteral("YWI")), QByteArray("ab"));  // padding added
    EXPECT_EQ(encode64(QByteArray("\xFF\xEF", 2)), QStringLiteral("_-8"));
    EXPECT_EQ(formatFailure([] { decode64(QStringLiteral("a*b!")); }), "Invalid base64 text");
    // Padding: "=" only as the one or two characters that round the text up
    // to a multiple of four, whether given or added.
    for (const char* padded : {"YQ", "YQ=", "YQ=="}) EXPECT_EQ(decode64(QString::fromLatin1(padded)), QByteArray("a"));
    for (const char* broken : {"Y", "YQ===", "YWJj=", "YW=j", "Y===", "YWJ\xC3\xA9"})
        EXPECT_EQ(formatFailure([broken] { decode64(QString::fromUtf8(broken)); }), "Invalid base64 text") << broken;
}

TEST(MegaCrypto, KeysAndAttributes) {
    const QByteArray k16 = pattern(16);
    const QByteArray k32 = pattern(32, 3);
    EXPECT_EQ(unmergeKey(k16), k16);
    const QByteArray folded = unmergeKey(k32);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(folded[i], static_cast<char>(k32[i] ^ k32[i + 16]));
    EXPECT_EQ(formatFailure([&] { unmergeKey(pattern(20)); }), "Invalid file key");

    const QByteArray wrapped = aesEcbEncrypt(k32, k16);
    EXPECT_EQ(aesEcbDecrypt(wrapped, k16), k32);
    EXPECT_EQ(formatFailure([&] { aesEcbDecrypt(pattern(20), k16); }), "Invalid encrypted key");

    Json attributes;
    attributes["n"] = "Photo \u00e9.CR2";
    const QString text = encryptAttributes(attributes, k32);
    EXPECT_EQ(decryptAttributes(text, k32), attributes);
    EXPECT_EQ(formatFailure([&] { decryptAttributes(text, pattern(32, 9)); }), "Invalid attributes");
    EXPECT_EQ(formatFailure([&] { decryptAttributes(std::nullopt, k32); }), "Missing attributes");
    // "MEGA" followed by something that is not an object.
    const QString notObject = encode64(aesCbcEncrypt(QByteArray("MEGA[1]").leftJustified(16, '\0'), unmergeKey(k32)));
    EXPECT_EQ(formatFailure([&] { decryptAttributes(notObject, k32); }), "Invalid attributes");
}

// Counter mode as the files use it: the counter block is the nonce and a
// big-endian block number; the keystream continues across calls.
TEST(MegaCrypto, FileCipherCountsBlocksBigEndianFromTheNonce) {
    const QByteArray key = fileKeyOf(pattern(16), QByteArray::fromHex("0102030405060708"), QByteArray(8, '\0'));
    const QByteArray plain = pattern(100000);
    FileCipher whole(key);
    const QByteArray once = whole.apply(plain);

    FileCipher pieces(key);
    QByteArray split;
    for (int at = 0; at < plain.size();) {
        const int n = std::min<int>(plain.size() - at, 1 + at % 977);
        split += pieces.apply(plain.mid(at, n));
        at += n;
    }
    EXPECT_EQ(split, once);

    // Block 300 by hand: AES(nonce ‖ 300) XOR plain.
    QByteArray counter = QByteArray::fromHex("0102030405060708") + QByteArray::fromHex("000000000000012C");
    const QByteArray stream = aesEcbEncrypt(counter, unmergeKey(key));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(once[300 * 16 + i], static_cast<char>(plain[300 * 16 + i] ^ stream[i]));
    EXPECT_EQ(formatFailure([] { FileCipher(pattern(16)); }), "Invalid file key");
}

// The reference MAC, one block at a time.
QByteArray referenceMac(const QByteArray& plain, const QByteArray& fileKey) {
    const QByteArray key = unmergeKey(fileKey);
    const QByteArray iv = fileKey.mid(16, 8) + fileKey.mid(16, 8);
    QByteArray mac(16, '\0');
    for (std::int64_t chunk = 0; FileMac::chunkStart(chunk) < plain.size(); ++chunk) {
        const auto start = FileMac::chunkStart(chunk);
        const auto end = std::min<std::int64_t>(FileMac::chunkStart(chunk + 1), plain.size());
        QByteArray block = iv;
        for (auto at = start; at < end; at += 16) {
            QByteArray data = plain.mid(at, std::min<std::int64_t>(16, end - at)).leftJustified(16, '\0');
            for (int i = 0; i < 16; ++i) data[i] = static_cast<char>(data[i] ^ block[i]);
            block = aesEcbEncrypt(data, key);
        }
        for (int i = 0; i < 16; ++i) mac[i] = static_cast<char>(mac[i] ^ block[i]);
        mac = aesEcbEncrypt(mac, key);
    }
    QByteArray out(8, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(mac[i] ^ mac[i + 4]);
        out[i + 4] = static_cast<char>(mac[i + 8] ^ mac[i + 12]);
    }
    return out;
}

TEST(MegaCrypto, FileMacCondensesChunkMacs) {
    EXPECT_EQ(FileMac::chunkStart(0), 0);
    EXPECT_EQ(FileMac::chunkStart(1), 128 * 1024);
    EXPECT_EQ(FileMac::chunkStart(2), 384 * 1024);
    EXPECT_EQ(FileMac::chunkStart(8), 36 * 128 * 1024);
    EXPECT_EQ(FileMac::chunkStart(9), 36 * 128 * 1024 + 1024 * 1024);

    const QByteArray provisional = fileKeyOf(pattern(16, 1), pattern(8, 2), QByteArray(8, '\0'));
    // Past the first 1 MiB chunk, ending inside a block.
    const QByteArray plain = pattern(6 * 1024 * 1024 + 1000);
    FileMac mac(provisional);
    for (int at = 0; at < plain.size();) {
        const int n = std::min<int>(plain.size() - at, 65537);
        mac.update(plain.constData() + at, static_cast<std::size_t>(n));
        at += n;
    }
    const QByteArray condensed = mac.condensed();
    EXPECT_EQ(condensed, referenceMac(plain, provisional));

    const QByteArray key = fileKeyOf(pattern(16, 1), pattern(8, 2), condensed);
    FileMac again(key);
    again.update(plain.constData(), static_cast<std::size_t>(plain.size()));
    EXPECT_TRUE(again.matches());

    QByteArray flipped = plain;
    flipped[5 * 1024 * 1024] = static_cast<char>(flipped[5 * 1024 * 1024] ^ 1);
    FileMac altered(key);
    altered.update(flipped.constData(), static_cast<std::size_t>(flipped.size()));
    EXPECT_FALSE(altered.matches());
}

// Pieces of a file decrypted and MAC'd apart, last chunk first, as the
// download's workers do: the same bytes and the same verdict as one pass.
TEST(MegaCrypto, ChunksApartMatchTheWholeFile) {
    const QByteArray provisional = fileKeyOf(pattern(16, 3), pattern(8, 4), QByteArray(8, '\0'));
    const QByteArray plain = pattern(5 * 1024 * 1024 + 77);
    const QByteArray key = fileKeyOf(pattern(16, 3), pattern(8, 4), referenceMac(plain, provisional));
    const QByteArray encrypted = FileCipher(key).apply(plain);

    // Any offset, also inside a block.
    for (const std::int64_t at : {0LL, 16LL, 1000003LL}) {
        FileCipher cipher(key, at);
        EXPECT_EQ(cipher.apply(encrypted.mid(at, 5000)), plain.mid(at, 5000)) << at;
    }

    std::vector<std::int64_t> starts;
    for (std::int64_t chunk = 0; FileMac::chunkStart(chunk) < plain.size(); ++chunk) {
        EXPECT_EQ(FileMac::chunkIndex(FileMac::chunkStart(chunk)), chunk);
        EXPECT_EQ(FileMac::chunkIndex(FileMac::chunkStart(chunk + 1) - 1), chunk);
        starts.push_back(FileMac::chunkStart(chunk));
    }
    auto chunkEnd = [&](std::int64_t start) {
        return std::min<std::int64_t>(FileMac::chunkStart(FileMac::chunkIndex(start) + 1), plain.size());
    };
    auto macsOf = [&](const QByteArray& bytes, bool skipOne) {
        ChunkMacs macs(key, bytes.size());
        for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
            if (skipOne && it == starts.rbegin() + 2) continue;
            macs.add(*it, bytes.constData() + *it, static_cast<std::size_t>(chunkEnd(*it) - *it));
        }
        return macs.matches();
    };
    for (const std::int64_t start : starts) {
        QByteArray piece = encrypted.mid(start, chunkEnd(start) - start);
        FileCipher(key, start).apply(piece.constData(), piece.data(), static_cast<std::size_t>(piece.size()));
        EXPECT_EQ(piece, plain.mid(start, chunkEnd(start) - start)) << start;
    }
    EXPECT_TRUE(macsOf(plain, false));
    EXPECT_FALSE(macsOf(plain, true));  // a chunk never added
    QByteArray flipped = plain;
    flipped[plain.size() - 1] = static_cast<char>(flipped[plain.size() - 1] ^ 1);  // inside the padded last block
    EXPECT_FALSE(macsOf(flipped, false));
    // A piece that does not start a chunk is refused.
    ChunkMacs macs(key, plain.size());
    EXPECT_EQ(formatFailure([&] { macs.add(16, plain.constData(), 16); }), "The cipher failed.");
}

}  // namespace
}  // namespace kavro::mega
