// The application image cache against the stand-in's object store: one load
// per address at a time, a byte budget, eviction, and no request or read for
// an address outside the approved hosts or the client's preview folder, and
// no proxy credentials that could not be sent safely; its network thread
// ends while the application object is still whole.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include <cstdlib>
#include <unistd.h>

#include "kavro_common/config.h"
#include "kavro_uploader/ui/images/image_cache.h"
#include "kavro_uploader/ui/tests/test_images.h"
#include "testsupport/exit_check.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"
#include "testsupport/test_peers.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::networkThreads;
using kavro::test::runTask;
using Json = nlohmann::json;

namespace {

class ImageCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standinProcess = new kavro::test::StandinProcess(); }
    static void TearDownTestSuite() {
        delete standinProcess;
        standinProcess = nullptr;
    }
    ImageCacheTest() : standin(*standinProcess) {
        standin.control("faults/clear", Json::object());
        config = KavroConfig::compiledIn();
        config.standinBuild = true;
        standin.pointAt(config);
        config.standinHttpsPort = standin.httpsPort();
        config.standinCaFile = standin.caFile();
        KavroConfig::setCurrent(config);
        standin.control("downloads/project", {{"projectId", "images"}, {"name", "Images"}, {"uids", {"pro-1"}}});
        before = standin.control("requests?prefix=/objects/").size();
    }

    // Stores `bytes` as a file of the collection and returns its signed address.
    QUrl stored(const QByteArray& bytes) {
        const Json reply = standin.control(
            "browser/files", {{"projectId", "images"},
                              {"files", {{{"name", "a.jpg"}, {"base64", bytes.toBase64().toStdString()}}}}});
        return QUrl(QString::fromStdString(reply["files"][0]["url"].get<std::string>()));
    }
    size_t objectRequests() { return standin.control("requests?prefix=/objects/").size() - before; }

    static inline kavro::test::StandinProcess* standinProcess = nullptr;
    kavro::test::StandinProcess& standin;
    KavroConfig config;
    size_t before = 0;
};

// Runs `count` loads of one address at once and returns their results.
QCoro::Task<std::vector<std::optional<QImage>>> loadTogether(ImageCache* cache, QUrl address, int count) {
    std::vector<QCoro::Task<std::optional<QImage>>> loads;
    for (int i = 0; i < count; ++i) loads.push_back(cache->load(address, ImageBox::thumbnail()));
    std::vector<std::optional<QImage>> results;
    for (auto& load : loads) results.push_back(co_await std::move(load));
    co_return results;
}

TEST_F(ImageCacheTest, ConcurrentCallersShareOneLoadAndLaterOnesHitMemory) {
    ImageCache cache;
    const QUrl address = stored(kavro::test::flatJpeg(1000, 500));
    const auto results = runTask(loadTogether(&cache, address, 3));
    for (const auto& image : results) {
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->size(), QSize(420, 210));
    }
    EXPECT_EQ(objectRequests(), 1u);
    EXPECT_EQ(cache.loadsStarted(), 1);
    ASSERT_TRUE(runTask(cache.load(address, ImageBox::thumbnail())).has_value());
    EXPECT_EQ(objectRequests(), 1u);
    // Another box of the same address is another image.
    EXPECT_EQ(runTask(cache.load(address, ImageBox::preview()))->size(), QSize(1000, 500));
    EXPECT_EQ(objectRequests(), 2u);
}

TEST_F(ImageCacheTest, AddressesOutsideTheApprovedHostsOrThePreviewFolderAreNeverRequested) {
    ImageCache cache;
    const QUrl approved = stored(kavro::test::flatJpeg(64, 64));
    // The same object over the stand-in's own address: not an approved host.
    QUrl loopback = approved;
    loopback.setHost(QStringLiteral("127.0.0.1"));
    loopback.setPort(standin.httpsPort());
    QUrl plain = approved;
    plain.setScheme(QStringLiteral("http"));

    QTemporaryDir previews, elsewhere;
    const QByteArray jpeg = kavro::test::flatJpeg(64, 64);
    auto write = [&](const QString& path) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(jpeg);
    };
    const QString inside = previews.filePath(QStringLiteral("in.jpg"));
    const QString outside = elsewhere.filePath(QStringLiteral("out.jpg"));
    write(inside);
    write(outside);
    const QString link = previews.filePath(QStringLiteral("link.jpg"));
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);
    QDir(previews.path()).mkdir(QStringLiteral("sub"));
    write(previews.filePath(QStringLiteral("sub/deeper.jpg")));
    const std::optional<QString> folder = previews.path();

    for (const QUrl& refused :
         {loopback, plain, QUrl(QStringLiteral("ftp://example.com/a.jpg")), QUrl::fromLocalFile(outside),
          QUrl::fromLocalFile(link), QUrl::fromLocalFile(previews.filePath(QStringLiteral("sub/deeper.jpg"))),
          QUrl::fromLocalFile(previews.filePath(QStringLiteral("sub/../../out.jpg")))})
        EXPECT_FALSE(runTask(cache.load(refused, ImageBox::thumbnail(), folder)).has_value()) << refused.toString().toStdString();
    // Without a preview folder no file address is allowed at all.
    EXPECT_FALSE(runTask(cache.load(QUrl::fromLocalFile(inside), ImageBox::thumbnail())).has_value());
    EXPECT_EQ(cache.loadsStarted(), 0);
    EXPECT_EQ(objectRequests(), 0u);

    EXPECT_TRUE(runTask(cache.load(QUrl::fromLocalFile(inside), ImageBox::thumbnail(), folder)).has_value());
    EXPECT_TRUE(runTask(cache.load(approved, ImageBox::thumbnail())).has_value());
}

TEST_F(ImageCacheTest, KeepsUnderItsBudgetDroppingTheLeastRecentlyUsed) {
    // Each 420 × 210 thumbnail takes 352,800 bytes; the budget holds three.
    ImageCache cache(3 * 352800 + 1000);
    std::vector<QUrl> addresses;
    for (int i = 0; i < 5; ++i) addresses.push_back(stored(kavro::test::flatJpeg(840, 420, QColor(40 * i, 0, 0))));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(runTask(cache.load(addresses[i], ImageBox::thumbnail())));
    EXPECT_EQ(cache.imageCount(), 3);
    ASSERT_TRUE(cache.cached(addresses[0], ImageBox::thumbnail()));  // now the most recently used
    ASSERT_TRUE(runTask(cache.load(addresses[3], ImageBox::thumbnail())));
    EXPECT_TRUE(cache.cached(addresses[0], ImageBox::thumbnail()));
    EXPECT_FALSE(cache.cached(addresses[1], ImageBox::thumbnail()));
    ASSERT_TRUE(runTask(cache.load(addresses[4], ImageBox::thumbnail())));
    EXPECT_EQ(cache.imageCount(), 3);
    EXPECT_LE(cache.bytesUsed(), cache.byteBudget());

    // An image larger than the whole budget is handed out but not kept.
    ImageCache tiny(1000);
    EXPECT_TRUE(runTask(tiny.load(addresses[0], ImageBox::thumbnail())).has_value());
    EXPECT_EQ(tiny.imageCount(), 0);
    EXPECT_EQ(tiny.bytesUsed(), 0);
}

TEST_F(ImageCacheTest, EvictAllEmptiesItAndALoadRunningMeanwhileKeepsNothing) {
    ImageCache cache;
    const QUrl first = stored(kavro::test::flatJpeg(64, 64));
    const QUrl second = stored(kavro::test::flatJpeg(64, 64, Qt::yellow));
    ASSERT_TRUE(runTask(cache.load(first, ImageBox::thumbnail())));
    standin.control("faults", {{"path", "/objects/"}, {"delayMs", 300}});
    auto running = cache.load(second, ImageBox::thumbnail());
    cache.evictAll();
    EXPECT_EQ(cache.imageCount(), 0);
    EXPECT_EQ(cache.bytesUsed(), 0);
    EXPECT_TRUE(runTask(std::move(running)).has_value());  // its caller still gets it
    EXPECT_EQ(cache.imageCount(), 0);
    EXPECT_FALSE(cache.cached(second, ImageBox::thumbnail()));
}

TEST_F(ImageCacheTest, FailuresGiveNoneAndAreTriedAgain) {
    ImageCache cache;
    const QUrl address = stored(QByteArray("these bytes are no image"));
    EXPECT_FALSE(runTask(cache.load(address, ImageBox::thumbnail())).has_value());
    const QUrl good = stored(kavro::test::flatJpeg(32, 32));
    standin.control("faults", {{"path", "/objects/"}, {"status", 500}, {"count", 1}});
    EXPECT_FALSE(runTask(cache.load(good, ImageBox::thumbnail())).has_value());
    EXPECT_TRUE(runTask(cache.load(good, ImageBox::thumbnail())).has_value());
    EXPECT_EQ(cache.loadsStarted(), 3);
}

constexpr char kExitingChild[] = "KAVRO_IMAGE_CACHE_EXIT_CHILD";

// The application's cache is the application's child, which the application
// deletes last, after its event dispatcher: a network manager deleted then
// closes its TLS connections into a torn-down application, and the exit
// crashed now and then. Its manager goes before, with the post routines.
TEST_F(ImageCacheTest, TheApplicationsCacheEndsItsNetworkThreadWhileTheApplicationIsWhole) {
    if (qEnvironmentVariableIsSet(kExitingChild)) {
        ASSERT_TRUE(runTask(ImageCache::instance().load(stored(kavro::test::flatJpeg(64, 48)), ImageBox::thumbnail())));
        ASSERT_GT(networkThreads(), 0) << "a connection kept alive for the next load";
        // Emitted before the application's children go. A thread told to end
        // leaves /proc a moment after its last wait returns: a bounded while.
        QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [] {
            if (!kavro::test::waitBlocking([] { return networkThreads() == 0; })) ::_exit(3);
        });
        return;
    }
    const kavro::test::ChildExit child = kavro::test::rerunInChild(kExitingChild);
    EXPECT_TRUE(child.normal);
    EXPECT_EQ(child.code, 0) << child.output;
}

TEST(ImageCacheBehindProxy, NeverOffersCredentialsWithAControlCharacter) {
    // A release build's address on a name only the proxy hears of.
    const KavroConfig saved = KavroConfig::current();
    KavroConfig release = KavroConfig::compiledIn();
    release.standinBuild = false;
    release.mediaDomainPrimary = QStringLiteral("kavro-linked.test");
    KavroConfig::setCurrent(release);
    kavro::test::ConnectProxy proxy([](const std::string&, std::uint16_t) { return std::uint16_t{1}; },
                                    {.credentials = "kavro:s3cret",
                                     .scheme = kavro::test::ConnectProxyOptions::Scheme::digest});
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                                     proxy.port(), QStringLiteral("kavro\r\nX-Injected: 1"),
                                                     QStringLiteral("s3cret")));
    ImageCache cache;
    const auto image = runTask(cache.load(QUrl(QStringLiteral("https://img.kavro-linked.test/a.jpg")),
                                          ImageBox::thumbnail()));
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    KavroConfig::setCurrent(saved);
    EXPECT_FALSE(image.has_value());
    ASSERT_FALSE(proxy.requests().empty());
    for (const std::string& head : proxy.requests()) {
        EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
        EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
    }
}

}  // namespace
