// Collection and file downloads against the stand-in service: real HTTPS to
// an approved storage host, real ranges, real digests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>
#include <string>

#include "kavro_auth/identity_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_common/errors.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/media_process.h"
#include "kavro_uploader/workspace_models.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"
#include "testsupport/files.h"

using kavro::CreatorBackend;
using kavro::DesktopDownloadFile;
using kavro::Json;
using kavro::test::runTask;
using kavro::test::StandinProcess;
using ::testing::HasSubstr;
using ::testing::Not;

using kavro::test::fileBytes;
using kavro::test::sha256Hex;

namespace {

// Every file below `folder`, relative, hidden ones included.
QStringList filesUnder(const QString& folder) {
    QStringList out;
    // Hidden entries count because the download receipts sit in a folder whose name starts with a
    // dot.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(folder).relativeFilePath(it.next());
    // QDirIterator promises no order, so the list is sorted to let callers compare it with a fixed
    // one.
    out.sort();
    return out;
}

class DownloadBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin = new StandinProcess(); }
    static void TearDownTestSuite() {
        delete standin;
        standin = nullptr;
    }

    void SetUp() override {
        // The process is shared, so a fault that an earlier test left unused could otherwise
        // strike this one.
        standin->control(QStringLiteral("faults/clear"), Json::object());
        config = kavro::KavroConfig::compiledIn();
        config.standinBuild = true;
        // The addresses have to be in `config` before the identity client and the backend are
        // built from it below.
        standin->pointAt(config);
        config.standinHttpsPort = standin->httpsPort();
        config.standinCaFile = standin->caFile();
        kavro::KavroConfig::setCurrent(config);
        identity = std::make_unique<kavro::IdentityClient>(
            kavro::IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
            std::make_shared<kavro::MemoryTokenStore>());
        // The uid is the one that seed() lists as a reader, which gives this sign-in access to the
        // seeded projects.
        const Json token = standin->control(QStringLiteral("identity/custom-token"),
                                            {{"uid", "reader"}, {"claims", {{"desktopUploader", true}}}});
        runTask(identity->signInWithCustomToken(QString::fromStdString(token["customToken"].get<std::string>())));
        backend = CreatorBackend::create(identity.get(), config);
        // Notes the wait asked for and returns a task that is already done, so tests with retries
        // check the delays without sleeping through them. A backend created later in a test does
        // not have this hook.
        backend->retryWait = [this](std::chrono::milliseconds delay) {
            waits.push_back(delay);
            return noWait();
        };
    }

    // Seeds a collection readable by the signed-in user; returns the files' digests.
    Json seed(const std::string& projectId, const Json& files) {
        return standin->control(QStringLiteral("downloads/project"),
                                {{"projectId", projectId}, {"uids", {"reader"}}, {"files", files}});
    }
    // Planted faults wait on the service until matching requests use them up. Without a "count" a
    // fault strikes once, and two faults for the same path strike in the order they were planted.
    void fault(const Json& f) { standin->control(QStringLiteral("faults"), f); }
    Json requests(const QString& prefix) {
        return standin->control(QStringLiteral("requests?prefix=") + prefix);
    }
    // Counts GETs by path prefix with no closing slash, so longer ids that begin with this one are
    // counted too. "p-kill" also takes in "p-kill-plain", which is why the test using both counts
    // before it downloads the second.
    int objectGets(const std::string& projectId) {
        int n = 0;
        for (const Json& r : requests(QStringLiteral("/objects/") + QString::fromStdString(projectId)))
            if (r["method"] == "GET") ++n;
        return n;
    }
    kavro::UploaderProject project(const QString& id, const QString& name) {
        kavro::UploaderProject p;
        p.id = id;
        p.name = name;
        p.sourceType = QStringLiteral("r2");
        return p;
    }
    // Takes the entry from the backend's own listing, so it carries the size and digest a real
    // caller would see. It is returned by value because the list ends with the loop.
    DesktopDownloadFile fileOf(const std::string& projectId, const QString& id) {
        for (const auto& f : runTask(backend->projectFiles(QString::fromStdString(projectId))))
            if (f.id == id) return f;
        throw std::runtime_error("no such file");
    }
    // Turns the outcome into text that can be compared with one EXPECT_EQ. A download that wrongly
    // succeeds yields "(no error)", which then shows up in the mismatch.
    std::string errorOf(QCoro::Task<void> task) {
        try {
            runTask(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }

    static QCoro::Task<void> noWait() { co_return; }

    static StandinProcess* standin;
    std::vector<std::chrono::milliseconds> waits;  // retry waits asked for, in order
    kavro::KavroConfig config;
    // The backend is given a plain pointer to this client. Members are destroyed in reverse order,
    // so declaring `identity` first lets the fixture release the backend before it.
    std::unique_ptr<kavro::IdentityClient> identity;
    std::shared_ptr<CreatorBackend> backend;
    // GoogleTest builds a new fixture for each test, so each one starts with an empty folder.
    QTemporaryDir dir;
};

StandinProcess* DownloadBackendTest::standin = nullptr;

TEST_F(DownloadBackendTest, CollectionLandsInCategoryFoldersAndSecondRunTransfersNothing) {
    // One file for each target folder, plus an empty one and one whose size is left out of the
    // listing. The order matters, because the table below refers to the files by index.
    const Json files = {
        {{"id", "raw"}, {"name", "IMG_1.CR3"}, {"category", "raw_photos"}, {"size", 300000}},
        {{"id", "vid"}, {"name", "clip.mov"}, {"category", "raw_videos"}, {"size", 200001}, {"seed", 3}},
        {{"id", "ig"}, {"name", "ig.jpg"}, {"category", "signature_insta"}, {"text", "instagram"}},
        {{"id", "fb"}, {"name", "fb.jpg"}, {"category", "signature_fb"}, {"text", "facebook"}},
        {{"id", "full"}, {"name", "full.jpg"}, {"category", "signature_full"}, {"text", "full quality"}},
        {{"id", "other"}, {"name", "notes.txt"}, {"category", "preview"}, {"text", "other"}},
        {{"id", "empty"}, {"name", "empty.jpg"}, {"category", "signature_full"}, {"text", ""}},
        {{"id", "nosize"}, {"name", "nosize.jpg"}, {"category", "signature_full"}, {"text", ""}, {"omitSize", true}},
    };
    const Json seeded = seed("p-all", files);
    std::vector<std::pair<QString, double>> reports;
    auto progress = [&reports](const QString& label, double fraction) { reports.emplace_back(label, fraction); };
    runTask(backend->downloadProject(dir.path(), progress, project(QStringLiteral("p-all"), QStringLiteral("Wedding"))));

    const QString root = dir.path() + QStringLiteral("/Wedding/");
    // Each path is paired with the file's index in the seeded list. "Files/notes.txt" is number 5:
    // its category, "preview", has no folder of its own, so it lands under Files.
    const std::pair<const char*, int> expected[] = {
        {"Originals/Photos/IMG_1.CR3", 0}, {"Originals/Videos/clip.mov", 1},
        {"Signature Edits/Instagram/ig.jpg", 2}, {"Signature Edits/Facebook & Status/fb.jpg", 3},
        {"Signature Edits/Full Quality/full.jpg", 4}, {"Files/notes.txt", 5},
        {"Signature Edits/Full Quality/empty.jpg", 6}, {"Signature Edits/Full Quality/nosize.jpg", 7},
    };
    for (const auto& [path, index] : expected) {
        SCOPED_TRACE(path);
        const QByteArray bytes = fileBytes(root + QString::fromUtf8(path));
        EXPECT_EQ(sha256Hex(bytes).toStdString(), seeded["files"][index]["sha256"].get<std::string>());
    }
    // Only the targets and complete receipts remain: no partials, no probes.
    for (const QString& f : filesUnder(root)) {
        if (!f.contains(QStringLiteral(".kavro-downloads/"))) continue;
        EXPECT_TRUE(f.endsWith(QStringLiteral(".json"))) << f.toStdString();
        EXPECT_THAT(fileBytes(root + f).toStdString(), HasSubstr("\"complete\":true"));
    }
    // filesUnder lists files alone, so leftover probe folders are looked for here as well.
    EXPECT_EQ(QDir(root).entryList({QStringLiteral(".kavro-name-check-*")}, QDir::AllEntries | QDir::Hidden),
              QStringList());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(QStringLiteral("Download complete"), 1.0));
    // Progress may stand still but not fall back, even where one file ends and the next begins.
    // Starting at 1 gives each report a predecessor.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].second, reports[i - 1].second);

    // The first run's GETs stay in the log, so the second run is checked against this count and
    // not against zero.
    const int gets = objectGets("p-all");
    runTask(backend->downloadProject(dir.path(), progress, project(QStringLiteral("p-all"), QStringLiteral("Wedding"))));
    EXPECT_EQ(objectGets("p-all"), gets);
}

TEST_F(DownloadBackendTest, PersonalSpaceCollectionUsesOneFolder) {
    seed("p-private", {{{"id", "a"}, {"name", "a.jpg"}, {"category", "raw_photos"}, {"text", "a"}},
                       {{"id", "b"}, {"name", "b.jpg"}, {"category", "signature_full"}, {"text", "b"}}});
    auto p = project(QStringLiteral("p-private"), QStringLiteral("Mine"));
    // The two categories would go to Originals/Photos and Signature Edits/Full Quality in an
    // ordinary collection; this flag puts both files straight into Mine.
    p.privateCollection = true;
    runTask(backend->downloadProject(dir.path(), nullptr, p));
    QStringList visible;
    // Receipts live under a dot folder and are left out. The rest arrives sorted, so it can be
    // compared with a fixed list.
    for (const QString& f : filesUnder(dir.path() + QStringLiteral("/Mine")))
        if (!f.startsWith(QLatin1Char('.'))) visible << f;
    EXPECT_EQ(visible, (QStringList{QStringLiteral("a.jpg"), QStringLiteral("b.jpg")}));
}

TEST_F(DownloadBackendTest, DroppedTransferResumesWithRangeOnAFreshAddress) {
    const std::int64_t size = 1000000;
    const Json seeded = seed("p-drop", {{{"id", "f"}, {"name", "big.jpg"}, {"size", size}}});
    // The first GET breaks off after 400000 of the 1000000 bytes. Those are bytes 0 to 399999, so
    // the retry has to ask for "bytes=400000-" and fetch the other 600000.
    fault({{"method", "GET"}, {"path", "/objects/p-drop/"}, {"kind", "download-drop"}, {"params", {{"at", 400000}}}});
    const QString target = dir.path() + QStringLiteral("/big.jpg");
    std::vector<double> fractions;
    runTask(backend->downloadProjectFile(target, fileOf("p-drop", QStringLiteral("f")),
                                         [&fractions](double f) { fractions.push_back(f); }, false,
                                         QStringLiteral("p-drop")));
    EXPECT_EQ(sha256Hex(fileBytes(target)).toStdString(), seeded["files"][0]["sha256"].get<std::string>());
    EXPECT_EQ(fractions.back(), 1.0);

    Json gets = Json::array();
    for (const Json& r : requests(QStringLiteral("/objects/p-drop/")))
        if (r["method"] == "GET") gets.push_back(r);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_FALSE(gets[0]["headers"].contains("Range"));
    EXPECT_EQ(gets[1]["headers"].value("Range", ""), "bytes=400000-");
    // If-Range makes the server send the tail just when the object is unchanged, and the whole
    // object otherwise. An opening quote marks a strong ETag; a weak one starts with W/ and may
    // not be used here.
    EXPECT_THAT(gets[1]["headers"].value("If-Range", ""), ::testing::StartsWith("\""));  // the object's ETag
    int urlCalls = 0;
    // All these calls share one path, so the project is recognised by its id in the request body.
    for (const Json& r : requests(QStringLiteral("/functions/getR2FileUrl")))
        if (r["body"].get<std::string>().find("p-drop") != std::string::npos) ++urlCalls;
    EXPECT_EQ(urlCalls, 2);  // the retry asked for a fresh address

    // Without the list's digest the resume leans on the ETag alone.
    const Json plain = seed("p-drop-plain", {{{"id", "f"}, {"name", "plain.jpg"}, {"size", size}, {"sha256", nullptr}}});
    fault({{"method", "GET"}, {"path", "/objects/p-drop-plain/"}, {"kind", "download-drop"}, {"params", {{"at", 400000}}}});
    const DesktopDownloadFile plainFile = fileOf("p-drop-plain", QStringLiteral("f"));
    // Makes sure the case is the intended one: with a digest present the resume would not depend
    // on the ETag.
    ASSERT_TRUE(plainFile.sha256.isEmpty());
    const QString plainTarget = dir.path() + QStringLiteral("/plain.jpg");
    runTask(backend->downloadProjectFile(plainTarget, plainFile, nullptr, false, QStringLiteral("p-drop-plain")));
    EXPECT_EQ(sha256Hex(fileBytes(plainTarget)).toStdString(), plain["files"][0]["sha256"].get<std::string>());
    const Json plainGets = requests(QStringLiteral("/objects/p-drop-plain/"));
    ASSERT_EQ(plainGets.size(), 2u);
    EXPECT_EQ(plainGets[1]["headers"].value("Range", ""), "bytes=400000-");
    EXPECT_THAT(plainGets[1]["headers"].value("If-Range", ""), ::testing::StartsWith("\""));
}

// Sign-out (the client closed) in the middle of a transfer: the partial
// keeps exactly the bytes that arrived, and the next run resumes after them.
TEST_F(DownloadBackendTest, ClosingTheClientMidTransferKeepsAPartialTheNextRunResumes) {
    const std::int64_t size = 6 << 20;
    const Json seeded = seed("p-close", {{{"id", "f"}, {"name", "c.mov"}, {"size", size}}});
    // The service stores its objects on this machine and gives the path, so the original bytes can
    // be read directly.
    const QByteArray whole = fileBytes(QString::fromStdString(seeded["files"][0]["path"].get<std::string>()));
    // The service sends 3 MiB of the 6 MiB and then holds the connection open, so the client is
    // closed while the transfer is still under way.
    fault({{"path", "/objects/p-close/"}, {"kind", "download-stall"}, {"params", {{"at", 3 << 20}, {"ms", 20000}}}});
    const QString target = dir.path() + QStringLiteral("/c.mov");
    const DesktopDownloadFile file = fileOf("p-close", QStringLiteral("f"));
    kavro::HttpClient* client = backend->httpClient();
    // Closes the client from inside the progress callback, and just for fractions strictly between
    // 0 and 1, so the transfer has begun and is not complete.
    auto closeOnProgress = [client](double fraction) {
        if (fraction > 0 && fraction < 1) client->close();
    };
    // Closed, nothing is tried again.
    EXPECT_EQ(errorOf(backend->downloadProjectFile(target, file, closeOnProgress, false, QStringLiteral("p-close"))),
              "The download was cancelled.");
    // A closed client must not count as a connection error, which would have asked for a retry
    // wait.
    EXPECT_TRUE(waits.empty());
    EXPECT_FALSE(QFile::exists(target));
    // Built from the same project, file and target as the download, so it gives the same partial
    // path.
    const QString partial = backend->_destinationFor(QStringLiteral("p-close"), file, target, false).partial();
    const QByteArray kept = fileBytes(partial);
    // How much arrives before the close depends on timing, so the size is checked as a range: more
    // than nothing and at most the 3 MiB sent before the stall.
    ASSERT_GT(kept.size(), 0);
    ASSERT_LE(kept.size(), 3 << 20);
    EXPECT_EQ(kept, whole.left(kept.size()));

    // The old backend's client is closed for good, so the next run needs a new backend over the
    // same sign-in. `closeOnProgress` still holds the old client's pointer and must not be used
    // past this point.
    backend = CreatorBackend::create(identity.get(), config);
    runTask(backend->downloadProjectFile(target, file, nullptr, false, QStringLiteral("p-close")));
    EXPECT_EQ(fileBytes(target), whole);
    const Json gets = requests(QStringLiteral("/objects/p-close/"));
    ASSERT_FALSE(gets.empty());
    // The partial holds bytes 0 to size - 1, so its size is also the offset of the first missing
    // byte.
    EXPECT_EQ(gets.back()["headers"].value("Range", ""), "bytes=" + std::to_string(kept.size()) + "-");
}

// A body in chunked transfer coding arrives as whole as one with a length.
TEST_F(DownloadBackendTest, ChunkedBodyDownloadsWhole) {
    const Json seeded = seed("p-chunked", {{{"id", "f"}, {"name", "k.jpg"}, {"size", 3000001}}});
    // Chunked coding sends no Content-Length, so the end of the body is known from the last chunk
    // and not from a header.
    fault({{"path", "/objects/p-chunked/"}, {"kind", "download-chunked"}});
    const QString target = dir.path() + QStringLiteral("/k.jpg");
    runTask(backend->downloadProjectFile(target, fileOf("p-chunked", QStringLiteral("f")), nullptr, false,
                                         QStringLiteral("p-chunked")));
    EXPECT_EQ(sha256Hex(fileBytes(target)).toStdString(), seeded["files"][0]["sha256"].get<std::string>());
    // A single GET shows that the first attempt was accepted and not retried.
    EXPECT_EQ(objectGets("p-chunked"), 1);
}

TEST_F(DownloadBackendTest, PartialLeftByAKilledRunIsResumed) {
    const std::int64_t size = 500000;
    const Json seeded = seed("p-kill", {{{"id", "f"}, {"name", "k.jpg"}, {"size", size}}});
    const QString path = QString::fromStdString(seeded["files"][0]["path"].get<std::string>());
    const QByteArray whole = fileBytes(path);
    const QString target = dir.path() + QStringLiteral("/k.jpg");
    const DesktopDownloadFile file = fileOf("p-kill", QStringLiteral("f"));
    {
        // What a process killed mid-transfer leaves: an unfinished receipt and the bytes so far.
        kavro::DownloadDestination earlier = backend->_destinationFor(QStringLiteral("p-kill"), file, target, false);
        // Runs before the partial is written, so the bytes have the receipt they belong to. It has
        // to answer false, since nothing is finished at this target yet.
        ASSERT_FALSE(runTask(earlier.prepare()));
        // Closed by the end of this block, which also flushes the bytes before the download looks
        // at the partial.
        QFile partial(earlier.partial());
        ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
        partial.write(whole.left(123456));
    }
    runTask(backend->downloadProjectFile(target, file, nullptr, false, QStringLiteral("p-kill")));
    // Comparing the whole file also covers the seam where the new bytes join the 123456 old ones.
    EXPECT_EQ(fileBytes(target), whole);
    Json gets = Json::array();
    for (const Json& r : requests(QStringLiteral("/objects/p-kill/")))
        if (r["method"] == "GET") gets.push_back(r);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]["headers"].value("Range", ""), "bytes=123456-");

    // A partial that was already complete is committed without a transfer.
    const QString second = dir.path() + QStringLiteral("/k2.jpg");
    {
        kavro::DownloadDestination earlier = backend->_destinationFor(QStringLiteral("p-kill"), file, second, false);
        ASSERT_FALSE(runTask(earlier.prepare()));
        QFile partial(earlier.partial());
        ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
        // Writes the full file under an unfinished receipt, as if the run had ended just before
        // the commit.
        partial.write(whole);
    }
    runTask(backend->downloadProjectFile(second, file, nullptr, false, QStringLiteral("p-kill")));
    EXPECT_EQ(fileBytes(second), whole);
    // The count still stands at the one GET for the first target, so the second was committed from
    // its partial.
    EXPECT_EQ(objectGets("p-kill"), 1);

    // Without the list's digest, bytes that an earlier version left (its
    // receipt names no validator) are not continued: the download starts over.
    const Json plain = seed("p-kill-plain", {{{"id", "f"}, {"name", "k.jpg"}, {"size", size}, {"sha256", nullptr}}});
    const DesktopDownloadFile plainFile = fileOf("p-kill-plain", QStringLiteral("f"));
    ASSERT_TRUE(plainFile.sha256.isEmpty());
    const QString third = dir.path() + QStringLiteral("/k3.jpg");
    {
        kavro::DownloadDestination earlier =
            backend->_destinationFor(QStringLiteral("p-kill-plain"), plainFile, third, false);
        ASSERT_FALSE(runTask(earlier.prepare()));
        QFile partial(earlier.partial());
        ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
        // These bytes are wrong on purpose. With no digest to catch them, continuing after them
        // would leave a damaged target, which the comparison below would show.
        partial.write(QByteArray(123456, 'x'));
    }
    runTask(backend->downloadProjectFile(third, plainFile, nullptr, false, QStringLiteral("p-kill-plain")));
    EXPECT_EQ(fileBytes(third), fileBytes(QString::fromStdString(plain["files"][0]["path"].get<std::string>())));
    const Json plainGets = requests(QStringLiteral("/objects/p-kill-plain/"));
    ASSERT_EQ(plainGets.size(), 1u);
    // Asking without a Range is what starting over looks like on the service's side.
    EXPECT_FALSE(plainGets[0]["headers"].contains("Range"));
}

// The driver process is killed mid-transfer; a second run resumes from the
// bytes the first one left.
TEST_F(DownloadBackendTest, KilledDriverProcessResumesOnTheNextRun) {
    const QString driver = QStringLiteral(KAVRO_BUILD_DIR "/tools/kavro_driver");
    if (!QFileInfo(driver).isExecutable()) GTEST_SKIP() << "kavro_driver is not built";
    // 128 MiB keeps the transfer going long enough for the kill to land in the middle of it.
    const std::int64_t size = 128LL << 20;
    const Json seeded = seed("p-killed", {{{"id", "f"}, {"name", "big.mov"}, {"size", size}}});
    // Both runs use the same arguments; the same folder and ids let the second find what the first
    // left.
    const QStringList args{QStringLiteral("--service"), standin->httpBase(), QStringLiteral("download-file"),
                           QStringLiteral("--uid"), QStringLiteral("reader"), QStringLiteral("--https-port"),
                           QString::number(standin->httpsPort()), QStringLiteral("--ca"), standin->caFile(),
                           QStringLiteral("p-killed"), QStringLiteral("f"), dir.path()};
    QProcess first;
    first.start(driver, args);
    ASSERT_TRUE(first.waitForStarted());
    // Killed at the first progress line between 0 % and 100 % (progress comes
    // in steps, so no one percentage is sure to show).
    const QRegularExpression partway(QStringLiteral(" [1-9][0-9]?%"));
    QByteArray seen;
    // Output is collected because a progress line may arrive in pieces. The pattern matches " 7%"
    // or " 42%" but neither " 0%" nor " 100%". The loop also ends if no output comes for 20
    // seconds or the process exits, and the assertion after the kill then shows what was seen.
    while (!QString::fromUtf8(seen).contains(partway) && first.waitForReadyRead(20000))
        seen += first.readAllStandardOutput();
    first.kill();
    // The first process has to be gone before the second opens the same partial and receipt.
    first.waitForFinished();
    ASSERT_TRUE(QString::fromUtf8(seen).contains(partway)) << seen.toStdString();
    EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/big.mov")));

    QProcess second;
    second.start(driver, args);
    ASSERT_TRUE(second.waitForFinished(120000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    Json gets = Json::array();
    for (const Json& r : requests(QStringLiteral("/objects/p-killed/")))
        if (r["method"] == "GET") gets.push_back(r);
    ASSERT_EQ(gets.size(), 2u);
    const std::string range = gets[1]["headers"].value("Range", "");
    // Finding "bytes=" at position 0 means the header starts with it. The number follows those 6
    // characters, and stoll stops at the closing dash: "bytes=4096-" gives 4096. The exact offset
    // depends on when the kill landed, so it just has to be above zero.
    ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
    EXPECT_GT(std::stoll(range.substr(6)), 0);
    // The first run's validator was kept with its bytes.
    EXPECT_THAT(gets[1]["headers"].value("If-Range", ""), ::testing::StartsWith("\""));
    QFile target(dir.path() + QStringLiteral("/big.mov"));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the file through the hash piece by piece, so its 128 MiB need not be held in memory.
    hash.addData(&target);
    EXPECT_EQ(hash.result().toHex().toStdString(), seeded["files"][0]["sha256"].get<std::string>());
}

TEST_F(DownloadBackendTest, FlippedByteFailsThreeTimesAndLeavesTargetsAlone) {
    seed("p-flip", {{{"id", "f"}, {"name", "f.jpg"}, {"size", 70000}}});
    const DesktopDownloadFile file = fileOf("p-flip", QStringLiteral("f"));
    // Six faults cover the two downloads below at three attempts each.
    fault({{"path", "/objects/p-flip/"}, {"kind", "download-flip"}, {"count", 6}, {"params", {{"at", 1234}}}});
    const QString target = dir.path() + QStringLiteral("/f.jpg");
    const std::string integrity =
        "Bad state: Download paused after repeated connection errors. Downloaded file failed its "
        "integrity check. Please retry.";
    EXPECT_EQ(errorOf(backend->downloadProjectFile(target, file, nullptr, false, QStringLiteral("p-flip"))), integrity);
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(objectGets("p-flip"), 3);
    using std::chrono::seconds;
    // Three attempts have two gaps, of 1 and 2 seconds. Nothing is waited for after the last
    // attempt.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{seconds(1), seconds(2)}));

    // This time a file already stands at the target, and the download is called with its fourth
    // argument true. The old content has to survive, so new bytes may not touch the target before
    // they pass the digest check.
    QFile existing(target);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("the user's own file");
    existing.close();
    EXPECT_EQ(errorOf(backend->downloadProjectFile(target, file, nullptr, true, QStringLiteral("p-flip"))), integrity);
    EXPECT_EQ(fileBytes(target), "the user's own file");
}

TEST_F(DownloadBackendTest, ServerRangeFaults) {
    const Json seeded = seed("p-range", {{{"id", "f"}, {"name", "r.jpg"}, {"size", 300000}}});
    const std::string digest = seeded["files"][0]["sha256"].get<std::string>();
    const DesktopDownloadFile file = fileOf("p-range", QStringLiteral("f"));
    const QString target = dir.path() + QStringLiteral("/r.jpg");
    // Removes the whole folder with its hidden receipts and partials, so the next case cannot
    // resume from or reuse the last one's bytes, and then creates it again.
    auto fresh = [&] {
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
    };

    // Ignoring Range: the partial restarts at byte 0 and the download still succeeds.
    fault({{"path", "/objects/p-range/"}, {"kind", "download-drop"}, {"params", {{"at", 100000}}}});
    fault({{"path", "/objects/p-range/"}, {"kind", "download-ignore-range"}});
    runTask(backend->downloadProjectFile(target, file, nullptr, false, QStringLiteral("p-range")));
    EXPECT_EQ(sha256Hex(fileBytes(target)).toStdString(), digest);

    // A shifted Content-Range fails that attempt; the next one succeeds.
    fresh();
    fault({{"path", "/objects/p-range/"}, {"kind", "download-drop"}, {"params", {{"at", 100000}}}});
    fault({{"path", "/objects/p-range/"}, {"kind", "download-wrong-range"}});
    const int before = objectGets("p-range");
    runTask(backend->downloadProjectFile(target, file, nullptr, false, QStringLiteral("p-range")));
    EXPECT_EQ(sha256Hex(fileBytes(target)).toStdString(), digest);
    // One GET that is cut off, one with the wrong range and one that succeeds. The difference is
    // taken because the case above also logged GETs.
    EXPECT_EQ(objectGets("p-range") - before, 3);

    // One byte more than declared fails every attempt.
    fresh();
    // Three faults, one for each attempt, so that no attempt gets a proper body.
    fault({{"path", "/objects/p-range/"}, {"kind", "download-extra-byte"}, {"count", 3}});
    EXPECT_EQ(errorOf(backend->downloadProjectFile(target, file, nullptr, false, QStringLiteral("p-range"))),
              "Bad state: Download paused after repeated connection errors. The download exceeded its "
              "expected size.");
    EXPECT_FALSE(QFile::exists(target));
}

TEST_F(DownloadBackendTest, RefusedAddressesAndStatusesNeverShowTheAddress) {
    seed("p-addr", {{{"id", "f"}, {"name", "a.jpg"}, {"text", "bytes"}}});
    const DesktopDownloadFile file = fileOf("p-addr", QStringLiteral("f"));
    const QString target = dir.path() + QStringLiteral("/a.jpg");
    const std::string refused = "Bad state: Download paused after repeated connection errors. The "
                                "media download address is not an approved secure storage provider.";
    // The approved host on its own; the first two addresses below keep it and change the scheme or
    // the port.
    const std::string store = "kavro-standin.0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com";
    // In turn: no TLS, an unexpected port, a foreign host and a local file. The last two are
    // spelled as std::string because a braced list in a range-for needs one element type.
    for (const std::string& url : {"http://" + store + "/objects/p-addr/f?X-Kavro-Signature=secret",
                                   "https://" + store + ":8443/objects/p-addr/f?X-Kavro-Signature=secret",
                                   std::string("https://evil.example/objects/p-addr/f?X-Kavro-Signature=secret"),
                                   std::string("file:///etc/passwd")}) {
        SCOPED_TRACE(url);
        fault({{"path", "/functions/getR2FileUrl"}, {"kind", "download-url"}, {"count", 3}, {"params", {{"url", url}}}});
        // Comparing the full text also shows that no part of the address gets into the message.
        EXPECT_EQ(errorOf(backend->downloadProjectFile(target, file, nullptr, false, QStringLiteral("p-addr"))), refused);
        EXPECT_FALSE(QFile::exists(target));
    }
    const std::pair<const char*, std::string> statuses[] = {
        {"download-redirect", "Download failed with status 302."},
        {"download-expired", "Download failed with status 403."},
    };
    for (const auto& [kind, text] : statuses) {
        SCOPED_TRACE(kind);
        // The expired case is planted where the address is handed out, and the redirect where the
        // object itself is requested.
        const std::string path = std::string(kind) == "download-expired" ? "/functions/getR2FileUrl" : "/objects/p-addr/";
        fault({{"path", path}, {"kind", kind}, {"count", 3}});
        const std::string error =
            errorOf(backend->downloadProjectFile(target, file, nullptr, false, QStringLiteral("p-addr")));
        EXPECT_EQ(error, "Bad state: Download paused after repeated connection errors. " + text);
        // The signature is part of the address's query, so its absence stands for the address
        // staying out of the error.
        EXPECT_THAT(error, Not(HasSubstr("Signature")));
    }
    // With the faults used up the same download succeeds.
    runTask(backend->downloadProjectFile(target, file, nullptr, false, QStringLiteral("p-addr")));
    // A fault left over from the loops above would show up in this last download.
    EXPECT_EQ(fileBytes(target), "bytes");
}

TEST_F(DownloadBackendTest, HostileNamesAndLinksAreRefusedBeforeAnyTransfer) {
    // Two names that would leave or split the folder, and one that Windows reserves even with an
    // extension.
    const std::pair<const char*, std::string> names[] = {
        {"../x.jpg", "FormatException: Rename this file: filenames cannot contain folder separators"},
        {"a/b.jpg", "FormatException: Rename this file: filenames cannot contain folder separators"},
        {"CON.jpg", "FormatException: Rename this file: this name is reserved by Windows. The existing "
                    "collection/file has not been renamed. Download it individually with a compatible Save As name."},
    };
    for (const auto& [name, text] : names) {
        SCOPED_TRACE(name);
        // The harmless file comes first in the list. If names were checked one file at a time, it
        // would be fetched before the refusal and show up in the GET count below.
        seed("p-hostile", {{{"id", "ok"}, {"name", "fine.jpg"}, {"text", "fine"}},
                           {{"id", "bad"}, {"name", name}, {"text", "evil"}}});
        EXPECT_THAT(errorOf(backend->downloadProject(dir.path(), nullptr,
                                                     project(QStringLiteral("p-hostile"), QStringLiteral("H")))),
                    HasSubstr(text));
    }
    // On a file system that ignores case these two names are one file, and the second would
    // overwrite the first.
    seed("p-case", {{{"id", "a"}, {"name", "P.JPG"}, {"text", "upper"}}, {{"id", "b"}, {"name", "p.jpg"}, {"text", "lower"}}});
    EXPECT_EQ(errorOf(backend->downloadProject(dir.path(), nullptr, project(QStringLiteral("p-case"), QStringLiteral("C")))),
              "Bad state: Two files have equivalent download names. Download them individually using Save As.");
    // The long name belongs to the collection here: 300 letters take 300 bytes. The project still
    // holds the two clashing files, so getting this message shows that the folder name is checked
    // first.
    EXPECT_EQ(errorOf(backend->downloadProject(dir.path(), nullptr,
                                               project(QStringLiteral("p-case"), QString(300, QLatin1Char('n'))))),
              "FormatException: Shorten this filename: its encoded name exceeds the 255-byte limit. The existing "
              "collection/file has not been renamed. Download it individually with a compatible Save As name.");

    // A symbolic link where the collection folder would go.
    QTemporaryDir elsewhere;
    // The collection is named "L" as well, so writing to its folder would go through the link into
    // `elsewhere`.
    ASSERT_TRUE(QFile::link(elsewhere.path(), dir.path() + QStringLiteral("/L")));
    seed("p-link", {{{"id", "a"}, {"name", "a.jpg"}, {"text", "a"}}});
    EXPECT_EQ(errorOf(backend->downloadProject(dir.path(), nullptr, project(QStringLiteral("p-link"), QStringLiteral("L")))),
              "Bad state: Choose a download folder without symbolic links.");
    EXPECT_EQ(filesUnder(elsewhere.path()), QStringList());
    // One total for the three projects: each refusal has to come before the first object is
    // requested.
    EXPECT_EQ(objectGets("p-hostile") + objectGets("p-case") + objectGets("p-link"), 0);
    // Nothing outside the chosen folder.
    EXPECT_FALSE(QFile::exists(QFileInfo(dir.path()).path() + QStringLiteral("/x.jpg")));
}

TEST_F(DownloadBackendTest, ADifferentFileAtAnyTargetStopsTheWholeCollection) {
    seed("p-exists", {{{"id", "a"}, {"name", "a.jpg"}, {"text", "a"}}, {{"id", "b"}, {"name", "b.jpg"}, {"text", "b"}}});
    // The files are seeded without a category and belong in Originals/Photos, so that is where the
    // conflicting file has to be.
    QDir().mkpath(dir.path() + QStringLiteral("/E/Originals/Photos"));
    const QString taken = dir.path() + QStringLiteral("/E/Originals/Photos/b.jpg");
    QFile f(taken);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("mine");
    f.close();
    // The conflict is at the second file. That a.jpg is missing too shows that the targets are
    // checked before the first transfer.
    EXPECT_THAT(errorOf(backend->downloadProject(dir.path(), nullptr, project(QStringLiteral("p-exists"), QStringLiteral("E")))),
                HasSubstr("A different file already exists at " + taken.toStdString()));
    EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/E/Originals/Photos/a.jpg")));
    EXPECT_EQ(objectGets("p-exists"), 0);
}

TEST_F(DownloadBackendTest, ImageAddressesAreApprovedStorageOnly) {
    seed("p-img", {{{"id", "img"}, {"name", "i.jpg"}, {"contentType", "image/jpeg"}, {"text", "jpeg"}},
                   {{"id", "raw"}, {"name", "r.CR3"}, {"contentType", "image/x-canon-cr3"}, {"text", "raw"}}});
    const DesktopDownloadFile image = fileOf("p-img", QStringLiteral("img"));
    const auto url = runTask(backend->projectFileThumbnailUrl(image, QStringLiteral("p-img")));
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host().toStdString(), "kavro-standin.0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com");
    // No image id: none, without asking the backend.
    const int calls = static_cast<int>(requests(QStringLiteral("/functions/getR2FileUrl")).size());
    // The raw file yields no preview address although its content type starts with "image/".
    EXPECT_FALSE(runTask(backend->projectFilePreviewUrl(fileOf("p-img", QStringLiteral("raw")), QStringLiteral("p-img"))));
    EXPECT_EQ(static_cast<int>(requests(QStringLiteral("/functions/getR2FileUrl")).size()), calls);

    // A bad address gives an empty result here and not an exception, unlike in the downloads. One
    // fault per address is enough, as a single request uses it up.
    for (const char* hostile : {"file:///etc/passwd", "http://kavro-standin.0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com/x",
                                "https://evil.example/x.jpg", "", "::not a url::"}) {
        SCOPED_TRACE(hostile);
        fault({{"path", "/functions/getR2FileUrl"}, {"kind", "download-url"}, {"params", {{"url", hostile}}}});
        EXPECT_FALSE(runTask(backend->projectFileThumbnailUrl(image, QStringLiteral("p-img"))).has_value());
    }
}

// The linked-folder reader as the downloads see it, in memory.
class FakeLinkedFiles : public kavro::LinkedFileSource {
public:
    explicit FakeLinkedFiles(QString folder) : folder_(std::move(folder)) {}
    // The bytes name the kind of image and the photo's id, so a test can tell a thumbnail from a
    // preview. The photo is taken by value, which keeps it alive in the coroutine's frame.
    QCoro::Task<std::optional<QByteArray>> loadThumbnail(kavro::RawPhoto photo) override {
        co_return QByteArray("thumb:") + photo.id.toUtf8();
    }
    QCoro::Task<std::optional<QByteArray>> loadPreview(kavro::RawPhoto photo) override {
        co_return QByteArray("preview:") + photo.id.toUtf8();
    }
    QCoro::Task<QString> downloadFile(kavro::RawPhoto photo, std::function<void(double)> progress) override {
        const QString path = folder_ + QStringLiteral("/") + photo.id + QStringLiteral(".dec");
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray("decrypted:") + photo.name.toUtf8());
        // Closed before the path is handed back, so the caller finds the bytes flushed to disk.
        f.close();
        // The callback may be empty, and calling an empty std::function throws.
        if (progress) progress(1.0);
        temporaries << path;
        co_return path;
    }
    // The paths handed out, kept so that a test can check that the backend deleted them.
    QStringList temporaries;

private:
    QString folder_;
};

TEST_F(DownloadBackendTest, LinkedCollectionsListPreviewAndDownloadThroughTheReader) {
    // A folder apart from the download folder, so the reader's temporary files are not mixed with
    // the results.
    QTemporaryDir readerFolder;
    auto fake = std::make_shared<FakeLinkedFiles>(readerFolder.path());
    backend->linkedFiles = fake;
    const QString id = QStringLiteral("linked:abc");
    kavro::LinkedPhotoList photos;
    // Deliberately out of alphabetical order, to show below that the listing keeps the order of
    // insertion.
    for (const char* name : {"b.MOV", "a.jpg"}) {
        kavro::RawPhoto p;
        p.id = QStringLiteral("h-") + QString::fromLatin1(name);
        p.name = QString::fromLatin1(name);
        // Matches what the fake writes: "decrypted:" is 10 characters and each name has 5, which
        // makes 15 bytes.
        p.size = 10 + static_cast<int>(std::strlen(name));
        p.key = QByteArray("key-") + name;
        photos.insert(p);
    }
    backend->linkedPhotos.insert(id, photos);
    // Just a.jpg gets a category. b.MOV falls back to "raw_photos", which is why a video ends up
    // in Originals/Photos below.
    backend->linkedCategories[id].insert(QStringLiteral("h-a.jpg"), QStringLiteral("signature_insta"));

    const auto files = runTask(backend->projectFiles(id));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "b.MOV");  // load order kept
    EXPECT_EQ(files[0].contentType, "video/mp4");
    EXPECT_EQ(files[0].category, "raw_photos");
    EXPECT_EQ(files[1].category, "signature_insta");
    // errorOf takes a task without a result, so this wrapper drops the list. The backend is passed
    // as a parameter and not captured, because parameters are kept in the coroutine's frame while
    // captures end with the lambda.
    EXPECT_EQ(errorOf([](std::shared_ptr<CreatorBackend> b) -> QCoro::Task<void> {
                  co_await b->projectFiles(QStringLiteral("linked:gone"));
              }(backend)),
              "Bad state: This collection is no longer available. Refresh Collections.");

    const auto thumb = runTask(backend->projectFileThumbnailUrl(files[1], id));
    const auto again = runTask(backend->projectFileThumbnailUrl(files[1], id));
    const auto preview = runTask(backend->projectFilePreviewUrl(files[1], id));
    ASSERT_TRUE(thumb && again && preview);
    // Asking twice gives the same local file, while the preview of the same photo gets a file of
    // its own.
    EXPECT_EQ(*thumb, *again);
    EXPECT_NE(*thumb, *preview);
    EXPECT_EQ(fileBytes(thumb->toLocalFile()), "thumb:h-a.jpg");
    EXPECT_EQ(QFileInfo(thumb->toLocalFile()).path(), *backend->previewDirectory);
    EXPECT_TRUE(QFileInfo(*backend->previewDirectory).fileName().startsWith(QStringLiteral("kavro-preview-")));
    EXPECT_EQ(QFileInfo(*backend->previewDirectory).path(), kavro::processTempFolder()) << "gone at quit";

    // Linked by its id alone: a record that says "r2" (as a caller that built
    // it from the id would) still downloads through the reader.
    const kavro::UploaderProject linked = project(id, QStringLiteral("Linked"));
    double last = 0;
    runTask(backend->downloadProject(dir.path(), [&last](const QString&, double f) { last = f; }, linked));
    // `last` is overwritten by each report, so this is the final fraction.
    EXPECT_EQ(last, 1.0);
    EXPECT_EQ(fileBytes(dir.path() + QStringLiteral("/Linked/Originals/Photos/b.MOV")), "decrypted:b.MOV");
    EXPECT_EQ(fileBytes(dir.path() + QStringLiteral("/Linked/Signature Edits/Instagram/a.jpg")), "decrypted:a.jpg");
    // The reader leaves its files behind, so their absence shows that the backend removed them
    // after taking their content.
    for (const QString& t : fake->temporaries) EXPECT_FALSE(QFile::exists(t));
    EXPECT_TRUE(backend->activeLinkedDownloads.isEmpty());
    // The preview folder lies outside the fixture's temporary folder, so the test has to remove it
    // itself.
    QDir(*backend->previewDirectory).removeRecursively();
}

}  // namespace
