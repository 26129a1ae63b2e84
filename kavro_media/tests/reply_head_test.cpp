// The status line and headers of replies read off connections of our own.
#include <gtest/gtest.h>

#include "kavro_media/tls_connection.h"

namespace kavro {
namespace {

TEST(ReplyHead, FinalRepliesAndWhatTheirHeadersSay) {
    ReplyHead head;
    const QByteArray reply = "HTTP/1.1 100 Continue\r\n\r\n"
                             "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  b \r\ncontent-length: 5\r\n"
                             "Connection: Close\r\n\r\nhello";
    // The interim 100 reply is skipped, and the fields describe the 200 reply after it.
    ASSERT_EQ(readReplyHead(reply, 1024, &head), HeadRead::complete);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.http11);
    EXPECT_EQ(head.contentLength, 5);
    EXPECT_TRUE(head.connectionClose);
    EXPECT_FALSE(head.transferCoded);
    // The size counts from the start of the buffer, interim head included, so it is the offset of
    // the first body byte.
    EXPECT_EQ(reply.mid(head.size), "hello");
    // The repeated content-length is kept as an entry of its own. It is accepted because both
    // values are 5; differing values are malformed.
    ASSERT_EQ(head.headers.size(), 4);
    EXPECT_EQ(head.headers[1], (QPair<QByteArray, QByteArray>("X-A", "b")));

    // The same head is passed again, so http11 must go from true back to false and not keep its
    // earlier value.
    ASSERT_EQ(readReplyHead("HTTP/1.0 206 Partial\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 1024, &head),
              HeadRead::complete);
    EXPECT_FALSE(head.http11);
    EXPECT_TRUE(head.transferCoded);
    EXPECT_FALSE(head.codedOtherThanChunked);
    ASSERT_EQ(readReplyHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 1024, &head), HeadRead::complete);
    EXPECT_TRUE(head.codedOtherThanChunked);
}

// Incomplete means that more bytes could still finish the head, malformed that none could. A
// 19-digit length is refused although it would fit in 64 bits.
TEST(ReplyHead, IncompleteAndMalformedHeads) {
    const struct {
        QByteArray bytes;
        HeadRead expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Len", HeadRead::incomplete},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", HeadRead::incomplete},
        {"HTTP/1.1 200 OK\r\nX: " + QByteArray(200, 'x'), HeadRead::malformed},  // past the 100-byte cap
        {"ICY 200 OK\r\n\r\n", HeadRead::malformed},
        {"HTTP/1.1 2x0 OK\r\n\r\n", HeadRead::malformed},
        {"HTTP/1.1 99 Low\r\n\r\n", HeadRead::malformed},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", HeadRead::malformed},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", HeadRead::malformed},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1234567890123456789\r\n\r\n", HeadRead::malformed},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n", HeadRead::malformed},
    };
    for (const auto& c : cases) {
        // A fresh head for each case keeps one parse from influencing the next.
        ReplyHead head;
        EXPECT_EQ(readReplyHead(c.bytes, 100, &head), c.expected) << c.bytes.left(60).toStdString();
    }
}

}  // namespace
}  // namespace kavro
