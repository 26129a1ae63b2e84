// The MEGA reader against the stand-in's linked-folder API, with folders
// written by the test's own folder writer.
#include "kavro_media/mega_service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QSize>
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <optional>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image_limits/jpeg_encoder.h"
#include "kavro_common/errors.h"
#include "kavro_media/bounded_image.h"
#include "kavro_media/media_http.h"
#include "kavro_media/mega_crypto.h"
#include "standin/names.h"
#include "standin/tests/mega_folder_writer.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"
#include "testsupport/test_peers.h"
#include "bench/process_usage.h"

namespace kavro {
namespace {

using kavro::test::MegaFileOptions;
using kavro::test::MegaFolderWriter;
using kavro::test::runTask;
using kavro::test::waitUntil;

// Pixel values run from shade to shade + 96 and repeat every 97 bytes. Two pictures of one size
// but different shade therefore encode to different bytes, which the cache tests need to tell an
// old picture from its replacement. With shade 200 the cast wraps: 200 + 56 is stored as 0.
QByteArray jpeg(int w, int h, int shade = 40) {
    Image image;
    image.frames.push_back(Frame::make(w, h, 3));
    for (std::size_t i = 0; i < image.frame().pixels.size(); ++i)
        image.frame().pixels[i] = static_cast<std::uint8_t>(shade + (i % 97));
    const auto bytes = encodeJpeg(image, 80);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// A camera file as far as the reader cares: a TIFF-like header and two
// embedded JPEGs, the larger one the display preview.
QByteArray cameraFile() {
    // The explicit length is needed because the literal holds NUL bytes. Without the 14, the array
    // would end after "II*" and the header would be three bytes long.
    QByteArray raw("II*\0\x10\0\0\0CR\x02\0\0\0", 14);
    // The larger picture sets the sizes expected later. 2000x1500 brought down to a long side of
    // 480 is 480x360, and to a long side of 1600 it is 1600x1200. The fillers hold no 0xFF byte,
    // so they cannot be mistaken for a JPEG marker.
    raw += QByteArray(1000, '\x11') + jpeg(160, 120) + QByteArray(3000, '\x22') + jpeg(2000, 1500, 90);
    return raw + QByteArray(20000, '\x33');
}

// Goes through the bounded decoder, so a size is reported just for bytes that really decode. A
// failed decode gives an invalid QSize of -1x-1, which matches none of the expected sizes.
QSize sizeOf(const QByteArray& bytes) {
    const auto image = decodeBoundedImage(
        {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())});
    return image ? QSize(image->width(), image->height()) : QSize();
}

// The bytes depend on the index alone, so a test can rebuild or compare the whole content. Index 1
// gives 7919 >> 3 = 989, stored as 0xDD. The index is a qsizetype because at 50 MiB the product is
// about 4.15e11, beyond 32 bits.
QByteArray pattern(qsizetype size) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919) >> 3);
    return out;
}

class MegaServiceTest : public ::testing::Test {
protected:
    MegaServiceTest() {
        config = KavroConfig::compiledIn();
        config.standinBuild = true;
        config.standinHttpsPort = standin.httpsPort();
        config.standinCaFile = standin.caFile();
        service = makeService();
    }

    // Takes the config as it is at the time of the call. A test that changes a setting has to call
    // this again, since the service built by the constructor was given the earlier values. Both
    // roots lie under one temporary folder, where a test can look for anything written outside
    // them.
    std::shared_ptr<MegaPublicFolderService> makeService() {
        MegaServiceOptions options;
        options.config = config;
        options.deliveryRoot = roots.path() + QStringLiteral("/delivery");
        options.cacheRoot = roots.path() + QStringLiteral("/cache");
        return MegaPublicFolderService::create(std::make_shared<OwnedMegaHttpClient>(), options);
    }

    // A writer whose folder the stand-in serves once finished.
    MegaFolderWriter writer(const QString& root = QStringLiteral("Shoot")) {
        // The counter is raised here and read again by serve(), which is how the two agree on the
        // directory. The first writer gets /f1.
        return MegaFolderWriter(folders.path() + QStringLiteral("/f") + QString::number(++folderCount), root);
    }
    QString serve(const MegaFolderWriter& w) {
        w.finish();
        const QString dir = folders.path() + QStringLiteral("/f") + QString::number(folderCount);
        return QString::fromStdString(standin.control("mega/folder", {{"dir", dir.toStdString()}})["link"].get<std::string>());
    }

    // Queues a fault for coming requests whose path matches. The tests count on faults being used
    // in the order they were queued, and on one without a count affecting a single request, after
    // which normal answers resume.
    void fault(const Json& f) { standin.control("faults", f); }
    Json requests(const std::string& prefix) { return standin.control(QString::fromStdString("requests?prefix=" + prefix)); }
    // With an empty needle the count covers all requests under the prefix, and the body is not
    // looked at. Otherwise a request counts once if its body contains the needle, however often it
    // occurs there.
    int count(const std::string& prefix, const std::string& needle = {}) {
        int n = 0;
        for (const auto& r : requests(prefix)) n += needle.empty() || r["body"].get<std::string>().find(needle) != std::string::npos;
        return n;
    }

    // Runs the task to its end and turns the exception into its text. Success yields "no failure"
    // instead of an empty string, so a call that wrongly succeeds shows up as a readable mismatch.
    template <typename T>
    std::string failureOf(QCoro::Task<T> task) {
        try {
            runTask(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }

    // Hidden entries are listed too, so a partial file with a leading dot would also be noticed by
    // the tests that expect an empty folder.
    QStringList downloadFolderEntries() const {
        return QDir(service->downloadFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    kavro::test::StandinProcess standin;
    KavroConfig config;
    QTemporaryDir roots;
    QTemporaryDir folders;
    int folderCount = 0;
    std::shared_ptr<MegaPublicFolderService> service;
};

// Keeps the order of the collection, so comparing the result with a list also checks the sorting.
QStringList names(const std::vector<RawPhoto>& photos) {
    QStringList out;
    for (const auto& p : photos) out << p.name;
    return out;
}

// ---- Folders ------------------------------------------------------------------------------

TEST_F(MegaServiceTest, OpensAGeneratedFolderAsACollectionTree) {
    auto w = writer(QStringLiteral("Smith Wedding"));
    const QString day = w.addFolder(w.rootHandle(), QStringLiteral("Day 1"), 1700000000);
    const QString raw = w.addFolder(day, QStringLiteral("RAW"), 1700000000);
    // The photo's date is 10,000 seconds before that of its folders, so the later check can tell
    // whether the reader took the date from the file or from the folder around it.
    w.addFile(raw, QStringLiteral("IMG_0001.CR2"), cameraFile(), MegaFileOptions::dated(1699990000));
    w.addFile(day, QStringLiteral("edit.jpg"), jpeg(64, 48));
    w.addFile(day, QStringLiteral("Clip.MP4"), pattern(5000));
    w.addFile(day, QStringLiteral("contract.pdf"), "%PDF");
    // This file and the PDF above must both be missing from the tree: the PDF for its type, this
    // one because the writer made it broken. Neither may make the whole folder fail to open.
    w.addFile(day, QStringLiteral("secret.jpg"), jpeg(8, 8), MegaFileOptions::broken());
    w.addFile(w.rootHandle(), QStringLiteral("cover.jpeg"), jpeg(32, 32));
    const QString link = serve(w);

    const PhotoCollection tree = runTask(service->openSharedFolder(link));
    EXPECT_EQ(tree.name, "Smith Wedding");
    // The root lists the photos of all levels, sorted without regard to case. A case-sensitive
    // sort would put IMG_0001.CR2 ahead of cover.jpeg.
    EXPECT_EQ(names(tree.photos), (QStringList{"Clip.MP4", "cover.jpeg", "edit.jpg", "IMG_0001.CR2"}));
    ASSERT_EQ(tree.children.size(), 2u);
    EXPECT_EQ(tree.children[0].name, "Day 1");
    EXPECT_EQ(tree.children[0].date, QDateTime::fromSecsSinceEpoch(1700000000));
    EXPECT_EQ(names(tree.children[0].children[0].photos), QStringList{"IMG_0001.CR2"});
    // A file lying directly in the root belongs to no subfolder, so it gets a child collection of
    // its own, whose handle is the root's handle plus "-loose". That is why there are two children
    // although the root holds one folder.
    EXPECT_EQ(tree.children[1].handle, w.rootHandle() + "-loose");
    EXPECT_EQ(names(tree.children[1].photos), QStringList{"cover.jpeg"});
    const RawPhoto cr2 = tree.children[0].children[0].photos[0];
    EXPECT_EQ(cr2.date, QDateTime::fromSecsSinceEpoch(1699990000));
    EXPECT_EQ(cr2.size, cameraFile().size());
    EXPECT_EQ(cr2.key, w.photo(cr2.id).key);

    // One command, its members in the documented order, the folder handle beside a request id.
    const Json sent = requests("/cs");
    // An assertion that stops the test, because the next lines index the first element. It also
    // shows that opening the tree, nested folders included, took a single command.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"].get<std::string>(), R"([{"a":"f","c":1,"ca":1,"r":1}])");
    EXPECT_EQ(sent[0]["headers"]["Content-Type"], "application/json");
}

TEST_F(MegaServiceTest, ApiErrorsAndBadLinks) {
    auto w = writer();
    const QString file = w.addFile(w.rootHandle(), QStringLiteral("a.jpg"), jpeg(8, 8));
    const QString link = serve(w);
    // Each row is a reply and the text the user must see. A negative number is an error code: -9.5
    // is cut to -9, while values too large for an integer, such as -1e30, fall back to the general
    // connection text. 1e400 is not negative, so it is treated like a reply without a file list.
    // In the row with status 500 the status decides, not the body.
    const struct {
        const char* body;
        int status;
        std::string text;
    } cases[] = {
        {"[-9]", 200, "This folder is no longer available."},
        {"[-14]", 200, "The folder key could not decrypt this collection."},
        {"[-17]", 200, "The transfer limit has been reached. Try again later."},
        {"[-24]", 200, "The transfer limit has been reached. Try again later."},
        {"[-18]", 200, "The photo service is temporarily unavailable. Please retry."},
        {"[-3]", 200, "Unable to connect to the photo service."},
        {"[-9.5]", 200, "This folder is no longer available."},
        {"[-1e30]", 200, "Unable to connect to the photo service."},
        {"[-18446744073709551616]", 200, "Unable to connect to the photo service."},
        {"[-1e400]", 200, "Unable to connect to the photo service."},
        {"[1e400]", 200, "This folder is no longer available."},
        {"[]", 200, "The photo service returned an unexpected response."},
        {"{\"f\": []}", 200, "The photo service returned an unexpected response."},
        {"[{\"f\": 3}]", 200, "This folder is no longer available."},
        {"[{}]", 500, "Unable to connect to the photo service."},
        {"not json", 200, "The photo service returned an unexpected response."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Queued again in each round, since the open that follows uses it up. Were one left over,
        // the next row would be answered with the wrong body.
        fault({{"path", "/cs"}, {"status", c.status}, {"body", c.body}});
        EXPECT_EQ(failureOf(service->openSharedFolder(link)), c.text);
    }
    // Replies are read under a nesting limit and a size cap.
    fault({{"path", "/cs"}, {"status", 200}, {"body", std::string(100, '[') + std::string(100, ']')}});
    // A hundred nested arrays are well-formed JSON, so it is the depth alone that makes this reply
    // unexpected.
    EXPECT_EQ(failureOf(service->openSharedFolder(link)), "The photo service returned an unexpected response.");
    // The body is valid JSON of 2,097,152 characters plus four for the brackets and quotes, so
    // just its size can cause the failure. The request is made through downloadFile, which shows
    // the cap on that route as well.
    fault({{"path", "/cs"}, {"status", 200}, {"body", "[\"" + std::string(2 << 20, 'x') + "\"]"}});
    EXPECT_EQ(failureOf(service->downloadFile(w.photo(file), {})), "FormatException: " + std::string(kMediaResponseTooLarge));

    // A refusal such as -3 lasts only as long as the service says so: the next try reads the folder.
    fault({{"path", "/cs"}, {"status", 200}, {"body", "[-3]"}, {"count", 1}});
    EXPECT_EQ(failureOf(service->openSharedFolder(link)), "Unable to connect to the photo service.");
    // The same service object and link are used again, so a remembered refusal would show up here.
    EXPECT_EQ(runTask(service->openSharedFolder(link)).photos.size(), 1u);

    // A link that cannot be used fails before anything is sent.
    const int before = count("/cs");
    // The link names a single file instead of a folder. The count taken before and compared
    // afterwards shows that it was turned down without a request.
    EXPECT_EQ(failureOf(service->openSharedFolder(QStringLiteral("https://mega.nz/file/x#y"))),
              "Please use a public collection link.");
    EXPECT_EQ(count("/cs"), before);
    // A folder the service does not know.
    EXPECT_EQ(failureOf(service->openSharedFolder(QStringLiteral("https://mega.nz/folder/unknown1#") +
                                                  mega::encode64(QByteArray(16, 'k')))),
              "This folder is no longer available.");
}

// ---- Thumbnails and previews --------------------------------------------------------------

TEST_F(MegaServiceTest, ThumbnailsPreferTheStoredOneAndFallBackToTheEmbeddedJpeg) {
    auto w = writer();
    const QByteArray stored = jpeg(40, 30);
    // This camera file holds an embedded JPEG as well as the stored thumbnail, so the test shows
    // which of the two is preferred and not merely which one is available.
    const QString withThumb = w.addFile(w.rootHandle(), QStringLiteral("a.CR2"), cameraFile(), MegaFileOptions::withThumbnail(stored));
    const QString plain = w.addFile(w.rootHandle(), QStringLiteral("b.CR2"), cameraFile());
    serve(w);

    // Asked twice at once: one load, the same bytes for both.
    auto first = service->loadThumbnail(w.photo(withThumb));
    // Started before the first task has been run to its end, so both loads are open together. The
    // second has to join the first; a load of its own would bring the count of "ufa" commands
    // below to 2.
    auto second = service->loadThumbnail(w.photo(withThumb));
    EXPECT_EQ(runTask(std::move(first)), stored);
    EXPECT_EQ(runTask(std::move(second)), stored);
    EXPECT_EQ(count("/cs", "\"ufa\""), 1);
    // The stored thumbnail comes through the attribute command and its reply, so the camera file
    // itself is never transferred.
    EXPECT_EQ(count("/dl/"), 0);
    const Json ufa = requests("/cs")[0];
    // The body is compared as text, so the order of the members counts too. The handle sent is
    // what follows the last '*' in the file's attribute string.
    EXPECT_EQ(ufa["body"].get<std::string>(),
              "[{\"a\":\"ufa\",\"fah\":\"" + w.photo(withThumb).fileAttributes->section('*', -1).toStdString() +
                  "\",\"ssl\":2,\"r\":1,\"v\":3}]");

    // No stored thumbnail: the camera file's own display JPEG, 480 px on its long side.
    const auto embedded = runTask(service->loadThumbnail(w.photo(plain)));
    ASSERT_TRUE(embedded.has_value());
    // The 2000x1500 picture scaled by 0.24 gives 480x360. The stored thumbnail is 40x30, so it
    // cannot be the source of this result.
    EXPECT_EQ(sizeOf(*embedded), QSize(480, 360));
    EXPECT_EQ(count("/dl/"), 1);
    EXPECT_TRUE(QFile::exists(service->cacheFile(w.photo(plain), QStringLiteral("thumbnail"))));

    // Files the reader does not show get nothing, at once.
    RawPhoto pdf = w.photo(plain);
    // Id, key and size still belong to a readable camera file, so the changed name is the one
    // reason for getting nothing.
    pdf.name = QStringLiteral("notes.pdf");
    EXPECT_FALSE(runTask(service->loadThumbnail(pdf)).has_value());
}

// Calls the reply parser directly, without a server. One good reply is built first, and the bad
// ones differ from it in the declared length or are cut short, so each refusal has a single cause.
TEST(MegaAttributeReply, OnlyWholeBlocksOfADeclaredLengthAreUsed) {
    const QByteArray key = mega::fileKeyOf(QByteArray(16, 'a'), QByteArray(8, 'n'), QByteArray(8, 'm'));
    const QByteArray thumb = jpeg(16, 16);
    QByteArray body = thumb;
    // Fills up to a multiple of 16, as CBC needs whole blocks. A size of 1000 leaves a remainder
    // of 8 and gets 8 zeros. The outer % 16 matters when the size already fits: 16 - 0 would
    // otherwise add a full block.
    body.append(QByteArray((16 - body.size() % 16) % 16, '\0'));
    const QByteArray encrypted = mega::aesCbcEncrypt(body, mega::unmergeKey(key));
    // Builds a reply as the parser expects it: 8 bytes of handle, the length in 4 bytes with the
    // lowest first, then the data. A length of 300 is written as 2C 01 00 00.
    auto reply = [&](quint32 length, const QByteArray& data) {
        QByteArray r(8, 'h');
        for (int b = 0; b < 4; ++b) r.append(static_cast<char>((length >> (8 * b)) & 0xFF));
        return r + data;
    };
    const auto length = static_cast<quint32>(encrypted.size());
    // Compared with the JPEG before it was padded, so the parser must also drop any zeros added to
    // fill the last block.
    EXPECT_EQ(thumbnailFromAttributeReply(reply(length, encrypted), key), thumb);
    EXPECT_FALSE(thumbnailFromAttributeReply(reply(20, encrypted), key));        // not whole blocks
    EXPECT_FALSE(thumbnailFromAttributeReply(reply(0, encrypted), key));
    EXPECT_FALSE(thumbnailFromAttributeReply(reply(length + 16, encrypted), key));  // longer than the reply
    // The header takes 8 + 4 = 12 bytes. With 11 the length field is incomplete and must not be
    // read.
    EXPECT_FALSE(thumbnailFromAttributeReply(QByteArray(11, 'h'), key));
}

TEST_F(MegaServiceTest, PreviewsByKindOfFile) {
    auto w = writer();
    const QByteArray original = jpeg(3000, 2000);
    const QByteArray videoThumb = jpeg(64, 36);
    const QString photo = w.addFile(w.rootHandle(), QStringLiteral("photo.JPG"), original);
    const QString raw = w.addFile(w.rootHandle(), QStringLiteral("raw.nef"), cameraFile());
    const QString video = w.addFile(w.rootHandle(), QStringLiteral("v.mov"), pattern(3000), MegaFileOptions::withThumbnail(videoThumb));
    const QString odd = w.addFile(w.rootHandle(), QStringLiteral("odd.jpeg"), jpeg(100, 100));
    // A camera turned a quarter: ifd0 of the file says so, its preview is stored as the sensor reads.
    QByteArray turnedFile = cameraFile();
    // 22 bytes replace 22 bytes, the 14 of the header and 8 of the filler behind it. The embedded
    // JPEGs therefore stay at the same offsets, and the file differs from cameraFile() just in its
    // header.
    turnedFile.replace(0, 22, QByteArray("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0", 22));
    const QString turned = w.addFile(w.rootHandle(), QStringLiteral("turned.dng"), turnedFile);
    serve(w);

    // Equal bytes mean the picture was neither scaled nor encoded again, although its 3000 pixels
    // exceed the 1600 to which camera previews are reduced.
    EXPECT_EQ(runTask(service->loadPreview(w.photo(photo))), original);  // the file itself, full size
    EXPECT_TRUE(QFile::exists(service->cacheFile(w.photo(photo), QStringLiteral("original_jpeg_v2"))));
    const auto rawPreview = runTask(service->loadPreview(w.photo(raw)));
    ASSERT_TRUE(rawPreview.has_value());
    // 2000x1500 scaled by 0.8. The cached thumbnail size of 480 must not turn up here.
    EXPECT_EQ(sizeOf(*rawPreview), QSize(1600, 1200));
    const auto turnedPreview = runTask(service->loadPreview(w.photo(turned)));
    ASSERT_TRUE(turnedPreview.has_value());
    // The same embedded picture as in raw.nef, so the swapped sides can come from nothing but the
    // header that was changed above.
    EXPECT_EQ(sizeOf(*turnedPreview), QSize(1200, 1600));
    // A video has no picture of its own for the reader to use, so the stored thumbnail serves as
    // the preview, unscaled. It is cached under a different kind than a JPEG original, as the next
    // check shows.
    EXPECT_EQ(runTask(service->loadPreview(w.photo(video))), videoThumb);
    EXPECT_TRUE(QFile::exists(service->cacheFile(w.photo(video), QStringLiteral("video_preview_v1"))));

    // A JPEG whose reported size is not what arrives has no preview.
    fault({{"path", "/cs"}, {"kind", "mega-wrong-size"}, {"params", {{"delta", 1}}}});
    // A wrong size gives an empty result and not an exception, unlike downloadFile, which reports
    // its failures by throwing.
    EXPECT_FALSE(runTask(service->loadPreview(w.photo(odd))).has_value());
}

// A write cut short (here by a file-size limit, as a crash or a full disk
// would) leaves nothing under the cache name, never the start of a JPEG.
TEST(MegaImageCache, AnInterruptedWriteLeavesNothingUnderTheCacheName) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/kavro_image_cache/a_thumbnail.jpg");
    const QByteArray bytes = jpeg(300, 300);
    // The file limit set in the child is 4096 bytes. A smaller picture would be written whole and
    // the test would prove nothing.
    ASSERT_GT(bytes.size(), 4096);
    // The limit is set in a child process because it holds for a whole process and lowers the hard
    // limit too. The parent stays unlimited and can do the complete write further down.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past 4096 bytes returns an error instead of killing the
        // process, so writeImageCacheFile gets to handle the failure. The child then leaves by
        // _exit, which skips the destructor of the temporary folder that the parent still has to
        // inspect.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        writeImageCacheFile(path, bytes);
        ::_exit(0);
    }
    int status = 0;
    // Waiting for the child to end comes before the checks, which would otherwise race with its
    // writing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(QFile::exists(path));
    // Not even a temporary file may remain, hidden ones included.
    EXPECT_TRUE(QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // The same call without the limit. It shows that the failed attempt left nothing behind that
    // blocks a later write.
    writeImageCacheFile(path, bytes);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), bytes);
    // The folder holding the cached pictures, not the file, is checked here: neither the group nor
    // others may list it.
    EXPECT_EQ(QFile::permissions(QFileInfo(path).path()) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
}

// Uses 97 photos, one more than the memory cache keeps. No folder is served and the files are put
// straight onto disk, so a load that went to the network could not succeed.
TEST_F(MegaServiceTest, MemoryCacheKeeps96AndTheDiskCacheServesTheRestWithoutTheNetwork) {
    std::vector<RawPhoto> photos;
    for (int i = 0; i < 97; ++i) {
        RawPhoto p;
        p.id = QStringLiteral("h%1").arg(i);
        p.name = QStringLiteral("p%1.jpg").arg(i);
        p.size = 10;
        p.folderHandle = QStringLiteral("F");
        QDir().mkpath(QFileInfo(service->cacheFile(p, QStringLiteral("thumbnail"))).path());
        QFile f(service->cacheFile(p, QStringLiteral("thumbnail")));
        f.open(QIODevice::WriteOnly);
        // The shade differs per photo, and the file is closed when f leaves the scope, so the
        // bytes are on disk before the first load reads them.
        f.write(jpeg(8, 8, i));
        photos.push_back(p);
    }
    const QByteArray firstBytes = *runTask(service->loadThumbnail(photos[0]));
    // Loading photos 1 to 96 fills all 96 places, which pushes photo 0 out of memory.
    for (int i = 1; i < 97; ++i) ASSERT_TRUE(runTask(service->loadThumbnail(photos[i])).has_value());

    // Rewrite two disk files: the evicted first photo reads the new bytes from
    // disk, the most recent one still comes from memory.
    const QByteArray replacement = jpeg(9, 9, 200);
    for (int i : {0, 96}) {
        QFile f(service->cacheFile(photos[i], QStringLiteral("thumbnail")));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(replacement);
    }
    // This load brings photo 0 back into memory and so pushes out another entry. Photo 96 is the
    // latest of those loaded before, so it is still held when the next line asks for it.
    EXPECT_EQ(runTask(service->loadThumbnail(photos[0])), replacement);
    EXPECT_NE(runTask(service->loadThumbnail(photos[96])), replacement);
    EXPECT_NE(firstBytes, replacement);
    EXPECT_EQ(count("/cs"), 0);
    // Loads answered from disk or memory must give back any slot they took.
    EXPECT_EQ(service->imageSlots().held(), 0);
}

TEST_F(MegaServiceTest, ADiskCacheFileThatIsNotAJpegIsReplaced) {
    auto w = writer();
    const QByteArray stored = jpeg(20, 20);
    const QString h = w.addFile(w.rootHandle(), QStringLiteral("x.cr3"), cameraFile(), MegaFileOptions::withThumbnail(stored));
    serve(w);
    const QString path = service->cacheFile(w.photo(h), QStringLiteral("thumbnail"));
    QDir().mkpath(QFileInfo(path).path());
    // The first sample has the wrong signature. The second starts like a JPEG but ends after two
    // bytes, so looking at the start marker alone is not enough to accept a cached file.
    for (const QByteArray& junk : {QByteArray("GIF89a-not-a-jpeg"), QByteArray("\xFF\xD8", 2)}) {
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(junk);
        // Closed by hand because the load below runs in the same scope, and the service must find
        // the junk on disk and not in this object's buffer.
        f.close();
        service->retryInterruptedImageRequests();  // forget the memory copy
        EXPECT_EQ(runTask(service->loadThumbnail(w.photo(h))), stored);
        QFile again(path);
        again.open(QIODevice::ReadOnly);
        // The good bytes have to replace the junk on disk as well. Otherwise the next start would
        // have to fetch the thumbnail again.
        EXPECT_EQ(again.readAll(), stored);
    }
    // Nothing but the cache file itself is left in the cache folder.
    EXPECT_EQ(QDir(service->imageCacheFolder()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    // One fetch for each junk file. Fewer would mean that a bad file or a memory copy had been
    // accepted.
    EXPECT_EQ(count("/cs", "\"ufa\""), 2);
}

TEST_F(MegaServiceTest, AChangeOfUserDisownsRunningLoads) {
    auto w = writer();
    const QString h = w.addFile(w.rootHandle(), QStringLiteral("x.cr2"), cameraFile(), MegaFileOptions::withThumbnail(jpeg(20, 20)));
    serve(w);
    service->setCacheScope(QStringLiteral("alice"));
    const RawPhoto photo = w.photo(h);
    // Taken while alice is the user, because the path depends on the scope. After the switch the
    // same call names bob's file, and both are checked below.
    const QString aliceFile = service->cacheFile(photo, QStringLiteral("thumbnail"));
    const std::size_t sent = requests("/cs").size();
    fault({{"path", "/cs"}, {"hold", "cs"}});
    auto running = service->loadThumbnail(photo);
    ASSERT_TRUE(waitUntil([&] { return requests("/cs").size() > sent; })) << "the load is under way";
    const auto before = service->imageGeneration();
    service->setCacheScope(QStringLiteral("bob"));
    // The generation goes up by one per real change of scope. The load still running belongs to
    // the earlier one.
    EXPECT_EQ(service->imageGeneration(), before + 1);
    standin.control("faults/release", {{"hold", "cs"}});
    // The reply arrives in full after the release, yet the load must end empty, so that bob is not
    // given a result requested for alice. The two checks that follow show that it is not stored
    // for either of them.
    EXPECT_FALSE(runTask(std::move(running)).has_value());
    EXPECT_FALSE(QFile::exists(aliceFile));
    EXPECT_FALSE(QFile::exists(service->cacheFile(photo, QStringLiteral("thumbnail"))));
    EXPECT_EQ(service->imageSlots().held(), 0);
    // The same scope again changes nothing; none means "signed-out".
    service->setCacheScope(QStringLiteral("bob"));
    EXPECT_EQ(service->imageGeneration(), before + 1);
    service->setCacheScope(std::nullopt);
    EXPECT_EQ(service->cacheScope(), "signed-out");
}

TEST_F(MegaServiceTest, ThreeLoadsRunAtOnceAndTheNewestQueuedGoesFirst) {
    auto w = writer();
    std::vector<RawPhoto> photos;
    for (int i = 0; i < 5; ++i)
        photos.push_back(w.photo(w.addFile(w.rootHandle(), QStringLiteral("p%1.cr2").arg(i), cameraFile(),
                                           MegaFileOptions::withThumbnail(jpeg(20, 20, i)))));
    serve(w);
    // The first three commands are held, one of them let go before the
    // others: its slot goes to the newest waiter, whose slot then goes to the
    // remaining one.
    const std::size_t sent = requests("/cs").size();
    fault({{"path", "/cs"}, {"hold", "first"}});
    // Together with the hold above this stops three commands, as many as there are slots. Commands
    // four and five meet no fault and are answered straight away.
    fault({{"path", "/cs"}, {"hold", "others"}, {"count", 2}});
    std::vector<QCoro::Task<std::optional<QByteArray>>> loads;
    // Tasks start when they are created, so photos 0 to 2 take the slots and photos 3 and 4 queue
    // up in that order.
    for (const RawPhoto& p : photos) loads.push_back(service->loadThumbnail(p));
    ASSERT_TRUE(waitUntil([&] { return requests("/cs").size() == sent + 3; }));
    EXPECT_EQ(service->imageSlots().held(), 3);
    EXPECT_EQ(service->imageSlots().waiting(), 2);
    standin.control("faults/release", {{"hold", "first"}});
    // The two loads under "others" keep their slots, so both waiters must pass through the one
    // that was freed: photo 4 first, then photo 3 when it is done.
    ASSERT_TRUE(waitUntil([&] { return requests("/cs").size() == sent + 5; })) << "the two waiters ran in turn";
    standin.control("faults/release", {{"hold", "others"}});
    for (auto& load : loads) EXPECT_TRUE(runTask(std::move(load)).has_value());

    // Rebuilds the order in which photos were asked for by looking for each one's attribute handle
    // in the recorded bodies. Commands without such a handle add nothing.
    std::vector<int> order;
    for (const auto& r : requests("/cs"))
        for (int i = 0; i < 5; ++i)
            if (r["body"].get<std::string>().find(photos[i].fileAttributes->section('*', -1).toStdString()) != std::string::npos)
                order.push_back(i);
    ASSERT_EQ(order.size(), 5u);
    // Positions 0 to 2 are the loads that got a slot at once, and their order is left open.
    // Position 3 must be the newest waiter, photo 4, and position 4 the older one, photo 3.
    EXPECT_EQ(order[3], 4);
    EXPECT_EQ(order[4], 3);
}

// ---- Downloads ----------------------------------------------------------------------------

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

TEST_F(MegaServiceTest, ALargeFileDownloadsDecryptedAndVerified) {
    auto w = writer();
    // The extra 123 bytes keep the size from being a multiple of a megabyte or of a 16-byte block,
    // so the end of the file is decrypted and checked as a partial piece.
    const QByteArray content = pattern(50 * 1024 * 1024 + 123);
    const QString h = w.addFile(w.rootHandle(), QStringLiteral("big.mov"), content);
    serve(w);
    std::vector<double> progress;
    const QString path = runTask(service->downloadFile(w.photo(h), [&progress](double f) { progress.push_back(f); }));
    EXPECT_EQ(QFileInfo(path).path(), service->downloadFolder());
    // Just the start of the name is compared. The service may add to it, and two downloads of one
    // photo have to end up in different files.
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(h + "_big.mov"));
    // Comparing digests keeps a failure readable: it prints 32 bytes for each side instead of 50
    // MiB.
    EXPECT_EQ(QCryptographicHash::hash(fileBytes(path), QCryptographicHash::Sha256),
              QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    ASSERT_FALSE(progress.empty());
    // Progress may repeat a value but never go back, and the last report must be exactly 1.0.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_EQ(service->runningDownloads(), 0);
    const Json g = requests("/cs")[0];
    EXPECT_EQ(g["body"].get<std::string>(), "[{\"a\":\"g\",\"g\":1,\"ssl\":2,\"n\":\"" + h.toStdString() + "\"}]");
    // The part after the last slash is the byte range, with both ends included. For 52,428,923
    // bytes it ends at 52428922.
    EXPECT_EQ(requests("/dl/")[0]["path"].get<std::string>().substr(requests("/dl/")[0]["path"].get<std::string>().rfind('/')),
              "/0-" + std::to_string(content.size() - 1));
    EXPECT_EQ((QFile::permissions(service->downloadFolder()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther)), 0);
}

TEST_F(MegaServiceTest, CorruptOrIncompleteTransfersFailAndLeaveNoFile) {
    auto w = writer();
    const QByteArray content = pattern(3 * 1024 * 1024 + 5);
    const QString h = w.addFile(w.rootHandle(), QStringLiteral("a.arw"), content);
    serve(w);
    const RawPhoto photo = w.photo(h);
    // 3,145,733 * 4 / 10 = 1,258,293 in whole numbers, a point well inside the file, so some data
    // has already arrived when the connection drops.
    const long long fortyPercent = content.size() * 4 / 10;
    // Each row pairs one fault with the text it must lead to. The rows on "/dl/" disturb the
    // transfer itself, while the last two on "/cs" make the step before it fail, so no transfer is
    // started.
    const struct {
        const char* name;
        Json fault;
        std::string text;
    } cases[] = {
        // Chunks are checked apart: a flip in the first, a middle or the last (partial) one.
        {"flipped first byte", {{"path", "/dl/"}, {"kind", "mega-corrupt"}, {"params", {{"at", 0}}}},
         "Downloaded file failed its integrity check. Please retry."},
        {"flipped byte", {{"path", "/dl/"}, {"kind", "mega-corrupt"}, {"params", {{"at", 2000000}}}},
         "Downloaded file failed its integrity check. Please retry."},
        {"flipped last byte", {{"path", "/dl/"}, {"kind", "mega-corrupt"}, {"params", {{"at", content.size() - 1}}}},
         "Downloaded file failed its integrity check. Please retry."},
        {"one byte too many", {{"path", "/dl/"}, {"kind", "mega-extra-byte"}}, "The file exceeded its declared size."},
        {"ends early", {{"path", "/dl/"}, {"kind", "mega-short"}, {"params", {{"send", 1000}}}},
         "The download was interrupted. Please retry."},
        {"dropped at 40 %", {{"path", "/dl/"}, {"kind", "mega-drop"}, {"params", {{"at", fortyPercent}}}},
         "The connection to the storage host failed."},
        {"transfer limit", {{"path", "/dl/"}, {"status", 509}, {"body", "limit"}},
         "The transfer limit has been reached. Try again later."},
        {"other status", {{"path", "/dl/"}, {"status", 403}, {"body", "no"}}, "The media file could not be downloaded."},
        {"no address", {{"path", "/cs"}, {"status", 200}, {"body", "[{\"s\": 3}]"}},
         "The media service could not prepare this file for download."},
        {"folder gone", {{"path", "/cs"}, {"status", 200}, {"body", "[-9]"}}, "This folder is no longer available."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fault(c.fault);
        EXPECT_EQ(failureOf(service->downloadFile(photo, {})), c.text);
        // Checked after every row, so that a file left by one failure is reported under that row's
        // name and not under a later one.
        EXPECT_TRUE(downloadFolderEntries().isEmpty());
        EXPECT_EQ(service->runningDownloads(), 0);
    }
    // Every call starts over: with the faults used up, the file arrives whole.
    EXPECT_EQ(fileBytes(runTask(service->downloadFile(photo, {}))), content);
    RawPhoto pdf = photo;
    // The photo has just been downloaded successfully, so the extension alone leads to the
    // refusal.
    pdf.name = QStringLiteral("a.pdf");
    EXPECT_EQ(failureOf(service->downloadFile(pdf, {})), "This file type is not supported.");
}

// A size in the download reply that fits no integer counts as missing: the
// listing's size is used; a fraction is truncated.
TEST_F(MegaServiceTest, ASizeBeyondAnyIntegerIsTheListingsSize) {
    auto w = writer();
    const QByteArray content = pattern(100000);
    const QString h = w.addFile(w.rootHandle(), QStringLiteral("a.arw"), content);
    serve(w);
    // 9.3e18 lies just above the largest signed 64-bit value, about 9.22e18, and
    // 18446744073709551615 is the largest unsigned one. These and the two 1e30 values give way to
    // the listing's 100000, while 100000.75 is cut to 100000. All rows therefore have to deliver
    // the same content.
    for (const Json& size : {Json(1e30), Json(-1e30), Json(9.3e18), Json::parse("18446744073709551615"),
                             Json(100000.75), Json("100000")}) {
        SCOPED_TRACE(size.dump());
        fault({{"path", "/cs"}, {"kind", "mega-wrong-size"}, {"params", {{"size", size}}}});
        EXPECT_EQ(fileBytes(runTask(service->downloadFile(w.photo(h), {}))), content);
    }
}

// The size comes from the server's reply: whatever it claims, the download
// holds no more than its bytes in flight, and fails when the file ends short.
TEST_F(MegaServiceTest, AHugeClaimedSizeTakesNoMemoryAhead) {
    auto w = writer();
    const QByteArray content = pattern(3 * 1024 * 1024);
    const QString h = w.addFile(w.rootHandle(), QStringLiteral("a.mov"), content);
    serve(w);
    // Claims 100 TB for a file of 3 MiB. Reserving memory by the claimed size would fail or show
    // up at once in the peak measured below.
    fault({{"path", "/cs"}, {"kind", "mega-wrong-size"}, {"params", {{"size", 1e14}}}});
    ::malloc_trim(0);
    // The order matters. Free heap memory goes back to the system first, then the peak is reset,
    // then the current use is read. Otherwise an earlier peak, such as that from building the
    // content, would count as growth of this download.
    bench::resetPeakRss();
    const long before = bench::statusKib("VmRSS");
    EXPECT_EQ(failureOf(service->downloadFile(w.photo(h), {})), "The download was interrupted. Please retry.");
    const long grownKib = bench::statusKib("VmHWM") - before;
    // Both values are in KiB, so the limit is 96 MiB. It leaves room for data in flight but none
    // for anything that grows with the claimed size.
    EXPECT_LT(grownKib, 96 * 1024) << "peak memory grew by " << grownKib / 1024 << " MiB";
    EXPECT_TRUE(downloadFolderEntries().isEmpty());
    // The claimed size does reach the request, as the range ends at 1e14 - 1. The low peak is
    // therefore not the result of the size having been replaced beforehand.
    EXPECT_EQ(requests("/dl/")[0]["path"].get<std::string>().substr(requests("/dl/")[0]["path"].get<std::string>().rfind('/')),
              "/0-99999999999999");
}

TEST_F(MegaServiceTest, CancellingADownloadReportsItAndLeavesNoFile) {
    auto w = writer();
    const QString h = w.addFile(w.rootHandle(), QStringLiteral("clip.mp4"), pattern(16 * 1024 * 1024));
    serve(w);
    // The body pauses half-way: the cancellation comes while the first half
    // is decrypted and written and the reader waits for more.
    fault({{"path", "/dl/"}, {"kind", "mega-stall"}, {"params", {{"at", 8 * 1024 * 1024}, {"ms", 20000}}}});
    auto self = service;
    const QString id = h;
    // -1 stands for not yet cancelled, and doubles as the switch that makes the callback act once.
    double cancelledAt = -1;
    // Cancels from within the progress callback, at the first report above zero. The service must
    // therefore cope with a cancellation that arrives while it is reporting.
    auto progress = [self, id, &cancelledAt](double fraction) {
        if (cancelledAt >= 0 || fraction <= 0) return;
        cancelledAt = fraction;
        self->cancelDownload(id);
    };
    EXPECT_EQ(failureOf(service->downloadFile(w.photo(h), progress)), "Download cancelled.");
    EXPECT_GT(cancelledAt, 0.0);
    // Below 1.0 shows that the cancellation came during the transfer. The end of the file is
    // covered separately further down.
    EXPECT_LT(cancelledAt, 1.0);
    EXPECT_TRUE(downloadFolderEntries().isEmpty());
    EXPECT_EQ(service->runningDownloads(), 0);
    service->cancelDownload(QStringLiteral("not-running"));  // nothing to do

    // Cancelled as the last bytes arrive: still cancelled, still no file.
    bool cancelled = false;
    // The stall was used up by the first download, so this one runs through. It cancels at the
    // report of 1.0, when the data is complete but the call has not returned, and the cancellation
    // must still win over the finished file.
    auto atTheEnd = [self, id, &cancelled](double fraction) {
        if (fraction < 1.0 || cancelled) return;
        cancelled = true;
        self->cancelDownload(id);
    };
    EXPECT_EQ(failureOf(service->downloadFile(w.photo(h), atTheEnd)), "Download cancelled.");
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(downloadFolderEntries().isEmpty());
}

// Lets a download run in the background while the test polls for its outcome, which failureOf
// cannot do as it waits for the end. The optional stays empty while the task runs, holds an empty
// string after success and the message after a failure. It is written through a pointer, so the
// caller must keep it alive until then.
QCoro::Task<void> keepFailure(QCoro::Task<QString> task, std::optional<std::string>* failure) {
    try {
        co_await std::move(task);
        *failure = "";
    } catch (const std::exception& e) {
        *failure = e.what();
    }
}

TEST_F(MegaServiceTest, ACancelEndsTheTransferWhileThisThreadIsBusy) {
    auto w = writer();
    const QString h = w.addFile(w.rootHandle(), QStringLiteral("clip.mp4"), pattern(1 << 20));
    serve(w);
    // The download server is a host of the test's own that sends the head
    // and then waits; the API stays the stand-in's. Both are reached through
    // a proxy, as release routing does.
    std::atomic<bool> asked{false};
    // Both flags are atomic because the server sets them while the test thread is polling them.
    std::atomic<bool> closedByClient{false};
    // Promises 1,048,576 bytes, the file's true size, and sends none. The client is left waiting
    // for data, so the connection can end just by the client closing it, which readUntilClosed
    // then reports.
    kavro::test::HostileServer downloads(
        [&](kavro::test::PeerConnection& c) {
            c.readHead();
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n");
            asked = true;
            closedByClient = c.readUntilClosed();
        },
        {standin::tlsNames()});
    kavro::test::ConnectProxy proxy([&](const std::string& host, std::uint16_t) {
        return host.starts_with("gfs") ? downloads.port() : standin.httpsPort();
    });
    // The TLS defaults and the application proxy hold for the whole process. The old TLS
    // configuration is kept here and put back below, or later tests would run with this one's
    // settings.
    const QSslConfiguration savedTls = QSslConfiguration::defaultConfiguration();
    QSslConfiguration tls = savedTls;
    // Two servers with different CAs are reached, so both certificates are needed for either
    // handshake to succeed.
    tls.setCaCertificates(QSslCertificate::fromPath(standin.caFile()) + QSslCertificate::fromPath(downloads.caFile()));
    QSslConfiguration::setDefaultConfiguration(tls);
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
    // Set before the service is built again, because makeService() hands over a copy of the
    // settings current at that moment. The proxy and the TLS defaults are in place by then as
    // well.
    config.standinBuild = false;
    service = makeService();

    // Declared ahead of the running task, so it is destroyed after it and the pointer given to
    // keepFailure stays valid.
    std::optional<std::string> failure;
    auto running = keepFailure(service->downloadFile(w.photo(h), {}), &failure);
    const bool started = kavro::test::waitUntil([&] { return asked.load(); }, std::chrono::seconds(20));
    // An if and not an assertion: leaving the test here would skip restoring the proxy and the TLS
    // defaults. The assertion follows once that is done.
    if (started) {
        service->cancelDownload(h);
        // No event loop runs from here: only the cancellation itself can end
        // the transfer, not the download's next look at its registration.
        EXPECT_TRUE(kavro::test::waitBlocking([&] { return closedByClient.load(); }, std::chrono::seconds(5)));
        // Now the event loop runs again, which the coroutine needs in order to resume and record
        // its failure.
        EXPECT_TRUE(kavro::test::waitUntil([&] { return failure.has_value(); }, std::chrono::seconds(10)));
        EXPECT_EQ(failure.value_or("(running)"), "Download cancelled.");
    }
    // Restored before the assertion below, which may end the test early.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QSslConfiguration::setDefaultConfiguration(savedTls);
    ASSERT_TRUE(started);
    EXPECT_TRUE(downloadFolderEntries().isEmpty());
}

TEST_F(MegaServiceTest, TwoDownloadsOfOnePhotoKeepTheirOwnFilesAndEntries) {
    auto w = writer();
    const QByteArray content = pattern(4 * 1024 * 1024);
    const QString h = w.addFile(w.rootHandle(), QStringLiteral("same.dng"), content);
    serve(w);
    // The first transfer breaks off half-way while the second completes.
    fault({{"path", "/dl/"}, {"kind", "mega-drop"}, {"params", {{"at", 2 * 1024 * 1024}}}});
    auto one = service->downloadFile(w.photo(h), {});
    auto two = service->downloadFile(w.photo(h), {});
    // Both downloads are registered although they share one photo id, so the second must not
    // replace the entry of the first.
    EXPECT_EQ(service->runningDownloads(), 2);
    QStringList saved;
    int failed = 0;
    // Pointers are used because a task can be moved but not copied. Which of the two meets the
    // dropped connection is left open; the test asks for exactly one failure and one success.
    // Other kinds of exception are not caught and fail the test.
    for (auto* task : {&one, &two}) {
        try {
            saved << runTask(std::move(*task));
        } catch (const MediaNetworkError&) {
            ++failed;
        }
    }
    EXPECT_EQ(failed, 1);
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(fileBytes(saved[0]), content);
    // The failed download must remove its own partial file and leave the finished one alone, so a
    // single name remains.
    EXPECT_EQ(downloadFolderEntries(), QStringList{QFileInfo(saved[0]).fileName()});
}

TEST_F(MegaServiceTest, HostileHandlesAndEmptyFiles) {
    auto w = writer();
    // Both the handle and the name try to climb out of the download folder, as both go into the
    // local file name.
    const QString hostile = w.addFile(w.rootHandle(), QStringLiteral("../../escape.jpg"), jpeg(8, 8),
                                      MegaFileOptions::withHandle(QStringLiteral("../../x")));
    const QString empty = w.addFile(w.rootHandle(), QStringLiteral("empty.mp4"), QByteArray());
    serve(w);

    const QString path = runTask(service->downloadFile(w.photo(hostile), {}));
    EXPECT_EQ(QFileInfo(path).path(), service->downloadFolder());
    // The slashes become underscores: "../../x" turns into ".._.._x", then comes the joining "_",
    // then ".._.._escape.jpg". What is left is one plain file name without any directory part.
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral(".._.._x_.._.._escape.jpg")));
    // The two listings cover the levels above the download folder, where a name that still climbed
    // would have left its file.
    EXPECT_EQ(QDir(roots.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{"delivery"}));
    EXPECT_EQ(QDir(roots.path() + "/delivery").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"raw_delivery"});

    // Counted after the first download, so that a request made for the empty file would show as a
    // difference. An inclusive range for zero bytes would have to run from 0 to -1, so the file is
    // created without a transfer.
    const int gets = count("/dl/");
    const QString emptyPath = runTask(service->downloadFile(w.photo(empty), {}));
    EXPECT_TRUE(QFileInfo::exists(emptyPath));
    EXPECT_EQ(QFileInfo(emptyPath).size(), 0);
    EXPECT_EQ(count("/dl/"), gets);  // no invalid range asked for
}

}  // namespace
}  // namespace kavro

