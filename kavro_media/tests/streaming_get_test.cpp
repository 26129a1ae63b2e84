// Large GETs read by a thread of their own and handed in pieces to sinks
// whose work runs on worker threads, against the stand-in's blob server.
#include "kavro_media/streaming_get.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "kavro_common/errors.h"
#include "kavro_media/media_http.h"
#include "kavro_media/media_route.h"
#include "kavro_media/mega_service.h"
#include "standin/tests/mega_folder_writer.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"
#include "testsupport/test_peers.h"

namespace kavro {
namespace {

using kavro::test::runTask;

QByteArray blobBytes(qsizetype size) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919) >> 5);
    return out;
}

// Keeps what it is given, and where each piece came from.
class RecordingSink : public BodySink {
public:
    RecordingSink(std::int64_t size, int workers, std::int64_t pieceLength)
        : bytes_(size, '\0'), workers_(workers), pieceLength_(pieceLength) {}

    int workers() const override { return workers_; }
    std::int64_t pieceEnd(std::int64_t offset) const override { return offset + pieceLength_; }
    void consume(BodyPiece& piece) override {
        std::lock_guard lock(mutex_);
        if (piece.offset + static_cast<std::int64_t>(piece.size) > bytes_.size()) throw StateError("too long");
        std::copy_n(piece.data, piece.size, bytes_.data() + piece.offset);
        offsets_.push_back(piece.offset);
        sizes_.push_back(piece.size);
        buffers_.insert(piece.data);
        if (failAt_ >= 0 && piece.offset >= failAt_) throw FileSystemError("Could not write the download file", "x");
        if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void finish() override { finished_ = true; }

    QByteArray bytes_;
    std::vector<std::int64_t> offsets_;
    std::vector<std::size_t> sizes_;
    std::set<const char*> buffers_;
    std::int64_t failAt_ = -1;
    bool slow_ = false;
    bool finished_ = false;

private:
    const int workers_;
    const std::int64_t pieceLength_;
    std::mutex mutex_;
};

class StreamingGetTest : public ::testing::Test {
protected:
    StreamingGetTest() {
        config = KavroConfig::compiledIn();
        config.standinBuild = true;
        config.standinHttpsPort = standin.httpsPort();
        config.standinCaFile = standin.caFile();
        MegaServiceOptions options;
        options.config = config;
        options.deliveryRoot = options.cacheRoot = dir.path();
        service = MegaPublicFolderService::create(std::make_shared<OwnedMegaHttpClient>(), options);

        kavro::test::MegaFolderWriter w(dir.path() + QStringLiteral("/folder"), QStringLiteral("Shoot"));
        const QString handle = w.addFile(w.rootHandle(), QStringLiteral("clip.mp4"), blobBytes(9 * 1024 * 1024 + 321));
        w.finish();
        standin.control("mega/folder", {{"dir", (dir.path() + QStringLiteral("/folder")).toStdString()}});
        QFile blob(w.blobPath(handle));
        blob.open(QIODevice::ReadOnly);
        expected = blob.readAll();
        const RawPhoto photo = w.photo(handle);
        const Json g = runTask(service->_apiRequest(mega::downloadCommand(photo.id), photo.folderHandle));
        url = QUrl(QString::fromStdString(g["g"].get<std::string>()) + QStringLiteral("/0-") +
                   QString::number(expected.size() - 1));
    }

    // Runs one GET into `sink`; returns the failure's text, "" on success.
    std::string fetch(const std::shared_ptr<RecordingSink>& sink, std::size_t buffered) {
        try {
            StreamingGet get(routedMediaRequest(url, config), {}, {});
            const ResponseHead head = runTask(get.head());
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(head.header("content-length"), QByteArray::number(expected.size()));
            EXPECT_EQ(runTask(get.body(sink, buffered, {})), expected.size());
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    kavro::test::StandinProcess standin;
    KavroConfig config;
    QTemporaryDir dir;
    std::shared_ptr<MegaPublicFolderService> service;
    QByteArray expected;
    QUrl url;
};

TEST_F(StreamingGetTest, OneWorkerGetsThePiecesInOrderAlongItsOwnBoundaries) {
    auto sink = std::make_shared<RecordingSink>(expected.size(), 1, 300000);
    sink->slow_ = true;  // the reader runs ahead until the buffers are all in use
    EXPECT_EQ(fetch(sink, 3 << 20), "");
    EXPECT_EQ(sink->bytes_, expected);
    EXPECT_TRUE(sink->finished_);
    std::int64_t next = 0;
    for (std::size_t i = 0; i < sink->offsets_.size(); ++i) {
        EXPECT_EQ(sink->offsets_[i], next);
        EXPECT_EQ(sink->sizes_[i], std::min<std::size_t>(300000, expected.size() - next));
        next += static_cast<std::int64_t>(sink->sizes_[i]);
    }
    // Three buffers of 1 MiB between the reader and the worker, reused throughout.
    EXPECT_LE(sink->buffers_.size(), 3u);
}

TEST_F(StreamingGetTest, SeveralWorkersGetEveryPieceOnce) {
    auto sink = std::make_shared<RecordingSink>(expected.size(), 4, 1 << 20);
    EXPECT_EQ(fetch(sink, 16 << 20), "");
    EXPECT_EQ(sink->bytes_, expected);
    std::vector<std::int64_t> offsets = sink->offsets_;
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(std::adjacent_find(offsets.begin(), offsets.end()), offsets.end());
    EXPECT_EQ(offsets.size(), static_cast<std::size_t>((expected.size() + (1 << 20) - 1) >> 20));
}

// A sink's failure on a worker thread passes on as it was thrown, and the
// transfer stops instead of reading the rest.
TEST_F(StreamingGetTest, ASinkFailurePassesOnAndStopsTheTransfer) {
    auto sink = std::make_shared<RecordingSink>(expected.size(), 2, 256 * 1024);
    sink->failAt_ = 512 * 1024;
    sink->slow_ = true;
    EXPECT_EQ(fetch(sink, 2 << 20), "FileSystemException: Could not write the download file, path = 'x'");
    EXPECT_FALSE(sink->finished_);
    EXPECT_LT(sink->offsets_.size(), 12u);  // of 37 pieces
}

// The connection is ours, the verification is Qt's own rule: a certificate
// from a CA the request does not trust, or one that does not carry the
// address's name, ends the transfer before the request goes out.
TEST_F(StreamingGetTest, APeerThatDoesNotVerifyGetsNoRequest) {
    kavro::test::StandinProcess other({}, kavro::test::StandinProcess::Ca::Own);
    KavroConfig otherCa = config;
    otherCa.standinCaFile = other.caFile();
    const QUrl wrongName(QStringLiteral("https://a.b.") + config.mediaDomainPrimary + QStringLiteral("/__media/bytes/5"));
    for (const QNetworkRequest& request : {routedMediaRequest(url, otherCa), routedMediaRequest(wrongName, config)}) {
        SCOPED_TRACE(request.url().toString().toStdString());
        StreamingGet get(request, {}, {});
        try {
            runTask(get.head());
            ADD_FAILURE() << "an unverified peer was accepted";
        } catch (const MediaNetworkError& e) {
            EXPECT_EQ(e.code(), QNetworkReply::SslHandshakeFailedError);
        }
    }
}

// The name the certificate is verified for goes out as the server name; an
// address by number sends none (TLS names hosts, never numbers).
TEST(StreamingGetServerName, TheVerifiedNameIsSentAndANumberIsNot) {
    std::mutex mutex;
    std::vector<std::string> seen;
    kavro::test::HostileServer host(
        [&](kavro::test::PeerConnection& c) {
            {
                std::lock_guard lock(mutex);
                seen.push_back(c.serverName());
            }
            c.readHead();
            c.write("HTTP/1.1 204 No Content\r\n\r\n");
        },
        {{"media.example"}});
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(host.caFile()));
    QNetworkRequest byNumber(QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(host.port())));
    byNumber.setSslConfiguration(tls);
    QNetworkRequest byName = byNumber;
    byName.setPeerVerifyName(QStringLiteral("media.example"));
    for (const QNetworkRequest& request : {byNumber, byName}) {
        StreamingGet get(request, {}, {});
        EXPECT_EQ(runTask(get.head()).status, 204);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"", "media.example"}));
}

}  // namespace
}  // namespace kavro
