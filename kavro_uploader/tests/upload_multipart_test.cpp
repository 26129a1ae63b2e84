// Multipart uploads against the stand-in: part addresses in groups of five,
// retries of a part, a resumed upload that sends only the missing parts, and
// part layouts that cannot describe the file.
#include "kavro_uploader/tests/upload_test_support.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include "kavro_auth/http_client.h"
#include "kavro_media/media_route.h"
#include "kavro_uploader/streaming_put.h"

using namespace kavro;
using kavro::test::kMiB;
using kavro::test::runTask;
using kavro::test::waitUntil;

namespace {


class UploadMultipartTest : public kavro::test::UploadFixture {
protected:
    void SetUp() override {
        UploadFixture::SetUp();
        standin.control(QStringLiteral("uploads/config"), {{"partSize", 5 * kMiB}});
    }

    // The part numbers of each part-address request, in order.
    std::vector<std::vector<int>> partUrlRequests() {
        std::vector<std::vector<int>> out;
        for (const Json& r : standin.control(QStringLiteral("requests?prefix=/functions/getR2MultipartUploadPartUrls")))
            out.push_back(Json::parse(r["body"].get<std::string>())["data"]["partNumbers"].get<std::vector<int>>());
        return out;
    }
    // Part numbers of the stored PUTs from index `from` of the log on.
    std::vector<int> storedParts(size_t from = 0) {
        std::vector<int> out;
        const Json log = puts();
        for (size_t i = from; i < log.size(); ++i)
            if (log[i]["stored"] == true) out.push_back(log[i]["partNumber"].get<int>());
        return out;
    }
    // PUTs one part straight to the store, as another client would.
    void putPartDirectly(const QString& fileId, int part, const QString& path, qint64 start, qint64 end) {
        const Json reply = runTask(backend->_call(std::string("getR2MultipartUploadPartUrls"),
                                                  Json{{"fileId", fileId.toStdString()}, {"partNumbers", {part}}}));
        const QUrl url(QString::fromStdString(reply["urls"][0]["url"].get<std::string>()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        f.seek(start);
        const QByteArray bytes = f.read(end - start);
        QNetworkAccessManager network;
        QNetworkReply* r = network.put(routedMediaRequest(url, config), bytes);
        QEventLoop loop;
        QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        ASSERT_EQ(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        r->deleteLater();
    }
};

TEST_F(UploadMultipartTest, TwelvePartsAskForAddressesFiveAtATime) {
    const QString path = makeFile(QStringLiteral("wedding.mp4"), 12 * 5 * kMiB);
    std::vector<double> progress;
    const QString fileId = upload(path, UploadCategory::rawVideos, &progress);
    EXPECT_EQ(partUrlRequests(), (std::vector<std::vector<int>>{{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12}}));
    const Json stored = object("objects/" + fileId.toStdString());
    EXPECT_EQ(stored["size"], 12 * 5 * kMiB);
    EXPECT_EQ(stored["sha256"], sha256Of(path));
    EXPECT_TRUE(checkpoints().empty());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(UploadMultipartTest, PartsShareKeptAliveConnections) {
    const QString path = makeFile(QStringLiteral("ceremony.mp4"), 12 * 5 * kMiB);
    const qint64 before = streamingPutConnections.load();
    const QString fileId = upload(path, UploadCategory::rawVideos);
    const qint64 opened = streamingPutConnections.load() - before;
    EXPECT_EQ(object("objects/" + fileId.toStdString())["sha256"], sha256Of(path));
    EXPECT_EQ(storedParts(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(opened, 1) << "twelve parts opened " << opened << " connections";
}

TEST_F(UploadMultipartTest, APartStartedAheadIsSentOnceHoweverLateItsCallerAsks) {
    // A caller slower than the store: part 2, started on its own after part
    // 1, ends and starts part 3 before the caller asks for part 2.
    const QString path = makeFile(QStringLiteral("reception.mp4"), 15 * kMiB);
    const Json created = runTask(backend->_call(
        std::string("createR2MultipartUpload"),
        Json{{"projectId", project.id.toStdString()}, {"fileName", "reception.mp4"}, {"contentType", "video/mp4"},
             {"size", 15 * kMiB}, {"category", "raw_videos"}}));
    const std::string fileId = created["fileId"].get<std::string>();
    const Json urls = runTask(backend->_call(std::string("getR2MultipartUploadPartUrls"),
                                             Json{{"fileId", fileId}, {"partNumbers", {1, 2, 3}}}));
    auto request = [&](int part) {
        QNetworkRequest r = routedMediaRequest(
            QUrl(QString::fromStdString(urls["urls"][part - 1]["url"].get<std::string>())), config);
        r.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("video/mp4"));
        return r;
    };
    fault({{"method", "PUT"}, {"path", "/objects/"}, {"kind", "part:2"}, {"hold", "part-2"}});

    PartSequence parts(backend->httpClient());
    parts.prepareNext(request(2), path, 5 * kMiB, 10 * kMiB);
    EXPECT_EQ(runTask(parts.put(request(1), path, 0, 5 * kMiB, nullptr)), 200);
    // Part 2 is held at the store, so part 3 is ready before part 2 ends:
    // the sender starts a part only after the one it follows, once it was
    // made ready; a part made ready later goes when its caller asks.
    parts.prepareNext(request(3), path, 10 * kMiB, 15 * kMiB);
    ASSERT_TRUE(waitUntil([&] { return standin.control(QStringLiteral("faults/held?hold=part-2"))["held"] == 1; },
                          std::chrono::seconds(20)))
        << "part 2 never reached the store's hold";
    EXPECT_EQ(storedParts(), std::vector<int>{1});
    standin.control(QStringLiteral("faults/release"), {{"hold", "part-2"}});
    ASSERT_TRUE(waitUntil([&] { return storedParts() == std::vector<int>{1, 2, 3}; }, std::chrono::seconds(60)))
        << puts().dump();

    EXPECT_EQ(runTask(parts.put(request(2), path, 5 * kMiB, 10 * kMiB, nullptr)), 200);
    EXPECT_EQ(runTask(parts.put(request(3), path, 10 * kMiB, 15 * kMiB, nullptr)), 200);
    EXPECT_EQ(puts().size(), 3u) << puts().dump();
}

TEST_F(UploadMultipartTest, PartIsRetriedAfterAnErrorStatusAndADroppedConnection) {
    fault({{"method", "PUT"}, {"path", "/objects/"}, {"kind", "part:2"}, {"status", 500}});
    fault({{"method", "PUT"}, {"path", "/objects/"}, {"kind", "part:2"}, {"dropAfter", 100000}});
    const QString path = makeFile(QStringLiteral("session.mov"), 17 * kMiB);
    const QString fileId = upload(path, UploadCategory::rawVideos);
    EXPECT_EQ(object("objects/" + fileId.toStdString())["sha256"], sha256Of(path));
    const Json log = puts();
    int dropped = 0;
    for (const Json& p : log) dropped += p["partNumber"] == 2 && p["stored"] == false;
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(storedParts(), (std::vector<int>{1, 2, 3, 4}));
    using std::chrono::seconds;
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{seconds(1), seconds(2)}));
}

TEST_F(UploadMultipartTest, ThreeFailuresPauseThenOnlyMissingPartsAreSent) {
    // 17 MiB in 5 MiB parts: 5, 5, 5 and 2 MiB.
    const QString path = makeFile(QStringLiteral("raw.cr3"), 17 * kMiB);
    const std::string key = backend->_uploadCheckpointKey(UploadCategory::rawPhotos, path, project.id);
    fault({{"method", "PUT"}, {"path", "/objects/"}, {"kind", "part:2"}, {"status", 500}, {"count", 3}});
    const std::string error = failureOf(path);
    EXPECT_EQ(error,
              "Bad state: Upload paused after repeated connection errors. Upload part failed with status 500.");
    EXPECT_EQ(error.find("X-Kavro-Signature"), std::string::npos);
    using std::chrono::seconds;
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{seconds(1), seconds(2)}));
    // Part 3, made ready to follow part 2, never went: every PUT was of part 1 or 2.
    for (const Json& put : puts()) EXPECT_LE(put["partNumber"].get<int>(), 2) << put.dump();
    const OrderedJson entry = checkpoints()[key];
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["size"], 17 * kMiB);
    EXPECT_EQ((std::vector<std::string>{entry.items().begin().key()}), std::vector<std::string>{"fileId"});
    const QString fileId = QString::fromStdString(entry["fileId"].get<std::string>());

    // Another client stores part 3; the status now lists parts 1 and 3 of 4.
    putPartDirectly(fileId, 3, path, 10 * kMiB, 15 * kMiB);
    const size_t before = puts().size();
    const size_t urlCallsBefore = partUrlRequests().size();
    std::vector<double> progress;
    EXPECT_EQ(upload(path, UploadCategory::rawPhotos, &progress), fileId);
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.front(), 10.0 / 17.0);
    EXPECT_EQ(storedParts(before), (std::vector<int>{2, 4}));
    const auto urlCalls = partUrlRequests();
    ASSERT_EQ(urlCalls.size(), urlCallsBefore + 1);
    EXPECT_EQ(urlCalls.back(), (std::vector<int>{2, 4}));
    EXPECT_EQ(object("objects/" + fileId.toStdString())["sha256"], sha256Of(path));
    EXPECT_FALSE(checkpoints().contains(key));
}

TEST_F(UploadMultipartTest, PartLayoutThatDoesNotFitTheFileFailsTheUpload) {
    const QString path = makeFile(QStringLiteral("odd.mp4"), 17 * kMiB);
    const Json overrides[] = {
        {{"partSize", nullptr}}, {{"partSize", 0}}, {{"partCount", nullptr}},
        {{"partCount", 0}},      {{"partCount", 3}}, {{"partCount", 5}},
        {{"partSize", 1 * kMiB}},
    };
    for (const Json& params : overrides) {
        standin.control(QStringLiteral("faults/clear"));
        fault({{"path", "/functions/createR2MultipartUpload"}, {"kind", "reply"}, {"params", params}});
        EXPECT_EQ(failureOf(path), "Bad state: The upload service returned an invalid part layout for this file.")
            << params.dump();
        std::filesystem::remove(checkpointFile().path().toStdString());
    }
    EXPECT_EQ(calls("completeR2MultipartUpload"), 0u);
    EXPECT_TRUE(puts().empty());
}

TEST_F(UploadMultipartTest, ClosingTheClientStopsAPartInFlight) {
    // The store stalls before reading part 2, so the part is still being
    // sent when the client closes (as signing out does). The close follows
    // the store's receipt of part 2's request: how much of the body the
    // socket buffers take before the stall (and so the progress shown)
    // depends on the machine.
    fault({{"method", "PUT"}, {"path", "/objects/"}, {"kind", "part:2"}, {"delayMs", 20000}});
    const QString path = makeFile(QStringLiteral("stalled.mp4"), 17 * kMiB);
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (standin.control(QStringLiteral("requests?prefix=/objects/")).size() < 2) return;
        closer.stop();
        backend->httpClient()->close();
    });
    closer.start(10);
    try {
        upload(path, UploadCategory::rawVideos);
        ADD_FAILURE() << "the upload finished";
    } catch (const TransportError& e) {
        EXPECT_STREQ(e.what(), "The upload was cancelled.");
    }
    EXPECT_TRUE(waits.empty()) << "a cancelled part is not retried";
    EXPECT_EQ(storedParts(), (std::vector<int>{1}));
    EXPECT_EQ(checkpoints().size(), 1u);
}

TEST_F(UploadMultipartTest, AStoreWhoseCertificateDoesNotVerifyGetsNoBytes) {
    // Trust another stand-in's CA only: this store's certificate no longer verifies.
    kavro::test::StandinProcess other({}, kavro::test::StandinProcess::Ca::Own);
    config.standinCaFile = other.caFile();
    backend = makeBackend();
    const QString path = makeFile(QStringLiteral("secret.mp4"), 17 * kMiB);
    const std::string error = failureOf(path);
    EXPECT_EQ(error, "Bad state: Upload paused after repeated connection errors. " +
                         transportErrorMessage(QNetworkReply::SslHandshakeFailedError));
    EXPECT_TRUE(puts().empty());
}

}  // namespace
