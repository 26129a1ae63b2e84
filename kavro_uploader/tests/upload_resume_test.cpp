// Resuming across runs: an upload process killed mid-way, an upload the
// backend let expire, and a status call that cannot reach the backend.
#include "kavro_uploader/tests/upload_test_support.h"

#include <QProcess>
#include <QThread>
#include <set>
#include <signal.h>

#include "kavro_auth/http_client.h"

using namespace kavro;
using kavro::test::kMiB;
using kavro::test::runTask;

namespace {


class UploadResumeTest : public kavro::test::UploadFixture {
protected:
    // The base set-up runs first because it brings up the account, backend and project. With 5 MiB
    // parts a 100 MiB file has 20 parts, and a 17 MiB file has four (5 + 5 + 5 + 2).
    void SetUp() override {
        UploadFixture::SetUp();
        standin.control(QStringLiteral("uploads/config"), {{"partSize", 5 * kMiB}});
    }
    // The log holds a request body as a JSON string, so it is parsed a second time to reach
    // "data". The order is that of the log, which lets a caller skip earlier calls by index.
    std::vector<Json> partUrlBodies() {
        std::vector<Json> out;
        for (const Json& r : standin.control(QStringLiteral("requests?prefix=/functions/getR2MultipartUploadPartUrls")))
            out.push_back(Json::parse(r["body"].get<std::string>())["data"]);
        return out;
    }
    // `from` is an index into the PUT log, not a part number. Being a set, the result hides a part
    // that was stored twice.
    std::set<int> storedParts(size_t from = 0) {
        std::set<int> out;
        const Json log = puts();
        for (size_t i = from; i < log.size(); ++i)
            if (log[i]["stored"] == true) out.insert(log[i]["partNumber"].get<int>());
        return out;
    }
    // Every PUT the store received has ended, stored or not.
    bool putsSettled() {
        // Compares two logs: requests that arrived under /objects/ and PUTs the store has finished
        // with. While a PUT is still in flight the first count is ahead.
        std::size_t received = 0;
        for (const Json& r : standin.control(QStringLiteral("requests?prefix=/objects/"))) received += r["method"] == "PUT";
        return puts().size() == received;
    }
    // Leaves a multipart checkpoint behind: part 2 keeps failing.
    QString interruptedUpload(const QString& path) {
        // Part 2 gets status 500 three times, which is enough to pause the upload. The fault must
        // be used up by then, or it would also hit the PUTs of a later run in the same test.
        fault({{"method", "PUT"}, {"path", "/objects/"}, {"kind", "part:2"}, {"status", 500}, {"count", 3}});
        EXPECT_NE(failureOf(path).find("Upload paused"), std::string::npos);
        const OrderedJson map = checkpoints();
        EXPECT_EQ(map.size(), 1u);
        return QString::fromStdString(map.begin().value()["fileId"].get<std::string>());
    }
};

TEST_F(UploadResumeTest, KilledUploadResumesWithOnlyTheMissingParts) {
    const QString path = makeFile(QStringLiteral("ceremony.mp4"), 100 * kMiB);  // 20 parts
    // Slow each PUT a little so that the kill lands mid-way.
    fault({{"method", "PUT"}, {"path", "/objects/"}, {"delayMs", 40}, {"count", -1}});
    QProcess driver;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child process must write its checkpoint into the folder that checkpoints() reads, since
    // the resumed run starts from that file.
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome.path());
    driver.setProcessEnvironment(env);
    // User, project, category and path are the same as in the later upload() call, so that both
    // runs arrive at the same checkpoint entry.
    driver.start(QStringLiteral(KAVRO_BUILD_DIR "/tools/kavro_driver"),
                 {QStringLiteral("--service"), standin.httpBase(), QStringLiteral("upload"), QStringLiteral("--uid"),
                  QString::fromStdString(uid), QStringLiteral("--https-port"), QString::number(standin.httpsPort()),
                  QStringLiteral("--ca"), standin.caFile(), project.id, QStringLiteral("rawVideos"), path});
    ASSERT_TRUE(driver.waitForStarted());
    QElapsedTimer clock;
    clock.start();
    while (storedParts().size() < 10 && clock.elapsed() < 60000) QThread::msleep(10);
    // The loop above also ends after 60 seconds, so this tells a slow or failed driver apart from
    // one that got half of the parts through.
    ASSERT_GE(storedParts().size(), 10u);
    ::kill(static_cast<pid_t>(driver.processId()), SIGKILL);
    driver.waitForFinished();
    // The delay was set with count -1 and would otherwise still slow the resumed run.
    standin.control(QStringLiteral("faults/clear"));
    // The store notices the dead connection of the part in flight.
    ASSERT_TRUE(kavro::test::waitUntil([this] { return putsSettled(); }, std::chrono::seconds(30)));

    // Read after the PUTs have settled. A part stored later would be counted as missing here
    // although the store already has it.
    const std::set<int> before = storedParts();
    ASSERT_LT(before.size(), 20u) << "the kill came too late to test anything";
    const OrderedJson map = checkpoints();
    ASSERT_EQ(map.size(), 1u);
    const QString fileId = QString::fromStdString(map.begin().value()["fileId"].get<std::string>());
    // These counts mark where the killed run ends in the logs; the checks below look at what was
    // added after them.
    const size_t statusCalls = calls("getR2MultipartUploadStatus");
    const size_t urlCalls = partUrlBodies().size();
    const size_t putsBefore = puts().size();

    // The category is named because upload() defaults to rawPhotos, while the driver uploaded
    // under rawVideos.
    EXPECT_EQ(upload(path, UploadCategory::rawVideos), fileId);
    EXPECT_EQ(calls("getR2MultipartUploadStatus"), statusCalls + 1);
    std::set<int> missing;
    for (int n = 1; n <= 20; ++n)
        if (!before.count(n)) missing.insert(n);
    std::set<int> asked;
    const auto bodies = partUrlBodies();
    for (size_t i = urlCalls; i < bodies.size(); ++i) {
        const auto numbers = bodies[i]["partNumbers"].get<std::vector<int>>();
        // Part URLs are requested for at most five parts at a time, so seven missing parts need at
        // least two requests.
        EXPECT_LE(numbers.size(), 5u);
        asked.insert(numbers.begin(), numbers.end());
    }
    EXPECT_EQ(asked, missing);
    const Json log = puts();
    // A multiset keeps duplicates: a missing part sent twice would make it differ from `missing`,
    // which a plain set would not show.
    std::multiset<int> sent;
    for (size_t i = putsBefore; i < log.size(); ++i) {
        EXPECT_EQ(log[i]["stored"], true) << log[i].dump();
        sent.insert(log[i]["partNumber"].get<int>());
    }
    EXPECT_EQ(sent, std::multiset<int>(missing.begin(), missing.end()));
    EXPECT_TRUE(checkpoints().empty());
    // The hash covers parts from both processes, so it also proves that they were joined in the
    // right order.
    EXPECT_EQ(object("objects/" + fileId.toStdString())["sha256"], sha256Of(path));
}

TEST_F(UploadResumeTest, ExpiredUploadStartsOverUnderANewFileId) {
    // 17 MiB is above the 16 MiB threshold, so the file goes up in parts.
    const QString path = makeFile(QStringLiteral("expired.mov"), 17 * kMiB);
    const QString old = interruptedUpload(path);
    standin.control(QStringLiteral("uploads/expire"), {{"fileId", old.toStdString()}});
    const QString fresh = upload(path);
    EXPECT_NE(fresh, old);
    // One call comes from the interrupted run and one from the fresh start.
    EXPECT_EQ(calls("createR2MultipartUpload"), 2u);
    EXPECT_TRUE(checkpoints().empty());
    EXPECT_EQ(object("objects/" + fresh.toStdString())["sha256"], sha256Of(path));
}

TEST_F(UploadResumeTest, UnreachableBackendKeepsTheCheckpoint) {
    const QString path = makeFile(QStringLiteral("kept.mov"), 17 * kMiB);
    interruptedUpload(path);
    const OrderedJson kept = checkpoints();
    config.functionsBaseUrl = QStringLiteral("http://127.0.0.1:1/functions");  // refused
    // The changed address takes effect through a newly created backend. The checkpoint file stays
    // in the same data folder.
    backend = makeBackend();
    EXPECT_THROW(upload(path), TransportError);
    // Compares the whole file content, so a changed field would fail the test as well as a removed
    // entry.
    EXPECT_EQ(checkpoints(), kept);
}

TEST_F(UploadResumeTest, SingleUploadWhoseReservationExpiredIsReservedAgain) {
    // 4096 bytes is far below the multipart threshold, so this takes the single-PUT path.
    const QString path = makeFile(QStringLiteral("small.jpg"), 4096);
    fault({{"method", "PUT"}, {"path", "/objects/"}, {"status", 500}});
    EXPECT_NE(failureOf(path).find("status 500"), std::string::npos);
    const QString old = QString::fromStdString(checkpoints().begin().value()["fileId"].get<std::string>());
    standin.control(QStringLiteral("uploads/expire"), {{"fileId", old.toStdString()}});
    const QString fresh = upload(path);
    EXPECT_NE(fresh, old);
    // The second call shows that the expired reservation was replaced and not used again.
    EXPECT_EQ(calls("createR2UploadUrl"), 2u);
    EXPECT_TRUE(checkpoints().empty());
}

}  // namespace
