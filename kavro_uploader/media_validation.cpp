/*
 * Decides whether a local file may enter a category by judging its name, extension, size and first
 * bytes, in that order. validateMediaHeader drives the steps and stops at the first failure, so
 * nothing is opened until the path alone has passed. The read runs on a worker and hands a Head
 * back to the coroutine, which turns it into an exception or a result. The bytes are screened for
 * signatures of non-media first, then reduced to a short kind string that has to agree with the
 * extension.
 */
#include "kavro_uploader/media_validation.h"

#include <QFile>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "kavro_common/errors.h"
#include "kavro_media/file_names.h"

namespace kavro {
namespace {

using namespace std::string_view_literals;

// Entries are lower case with the dot, the form mediaExtension returns. One without a line of its
// own in headerMatches is expected to be a TIFF container, so a raw format with another signature
// needs a rule there as well.
constexpr std::array kRawExtensions{".cr2"sv, ".cr3"sv, ".crw"sv, ".crn"sv, ".nef"sv, ".nefx"sv, ".nrw"sv,
                                    ".arw"sv, ".axr"sv, ".srf"sv, ".sr2"sv, ".raf"sv, ".orf"sv, ".rw2"sv,
                                    ".rwl"sv, ".pef"sv, ".dng"sv, ".raw"sv, ".x3f"sv, ".3fr"sv, ".fff"sv,
                                    ".iiq"sv, ".mos"sv, ".mrw"sv, ".erf"sv, ".kdc"sv, ".dcr"sv, ".srw"sv};
// There is no fallback for these as there is for raw files: an extension added here without a line
// in headerMatches would have its files blocked as a mismatch.
constexpr std::array kPhotosBesideRaw{".jpg"sv, ".jpeg"sv, ".png"sv, ".webp"sv,
                                      ".heic"sv, ".heif"sv, ".tif"sv, ".tiff"sv};
constexpr std::array kVideoExtensions{".mp4"sv, ".mov"sv, ".m4v"sv, ".avi"sv, ".mkv"sv,
                                      ".webm"sv, ".mts"sv, ".m2ts"sv, ".3gp"sv};
constexpr std::array kFinishedPhotos{".jpg"sv, ".jpeg"sv, ".png"sv};

// The figure repeats kMaximumMediaBytes by hand (1,900 x 1,048,576 = 1,992,294,400), so the two
// have to change together.
const QString kTooLarge = QStringLiteral("Maximum 1,900 MiB per file (about 2 GB).");
const QString kTooSmall = QStringLiteral("Blocked: the file is empty or too small to be valid media.");
const QString kDangerous =
    QStringLiteral("Blocked: this is a program, script, document, or archive\u2014not media.");

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, const QString& value) {
    // The comparison is case-sensitive, so callers pass a lowered extension. An empty one matches
    // nothing, because no table has an empty entry.
    for (std::string_view member : set)
        if (value == QLatin1String(member.data(), qsizetype(member.size()))) return true;
    return false;
}

bool starts(QByteArrayView bytes, QByteArrayView signature) { return bytes.startsWith(signature); }

// Bytes above 127 never equal an ASCII signature, so comparing raw bytes is
// the same as comparing their ASCII reading.
bool asciiAt(QByteArrayView bytes, qsizetype offset, std::string_view text) {
    const auto count = qsizetype(text.size());
    // The length test has to come first, since sliced requires the whole range to exist. A head
    // too short for the text is simply no match.
    return bytes.size() >= offset + count && bytes.sliced(offset, count) == QByteArrayView(text.data(), count);
}

// One 0x47 is just the letter G, so three are required, one packet apart. Plain packets are 188
// bytes long, giving offsets 0, 188 and 376; the M2TS form puts four bytes before each packet,
// giving 4, 196 and 388.
bool isTransportStream(QByteArrayView b) {
    auto syncAt = [&](qsizetype i) { return b.size() > i && quint8(b[i]) == 0x47; };
    if (syncAt(0)) return b.size() > 376 && syncAt(188) && syncAt(376);
    if (syncAt(4)) return b.size() > 388 && syncAt(196) && syncAt(388);
    return false;
}

// Reads bytes 8 to 11 unchecked, so the caller must have made sure of 12 bytes. Padding and case
// are dropped: "qt" with two spaces gives "qt", and "M4V" with one space gives "m4v".
QString brandOf(QByteArrayView b) {
    QString brand;
    for (qsizetype i = 8; i < 12; ++i) {
        const auto c = quint8(b[i]);
        brand.append(c > 127 ? QChar(0xFFFD) : QChar(c));
    }
    return brand.trimmed().toLower();
}

bool headerMatches(const QString& ext, const QString& kind) {
    // "iso:heic" leaves "heic". For the other kinds the brand stays empty and matches none of the
    // brand rules below, so JPEG bytes under a .heic name are refused.
    const QString brand = kind.startsWith(QLatin1String("iso:")) ? kind.mid(4) : QString();
    auto is = [&](const char* k) { return kind == QLatin1String(k); };
    auto brandIn = [&](std::initializer_list<const char*> brands) {
        for (const char* b : brands)
            if (brand == QLatin1String(b)) return true;
        return false;
    };
    auto e = [&](const char* x) { return ext == QLatin1String(x); };
    if (e(".jpg") || e(".jpeg")) return is("jpeg");
    if (e(".png")) return is("png");
    if (e(".webp")) return is("webp");
    if (e(".tif") || e(".tiff")) return is("tiff");
    if (e(".heic") || e(".heif")) return brandIn({"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"});
    if (e(".mov")) return brand == QLatin1String("qt");
    if (e(".mp4") || e(".m4v"))
        return brandIn({"isom", "iso2", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1", "m4v"});
    // A prefix is enough here because the rest of the brand varies with the release, as in "3gp4"
    // and "3gp5".
    if (e(".3gp")) return brand.startsWith(QLatin1String("3g"));
    if (e(".avi")) return is("avi");
    // Matroska and WebM open with the same EBML signature, so this step cannot tell one from the
    // other and accepts either name.
    if (e(".mkv") || e(".webm")) return is("ebml");
    if (e(".mts") || e(".m2ts")) return is("mpegts");
    if (e(".cr3") || e(".crn")) return brand.startsWith(QLatin1String("crx"));
    if (e(".crw")) return is("crw");
    if (e(".raf")) return is("raf");
    if (e(".x3f")) return is("x3f");
    if (e(".mrw")) return is("mrw");
    if (e(".orf")) return is("orf") || is("tiff");
    if (e(".rw2") || e(".rwl") || e(".raw")) return is("panasonic") || is("tiff");
    // Has to stay below the raw formats with their own signature: .cr3 is in the table too, and
    // would be held to a TIFF header if it got this far.
    if (contains(kRawExtensions, ext)) return is("tiff");
    return false;
}

// Leading white space as a Unicode trim sees it, byte-order marks included.
bool isLeadingSpace(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F ||
           u == 0x3000 || u == 0xFEFF;
}

// Check error and regular before size, which stays 0 when either of them reports a failure to
// measure. The bytes are also empty when the size is outside the limits.
struct Head {
    int error = 0;  // errno of the failed step, 0 when read
    bool regular = true;
    qint64 size = 0;
    QByteArray bytes;
};

// Runs on a worker: measures and reads the same open file, so the size
// judged is the size of what was read.
Head readHead(const QByteArray& nativePath) {
    Head head;
    // O_NONBLOCK lets the open of a pipe without a writer return at once instead of hanging the
    // worker, so that fstat can then refuse it. O_NOCTTY keeps a terminal device from becoming the
    // controlling one.
    const int fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        head.error = errno;
        return head;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved at once, because the close below may overwrite errno.
        head.error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        head.regular = false;  // a pipe or device would block or never end
    } else {
        head.size = st.st_size;
        // Outside the limits the size alone settles the verdict, so nothing is read.
        if (head.size >= kMinimumMediaBytes && head.size <= kMaximumMediaBytes) {
            // A 5,000-byte file gets a buffer of 5,000 bytes, a 3 MiB file one of 65,536.
            head.bytes.resize(qsizetype(std::min(head.size, kMediaHeaderBytes)));
            qsizetype got = 0;
            while (got < head.bytes.size()) {
                // A read may deliver less than asked, so each round continues at got until the
                // buffer is full, the file ends or an error comes up. An interrupted call is just
                // repeated.
                const ssize_t n = ::read(fd, head.bytes.data() + got, size_t(head.bytes.size() - got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    head.error = errno;
                    break;
                }
                if (n == 0) break;  // shrank while reading: judge what is there
                got += n;
            }
            // Drops the part of the buffer that was not filled. After a shrink the head can be
            // shorter than 12 bytes although size says otherwise, so the detectors check lengths
            // themselves.
            head.bytes.truncate(got);
        }
    }
    ::close(fd);
    return head;
}

}  // namespace

QString mediaExtension(const QString& path) {
    const QString base = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    // Covers both no dot (-1) and a leading one (0): ".jpg" is a hidden name without an extension,
    // while "a.b.JPG" gives ".jpg".
    if (dot <= 0) return {};
    return base.mid(dot).toLower();
}

bool supportsMediaPath(const QString& path, UploadCategory category) {
    const QString ext = mediaExtension(path);
    switch (category) {
    case UploadCategory::rawPhotos:
        return contains(kRawExtensions, ext) || contains(kPhotosBesideRaw, ext);
    case UploadCategory::rawVideos:
        return contains(kVideoExtensions, ext);
    case UploadCategory::instagram:
    case UploadCategory::facebook:
    case UploadCategory::status:
    case UploadCategory::fullQuality:
    case UploadCategory::preview:
    case UploadCategory::conversionPreview:
        return contains(kFinishedPhotos, ext);
    }
    // Reached when the value matches no case above; such a category admits nothing.
    return false;
}

// The lists are written out by hand, so a change to the extension tables needs the same change
// here.
std::optional<QString> supportedFormatsFor(UploadCategory category) {
    switch (category) {
    case UploadCategory::rawPhotos:
        return QStringLiteral(
            "Camera RAW: CR2, CR3, CRW, CRN, NEF, NEFX, NRW, ARW, AXR, SRF, SR2, RAF, ORF, RW2, RWL, PEF, DNG, "
            "RAW, X3F, 3FR, FFF, IIQ, MOS, MRW, ERF, KDC, DCR, SRW. Photos: JPG, JPEG, PNG, WebP, HEIC, HEIF, TIFF.");
    case UploadCategory::rawVideos:
        return QStringLiteral("Videos: MP4, MOV, M4V, AVI, MKV, WebM, MTS, M2TS and 3GP.");
    case UploadCategory::instagram:
    case UploadCategory::facebook:
    case UploadCategory::status:
    case UploadCategory::fullQuality:
        return QStringLiteral("Finished photos: JPG, JPEG and PNG.");
    case UploadCategory::preview:
    case UploadCategory::conversionPreview:
        return QStringLiteral("Internal previews: JPG, JPEG and PNG.");
    }
    return std::nullopt;
}

// The first match wins, and the strings returned are the vocabulary headerMatches compares with,
// so a new kind needs a line in both. The transport-stream test rests on scattered single bytes
// and therefore comes after the longer signatures.
QString detectMediaHeader(QByteArrayView b) {
    if (starts(b, "\xFF\xD8\xFF")) return QStringLiteral("jpeg");
    if (starts(b, "\x89PNG\r\n\x1A\n")) return QStringLiteral("png");
    // Bytes 4 to 7 of a RIFF file hold its length, which varies, so the form type is looked up at
    // offset 8.
    if (asciiAt(b, 0, "RIFF") && asciiAt(b, 8, "WEBP")) return QStringLiteral("webp");
    if (asciiAt(b, 0, "RIFF") && asciiAt(b, 8, "AVI ")) return QStringLiteral("avi");
    if (starts(b, "\x1A\x45\xDF\xA3")) return QStringLiteral("ebml");
    // The size test is what makes the unchecked reads in brandOf valid.
    if (b.size() >= 12 && asciiAt(b, 4, "ftyp")) return QStringLiteral("iso:") + brandOf(b);
    if (starts(b, QByteArrayView("II*\0", 4)) || starts(b, QByteArrayView("MM\0*", 4))) return QStringLiteral("tiff");
    if (asciiAt(b, 0, "IIRO") || asciiAt(b, 0, "IIRS") || asciiAt(b, 0, "MMOR")) return QStringLiteral("orf");
    if (starts(b, QByteArrayView("IIU\0", 4)) || starts(b, QByteArrayView("MM\0U", 4)))
        return QStringLiteral("panasonic");
    if (asciiAt(b, 0, "FUJIFILMCCD-RAW")) return QStringLiteral("raf");
    if (asciiAt(b, 0, "FOVb")) return QStringLiteral("x3f");
    // The explicit length matters: a view of the bare literal would stop at its leading zero and
    // be empty, and every head starts with an empty prefix.
    if (starts(b, QByteArrayView("\0MRM", 4))) return QStringLiteral("mrw");
    if (asciiAt(b, 6, "HEAPCCDR")) return QStringLiteral("crw");
    if (isTransportStream(b)) return QStringLiteral("mpegts");
    return QStringLiteral("unknown");
}

bool looksDangerous(QByteArrayView b) {
    // The ELF literal is split because the hex escape would otherwise take in the E. The two PK
    // forms are a ZIP archive with entries and an empty one.
    for (QByteArrayView sig : {QByteArrayView("MZ"), QByteArrayView("\x7F" "ELF"), QByteArrayView("#!"),
                               QByteArrayView("%PDF"), QByteArrayView("PK\x03\x04"), QByteArrayView("PK\x05\x06")})
        if (starts(b, sig)) return true;
    if (b.size() >= 4) {
        // toHex writes lower-case digits, so the Mach-O values below have to be lower case as
        // well. They cover 32 and 64 bits in both byte orders, and the universal form.
        const QByteArray word = b.first(4).toByteArray().toHex();
        for (const char* macho : {"feedface", "feedfacf", "cefaedfe", "cffaedfe", "cafebabe"})
            if (word == macho) return true;
    }
    const QString text = QString::fromUtf8(b.first(std::min<qsizetype>(b.size(), 1024)));
    qsizetype i = 0;
    while (i < text.size() && isLeadingSpace(text.at(i))) ++i;
    // Only the first characters matter; lower-case just enough of them.
    const QString lead = QStringView(text).sliced(i, std::min<qsizetype>(text.size() - i, 16)).toString().toLower();
    // Markers must be lower case and at most 16 characters, the length of lead; the longest here
    // has 14.
    for (const char* marker : {"<!doctype html", "<html", "<script", "<?php", "javascript:", "powershell"})
        if (lead.startsWith(QLatin1String(marker))) return true;
    return false;
}

MediaValidationResult judgeMediaHead(const QString& extension, QByteArrayView head) {
    // Comes before the extension check so that a ZIP renamed to photo.jpg is reported as an
    // archive, not as a mere mismatch.
    if (looksDangerous(head)) return {false, kDangerous, false};
    if (headerMatches(extension, detectMediaHeader(head))) return MediaValidationResult::ready();
    return {false,
            QStringLiteral("Blocked: the file contents do not match the %1 extension.").arg(extension.mid(1).toUpper()),
            false};
}

// The parameters are taken by value because the coroutine is suspended during the read, when a
// reference to a caller's temporary could already dangle.
QCoro::Task<MediaValidationResult> validateMediaHeader(QString path, UploadCategory category) {
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (auto problem = filenameProblem(name, kUploadNameMaximumBytes)) co_return {false, *problem, true};

    if (!supportsMediaPath(path, category)) {
        const QString ext = mediaExtension(path);
        // label is called only for an index within allUploadCategories; any other value still gets
        // a readable sentence.
        const std::string_view categoryLabel =
            categoryIndex(category) >= 0 && categoryIndex(category) < int(allUploadCategories.size())
                ? label(category)
                : std::string_view("this category");
        co_return {false,
                   (ext.isEmpty() ? QStringLiteral("Files without an extension")
                                  : ext.mid(1).toUpper() + QStringLiteral(" files")) +
                       QStringLiteral(" are not supported in ") +
                       QString::fromUtf8(categoryLabel.data(), qsizetype(categoryLabel.size())) + QLatin1Char('.'),
                   false};
    }

    const Head head = co_await QtConcurrent::run(readHead, QFile::encodeName(path));
    // Tested before the size, or a file that could not be opened would be reported as too small.
    if (head.error != 0)
        throw FileSystemError(std::string("Cannot read the file (") + std::strerror(head.error) + ")",
                              path.toStdString());
    if (!head.regular) throw FileSystemError("Not a regular file", path.toStdString());
    // Both limits are inclusive: 1,992,294,400 bytes and 12 bytes pass, 11 do not.
    if (head.size > kMaximumMediaBytes) co_return {false, kTooLarge, false};
    if (head.size < kMinimumMediaBytes) co_return {false, kTooSmall, false};
    co_return judgeMediaHead(mediaExtension(path), head.bytes);
}

}  // namespace kavro
