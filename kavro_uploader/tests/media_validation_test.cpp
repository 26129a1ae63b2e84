/*
 * Checks how a media file is admitted or refused by its name, extension, size and first bytes. One
 * group of tests writes bytes into a temporary folder and runs validateMediaHeader on the path;
 * the others hand byte arrays or path strings straight to detectMediaHeader, looksDangerous and
 * the category lookups. The small helpers ahead of the tests build sample headers and expected
 * results, with the user's messages spelled out in full, so a reworded message fails here. A
 * refused file comes back as a result with a message, while one that cannot be read as a regular
 * file raises FileSystemError.
 */
#include "kavro_uploader/media_validation.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kavro_common/errors.h"
#include "testsupport/run_task.h"

namespace kavro {
namespace {

using Cat = UploadCategory;

const MediaValidationResult kReady = MediaValidationResult::ready();
const QString kDangerous = QString::fromUtf8("Blocked: this is a program, script, document, or archive\u2014not media.");
const QString kTooSmall = QStringLiteral("Blocked: the file is empty or too small to be valid media.");
const QString kTooLarge = QStringLiteral("Maximum 1,900 MiB per file (about 2 GB).");

// The last field is false here and true in the two rows that ask the user to rename the file, so
// those rows spell out their result instead of using this helper.
MediaValidationResult rejected(const QString& message) { return {false, message, false}; }
// `ext` goes into the message as given, so callers pass it in capitals: mismatch("MOV") expects
// "...do not match the MOV extension." even though the file is named p.mov.
MediaValidationResult mismatch(const char* ext) {
    return rejected(QStringLiteral("Blocked: the file contents do not match the %1 extension.").arg(QLatin1String(ext)));
}
// `what` is a whole phrase, not an extension, because a file without one needs its own wording:
// "GIF files" or "Files without an extension". `label` is the category's name as the user reads
// it.
MediaValidationResult notSupported(const char* what, const char* label) {
    return rejected(QStringLiteral("%1 are not supported in %2.").arg(QLatin1String(what), QLatin1String(label)));
}

QByteArray fixture(const char* name) {
    QFile f(QStringLiteral(KAVRO_TESTDATA_DIR "/admission/") + QLatin1String(name));
    // ASSERT_TRUE cannot be used in a function that returns a value. A missing fixture is reported
    // here and the empty bytes then go on into the table.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return f.readAll();
}

// `head` padded with zero bytes to at least 64 bytes, like a real header.
QByteArray made(QByteArray head, qsizetype size = 64) {
    // The padding keeps short signatures clear of the 12-byte minimum: "MZ\x90" alone is 3 bytes
    // and would be refused for its size before its content counted. A head longer than `size` is
    // left whole.
    if (head.size() < size) head.append(QByteArray(size - head.size(), '\0'));
    return head;
}
// Takes the length explicitly because these signatures contain zero bytes, at which a plain
// conversion from a C string would stop. Count the bytes again when changing a literal.
QByteArray raw(const char* bytes, qsizetype n) { return made(QByteArray(bytes, n)); }
// Builds a box size of 24, the type "ftyp" and the brand, 12 bytes before padding. The literal is
// split after \x18 because the "f" would otherwise be read as another hex digit. The brand must
// have four characters, blanks included, as in "crx ".
QByteArray ftyp(const char* brand) { return made(QByteArray("\0\0\0\x18" "ftyp", 8) + QByteArray(brand, 4)); }
// The two byte orders of a TIFF header: the number 42, then the offset 8 of the first directory.
// Many camera RAW formats share this header, so several extensions below accept it.
const QByteArray tiffLE = raw("II*\0\x08\0\0\0", 8);
const QByteArray tiffBE = raw("MM\0*\0\0\0\x08", 8);

// Gives each test its own folder, removed with the test object, and a short way to put a file
// there and have it judged.
class MediaValidation : public ::testing::Test {
protected:
    QString write(const QString& name, const QByteArray& bytes) {
        // The file is closed when `f` goes out of scope, so its bytes are on disk before admit
        // opens the path. Truncate lets a test write the same name again and start afresh.
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path;
    }
    MediaValidationResult admit(const QString& path, Cat category) {
        // Runs the task to its end and lets its exception through, which the EXPECT_THROW checks
        // rely on.
        return test::runTask(validateMediaHeader(path, category));
    }
    QTemporaryDir dir;
};

// Some rows also pin the order of the steps. con.gif has both a reserved name and an unsupported
// extension, and the name message wins. The cut transport streams end one byte before their third
// sync byte: 376 bytes hold those at 0 and 188 but not the one at 376. "hello <html>" is a mere
// mismatch, as markup counts as dangerous when it opens the file, after a byte order mark or
// blanks at most.
TEST_F(MediaValidation, CategoriesExtensionsAndHeaders) {
    const struct {
        const char* name;
        QByteArray bytes;
        Cat category;
        MediaValidationResult expected;
    } cases[] = {
        // Real files made with ffmpeg.
        {"a.mp4", fixture("video_isom.mp4"), Cat::rawVideos, kReady},
        {"b.mp4", fixture("video_mp42.mp4"), Cat::rawVideos, kReady},
        {"c.mov", fixture("video.mov"), Cat::rawVideos, kReady},           // brand "qt  " trimmed
        {"d.m4v", fixture("video.m4v"), Cat::rawVideos, kReady},
        {"d.mp4", fixture("video.m4v"), Cat::rawVideos, kReady},           // brand "M4V " lower-cased
        {"e.3gp", fixture("video.3gp"), Cat::rawVideos, kReady},
        {"f.avi", fixture("video.avi"), Cat::rawVideos, kReady},
        {"g.mkv", fixture("video.mkv"), Cat::rawVideos, kReady},
        {"h.webm", fixture("video.webm"), Cat::rawVideos, kReady},
        {"i.mts", fixture("video_188.mts"), Cat::rawVideos, kReady},
        {"j.m2ts", fixture("video_192.m2ts"), Cat::rawVideos, kReady},
        {"k.jpg", fixture("photo.jpg"), Cat::instagram, kReady},
        {"K.JPEG", fixture("photo.jpg"), Cat::status, kReady},
        {"l.png", fixture("photo.png"), Cat::fullQuality, kReady},
        {"m.webp", fixture("photo.webp"), Cat::rawPhotos, kReady},
        {"n.tiff", fixture("photo.tiff"), Cat::rawPhotos, kReady},
        {"n.TIF", fixture("photo.tiff"), Cat::rawPhotos, kReady},
        {"k.jpg", fixture("photo.jpg"), Cat::preview, kReady},
        // Header does not match the extension.
        {"o.mp4", fixture("video.mov"), Cat::rawVideos, mismatch("MP4")},
        {"p.mov", fixture("video_isom.mp4"), Cat::rawVideos, mismatch("MOV")},
        {"q.jpg", fixture("photo.png"), Cat::facebook, mismatch("JPG")},
        {"r.avi", fixture("video.mkv"), Cat::rawVideos, mismatch("AVI")},
        {"s.mts", fixture("video_188.mts").left(376), Cat::rawVideos, mismatch("MTS")},
        {"t.m2ts", fixture("video_192.m2ts").left(388), Cat::rawVideos, mismatch("M2TS")},
        {"u.webp", fixture("photo.jpg"), Cat::rawPhotos, mismatch("WEBP")},
        // Hand-made HEIF and RAW headers.
        {"v.heic", ftyp("heic"), Cat::rawPhotos, kReady},
        {"v.heif", ftyp("mif1"), Cat::rawPhotos, kReady},
        {"w.heic", ftyp("avif"), Cat::rawPhotos, mismatch("HEIC")},
        {"x.cr2", made(tiffLE + QByteArray("CR\x02\0", 4)), Cat::rawPhotos, kReady},
        {"x.cr3", ftyp("crx "), Cat::rawPhotos, kReady},
        {"x.crn", ftyp("crx "), Cat::rawPhotos, kReady},
        {"y.cr3", ftyp("isom"), Cat::rawPhotos, mismatch("CR3")},
        {"x.nef", tiffBE, Cat::rawPhotos, kReady},
        {"x.arw", tiffLE, Cat::rawPhotos, kReady},
        {"x.dng", tiffLE, Cat::rawPhotos, kReady},
        {"x.pef", tiffBE, Cat::rawPhotos, kReady},
        {"x.raf", made("FUJIFILMCCD-RAW 0201FF383501"), Cat::rawPhotos, kReady},
        {"x.orf", raw("IIRO\x08\0\0\0", 8), Cat::rawPhotos, kReady},
        {"y.orf", tiffLE, Cat::rawPhotos, kReady},
        {"x.rw2", raw("IIU\0\x18\0\0\0", 8), Cat::rawPhotos, kReady},
        {"x.rwl", raw("MM\0U", 4), Cat::rawPhotos, kReady},
        {"x.raw", tiffLE, Cat::rawPhotos, kReady},
        {"x.x3f", made("FOVb"), Cat::rawPhotos, kReady},
        {"y.x3f", tiffLE, Cat::rawPhotos, mismatch("X3F")},
        {"x.mrw", raw("\0MRM\0\0\0\0", 8), Cat::rawPhotos, kReady},
        {"x.crw", raw("II\x1a\0\0\0HEAPCCDR", 14), Cat::rawPhotos, kReady},
        {"y.nef", raw("IIU\0", 4), Cat::rawPhotos, mismatch("NEF")},
        {"z.srw", made("not a raw file at all"), Cat::rawPhotos, mismatch("SRW")},
        // Dangerous content wins over a mismatch.
        {"elf.jpg", raw("\x7f" "ELF\x02\x01\x01", 7), Cat::instagram, rejected(kDangerous)},
        {"mz.mp4", made("MZ\x90"), Cat::rawVideos, rejected(kDangerous)},
        {"sh.png", made("#!/bin/sh\nrm -rf ~\n"), Cat::fullQuality, rejected(kDangerous)},
        {"pdf.png", made("%PDF-1.7\n"), Cat::fullQuality, rejected(kDangerous)},
        {"zip.jpg", raw("PK\x03\x04\x14\0", 6), Cat::instagram, rejected(kDangerous)},
        {"empty-zip.jpg", raw("PK\x05\x06", 4), Cat::instagram, rejected(kDangerous)},
        {"macho.dng", raw("\xcf\xfa\xed\xfe\x07\0\0\x01", 8), Cat::rawPhotos, rejected(kDangerous)},
        {"fat.mov", raw("\xca\xfe\xba\xbe\0\0\0\x02", 8), Cat::rawVideos, rejected(kDangerous)},
        {"ppc.nef", raw("\xfe\xed\xfa\xce", 4), Cat::rawPhotos, rejected(kDangerous)},
        {"html.jpg", made("\xEF\xBB\xBF  <HTML><body>"), Cat::instagram, rejected(kDangerous)},
        {"doctype.webp", made("\r\n<!DOCTYPE html>"), Cat::rawPhotos, rejected(kDangerous)},
        {"php.png", made("\t<?php echo 1;"), Cat::fullQuality, rejected(kDangerous)},
        {"script.jpg", made("<Script>alert(1)</script>"), Cat::instagram, rejected(kDangerous)},
        {"js.jpg", made("JavaScript:alert(1)"), Cat::instagram, rejected(kDangerous)},
        {"ps.mp4", made("PowerShell -enc AAAA"), Cat::rawVideos, rejected(kDangerous)},
        {"text.jpg", made("hello <html>"), Cat::instagram, mismatch("JPG")},
        // Extension step.
        {"anim.gif", made("GIF89a"), Cat::instagram, notSupported("GIF files", "Instagram")},
        {"photo", fixture("photo.jpg"), Cat::rawPhotos, notSupported("Files without an extension", "RAW & original photos")},
        {".jpg", fixture("photo.jpg"), Cat::status, notSupported("Files without an extension", "Status & Stories")},
        {"clip.mp4", fixture("video_isom.mp4"), Cat::rawPhotos, notSupported("MP4 files", "RAW & original photos")},
        {"shot.cr2", tiffLE, Cat::conversionPreview, notSupported("CR2 files", "Conversion fallback")},
        {"shot.jpg", fixture("photo.jpg"), Cat::rawVideos, notSupported("JPG files", "RAW videos")},
        // The name step comes first.
        {"con.gif", made("GIF89a"), Cat::instagram,
         {false, QStringLiteral("Rename this file: this name is reserved by Windows."), true}},
        {"a:b.jpg", fixture("photo.jpg"), Cat::instagram,
         {false,
          QStringLiteral("Rename this file: filenames cannot contain folder separators, control characters or < > : \" | ? *."),
          true}},
        // Size bounds.
        {"twelve.jpg", QByteArray("\xFF\xD8\xFF" "012345678", 12), Cat::instagram, kReady},
        {"eleven.jpg", QByteArray("\xFF\xD8\xFF" "01234567", 11), Cat::instagram, rejected(kTooSmall)},
        {"zero.jpg", QByteArray(), Cat::instagram, rejected(kTooSmall)},
    };
    for (const auto& c : cases) {
        // Removes the folder itself as well as its contents, so it has to be made again before
        // write can create a file in it. No row then sees the file of an earlier one.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        const QString path = write(QString::fromUtf8(c.name), c.bytes);
        EXPECT_EQ(admit(path, c.category), c.expected) << c.name;
    }
}

// The limit is inclusive: a file of exactly kMaximumMediaBytes passes and one byte more is
// refused. Both start with the same JPEG signature, so size is the only difference.
TEST_F(MediaValidation, SizeLimitUsesSparseFiles) {
    const QByteArray jpeg("\xFF\xD8\xFF\xE0", 4);
    for (const auto& [size, expected] :
         {std::pair{kMaximumMediaBytes, kReady}, std::pair{kMaximumMediaBytes + 1, rejected(kTooLarge)}}) {
        const QString path = write(QStringLiteral("big.jpg"), jpeg);
        // Growing the file leaves a hole on file systems that support it, so almost no disk space
        // is used. If growing fails the test stops, as a 4-byte file would be judged for being too
        // small instead.
        ASSERT_TRUE(QFile::resize(path, size));
        EXPECT_EQ(admit(path, Cat::fullQuality), expected) << size;
    }
}

TEST_F(MediaValidation, UnreadableFilesRaise) {
    EXPECT_THROW(admit(dir.filePath(QStringLiteral("missing.jpg")), Cat::instagram), FileSystemError);
    // The folder carries a .jpg name so that the name and extension steps have nothing to object
    // to.
    QDir(dir.path()).mkdir(QStringLiteral("folder.jpg"));
    EXPECT_THROW(admit(dir.filePath(QStringLiteral("folder.jpg")), Cat::instagram), FileSystemError);
    // A pipe must neither block the check nor pass it.
    const QString fifo = dir.filePath(QStringLiteral("pipe.jpg"));
    // Nobody writes to this pipe, so a plain blocking open for reading would wait forever and hang
    // the test. Mode 0600 lets the owner read it, so permissions are not what makes the check
    // raise.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_THROW(admit(fifo, Cat::instagram), FileSystemError);
}

TEST(MediaHeader, TransportStreamNeedsThreeSyncBytes) {
    // Sets the sync byte 0x47 at `first` and then every `step` bytes, leaving zeros elsewhere.
    auto ts = [](qsizetype size, qsizetype first, qsizetype step) {
        QByteArray b(size, '\0');
        for (qsizetype i = first; i < size; i += step) b[i] = 0x47;
        return b;
    };
    EXPECT_EQ(detectMediaHeader(ts(377, 0, 188)), QStringLiteral("mpegts"));
    EXPECT_EQ(detectMediaHeader(ts(376, 0, 188)), QStringLiteral("unknown"));
    // With 192-byte packets the sync follows a 4-byte prefix, so the three fall at 4, 196 and 388
    // and need 389 bytes.
    EXPECT_EQ(detectMediaHeader(ts(389, 4, 192)), QStringLiteral("mpegts"));
    EXPECT_EQ(detectMediaHeader(ts(388, 4, 192)), QStringLiteral("unknown"));
    // A sync at byte 0 commits to 188-byte packets.
    QByteArray mixed = ts(400, 4, 192);
    // All three syncs of the 192-byte layout are still present, but with byte 0 set the detector
    // looks at 188 and 376, which are zero.
    mixed[0] = 0x47;
    EXPECT_EQ(detectMediaHeader(mixed), QStringLiteral("unknown"));
    EXPECT_EQ(detectMediaHeader(QByteArray("\0\0\0\x0c" "ftyp" "qt  ", 12)), QStringLiteral("iso:qt"));
    // One byte short of a full brand, so there is nothing to report even though "ftyp" is in
    // place.
    EXPECT_EQ(detectMediaHeader(QByteArray("\0\0\0\x0c" "ftyp" "qt ", 11)), QStringLiteral("unknown"));
    // A byte that is not valid UTF-8 becomes the replacement character, and a blank inside the
    // brand stays; the case above loses only its trailing blanks.
    EXPECT_EQ(detectMediaHeader(QByteArray("\0\0\0\x0c" "ftyp" "\xe2q t", 12)),
              QString::fromUtf8("iso:\uFFFDq t"));
}

TEST(MediaHeader, DangerousTextLooksOnlyAtTheFirstKilobyte) {
    EXPECT_TRUE(looksDangerous(QByteArray(1000, ' ') + "<html>"));
    // The tag would end at byte 1026, so the first 1,024 bytes hold just "<htm". In the line above
    // it ends at 1006 and is found.
    EXPECT_FALSE(looksDangerous(QByteArray(1020, ' ') + "<html>"));
    // Input shorter than the longer signatures, or empty, has to give a plain false and not a read
    // past its end.
    EXPECT_FALSE(looksDangerous("MM"));
    EXPECT_FALSE(looksDangerous(QByteArray()));
}

TEST(MediaCategories, AllowedExtensionsAndHelpTexts) {
    EXPECT_TRUE(supportsMediaPath(QStringLiteral("/shoot.v2/IMG_1.CR3"), Cat::rawPhotos));
    EXPECT_TRUE(supportsMediaPath(QStringLiteral("/a/b.HEIF"), Cat::rawPhotos));
    // The dot belongs to the folder, so the file itself has no extension. The extension must come
    // from the last path component, whatever its case.
    EXPECT_FALSE(supportsMediaPath(QStringLiteral("/shoot.jpg/IMG_1"), Cat::rawPhotos));
    EXPECT_FALSE(supportsMediaPath(QStringLiteral("/a/b.webp"), Cat::instagram));
    EXPECT_TRUE(supportsMediaPath(QStringLiteral("/a/b.M2TS"), Cat::rawVideos));
    EXPECT_FALSE(supportsMediaPath(QStringLiteral("/a/b.jpg"), Cat::rawVideos));
    // A number outside the known categories allows nothing and has no help text, instead of
    // borrowing another category's list.
    EXPECT_FALSE(supportsMediaPath(QStringLiteral("/a/b.jpg"), static_cast<Cat>(8)));
    EXPECT_EQ(supportedFormatsFor(static_cast<Cat>(8)), std::nullopt);
    EXPECT_EQ(supportedFormatsFor(Cat::rawVideos), QStringLiteral("Videos: MP4, MOV, M4V, AVI, MKV, WebM, MTS, M2TS and 3GP."));
    EXPECT_EQ(supportedFormatsFor(Cat::facebook), QStringLiteral("Finished photos: JPG, JPEG and PNG."));
    EXPECT_EQ(supportedFormatsFor(Cat::preview), QStringLiteral("Internal previews: JPG, JPEG and PNG."));
    // Compares only the opening of this long text, so formats named later in it are not covered
    // here.
    EXPECT_TRUE(supportedFormatsFor(Cat::rawPhotos)->startsWith(QStringLiteral("Camera RAW: CR2, CR3, CRW, CRN,")));
}

}  // namespace
}  // namespace kavro
