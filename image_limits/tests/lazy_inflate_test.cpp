/*
 * Exercises the stream that inflates zlib data on demand into a sliding window, and the capped
 * one-shot inflate. Views taken from the root stream share its window and move the root's reading
 * position forward, so the order of reads decides which bytes are still held. Known byte patterns
 * are compressed first, and the tests compare content, window size and behaviour at the end of the
 * data.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "image_limits/lazy_inflate.h"
#include "kavro_common/errors.h"

using namespace kavro;

namespace {
fixtures::ByteVec counting(std::size_t n) {
    fixtures::ByteVec b(n);
    // Each byte depends only on its index, so a shorter pattern is the beginning of a longer one.
    // Index 251 gives 1757 + 1, stored as 222.
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + i / 251);
    return b;
}
}  // namespace

TEST(LazyInflate, ReadsOnDemandAndDropsWhatTheReaderPassed) {
    const auto raw = counting(3'000'000);
    InputDecodeStream root = decodeLazy(fixtures::zlibCompress(raw));
    EXPECT_EQ(root.window().held(), 0u) << "nothing is inflated before a read";

    auto row = root.readView(1000);
    EXPECT_EQ(root.window().held(), 0u) << "a sub-view inflates nothing";
    EXPECT_EQ(row.allBytes(), fixtures::ByteVec(raw.begin(), raw.begin() + 1000));
    EXPECT_GT(root.window().held(), 0u);
    EXPECT_LT(root.window().held(), 1'000'000u) << "only about one piece of output is produced per request";

    // Reading forward through the whole stream keeps the window small.
    std::size_t maxCapacity = 0;
    fixtures::ByteVec buf(4096);
    // Taking the first view moved the root on by 1000 bytes, so the next view starts there.
    std::size_t pos = 1000;
    while (!root.isEOS()) {
        std::size_t got = root.readView(4096).copyTo(buf.data(), buf.size());
        ASSERT_EQ(0, std::memcmp(buf.data(), raw.data() + pos, got));
        pos += got;
        maxCapacity = std::max(maxCapacity, root.window().capacity());
    }
    EXPECT_EQ(pos, raw.size());
    EXPECT_LT(maxCapacity, 2'000'000u);
    root.close();
}

TEST(LazyInflate, AskingForADroppedPositionNamesIt) {
    const auto raw = counting(400'000);
    InputDecodeStream root = decodeLazy(fixtures::zlibCompress(raw));
    DecodeWindow& w = root.window();
    w.read(0, 10);
    w.read(350'000, 10);  // forces the window to drop everything before the mark
    w.read(390'000, 10'000);
    // Makes sure position 10 lies before the window; otherwise the read below would rightly
    // succeed.
    ASSERT_GT(w.base(), 10);
    try {
        w.read(10, 1);
        FAIL() << "no error";
    } catch (const FormatError& e) {
        const std::string text = e.message();
        EXPECT_EQ(text.rfind("Position 10 of the decoded data has already been read past, only the last ", 0), 0u) << text;
        EXPECT_NE(text.find(" bytes from " + std::to_string(w.base()) + " are still held"), std::string::npos) << text;
    }
}

TEST(LazyInflate, EndsAndPastTheEnd) {
    const auto raw = counting(5000);
    InputDecodeStream root = decodeLazy(fixtures::zlibCompress(raw));
    DecodeWindow& w = root.window();
    EXPECT_EQ(w.byteAt(4999), raw[4999]);
    // Past the end a single byte reads as 0 and a range comes back shortened or empty, without an
    // error.
    EXPECT_EQ(w.byteAt(5000), 0);
    EXPECT_TRUE(w.isEnd(5000));
    EXPECT_FALSE(w.isEnd(4999));
    EXPECT_EQ(w.read(4990, 100).size(), 10u);
    EXPECT_TRUE(w.read(6000, 10).empty());
    EXPECT_EQ(w.remainingFrom(4000), 1000);
    // Reads through the window leave the root's own position at 0, so the oversized request yields
    // the whole 5000 bytes.
    EXPECT_EQ(root.readView(1 << 30).allBytes().size(), 5000u);
}

TEST(LazyInflate, ClosingAViewKeepsTheWindowClosingTheRootReleasesIt) {
    const auto raw = counting(100'000);
    InputDecodeStream root = decodeLazy(fixtures::zlibCompress(raw));
    auto view = root.readView(10);
    view.close();
    // The closed view had claimed bytes 0 to 9, although it never read them, so the next view
    // begins at byte 10.
    EXPECT_EQ(root.readView(5).allBytes(), fixtures::ByteVec(raw.begin() + 10, raw.begin() + 15));
    root.close();
    EXPECT_TRUE(root.window().ended());
    EXPECT_TRUE(root.isEOS());
    EXPECT_TRUE(root.readView(10).allBytes().empty());
}

TEST(LazyInflate, InflateIsCappedAt16MiB) {
    // 20 MiB of zeros go in, and the first 16 × 1024 × 1024 = 16777216 bytes come out. Reaching
    // the cap shortens the result and does not throw.
    const auto bomb = fixtures::zlibZeros(20u << 20);
    const auto out = inflateCapped(bomb);
    EXPECT_EQ(out.size(), 16777216u);
    EXPECT_EQ(inflateCapped(fixtures::zlibCompress(counting(1234))).size(), 1234u);
}

TEST(LazyInflate, CorruptAndTruncatedStreams) {
    auto good = fixtures::zlibCompress(counting(200'000));
    auto corrupt = good;
    // The damage starts behind the two-byte zlib header, so it hits the compressed data itself.
    for (std::size_t i = 10; i < 40; ++i) corrupt[i] ^= 0x5A;
    EXPECT_THROW(inflateCapped(corrupt), FormatError);
    auto truncated = fixtures::ByteVec(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
    // Unlike damaged data, a stream cut in half gives what could be inflated so far, which must be
    // a correct beginning of the original.
    auto out = inflateCapped(truncated);
    EXPECT_LT(out.size(), 200'000u);
    EXPECT_EQ(0, std::memcmp(out.data(), counting(out.size()).data(), out.size()));
}
