// The per-file decode probe and the preview and conversion JPEGs. Every
// decoder run goes through the protected helper; pixel work runs in
// short-lived workers; every temporary place is removed by a guard.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>
#include <span>

#include "kavro_media/bounded_image.h"
#include "kavro_media/canon_orientation.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/libraw_admission.h"
#include "kavro_uploader/media_process.h"
#include "kavro_uploader/media_validation.h"

namespace kavro {
namespace {

// Plain text to QString; QStringLiteral does not compile inside coroutines with GCC 12.
QString q(const char* text) { return QString::fromLatin1(text); }

// A reason text returned by verifyMediaCanBeDecoded is itself the verdict: nullopt means the file
// passed. RAW files that fail get the first text, videos the second, other files the third.
inline constexpr const char* kRawBlocked = "Blocked: the camera RAW data is invalid or unsupported.";
inline constexpr const char* kMediaBlocked = "Blocked: the file could not be decoded as real media.";
inline constexpr const char* kImageBlocked = "Blocked: the file could not be decoded as a real image.";

// Fits the picture into a 4096 by 4096 box and keeps its proportions: 8000x6000 becomes 4096x3072.
// Both sides come out even.
const QString kScaleToConversion =
    QStringLiteral("scale=4096:4096:force_original_aspect_ratio=decrease:force_divisible_by=2");
// The same rule with a 1600 box: a 1920x1080 frame becomes 1600x900.
const QString kScaleToPreview =
    QStringLiteral("scale=1600:1600:force_original_aspect_ratio=decrease:force_divisible_by=2");

// The runs below take the paths they read and the paths they write as lists of their own, beside
// the argument list. A path named in the arguments has to be repeated there.
QStringList one(const QString& path) { return QStringList{path}; }

// The argument lists of the decoder runs, built outside the coroutines.
QStringList dcrawDevelopArgs(const QString& target, const QString& source) {
    // Camera white balance (-w), AHD interpolation (-q 3), sRGB output (-o 1) and TIFF instead of
    // PPM (-T). With a full file name after it, -Z sets the output file, so the result lands on
    // the guarded temporary path.
    return {q("-w"), q("-q"), q("3"), q("-o"), q("1"), q("-T"), q("-Z"), target, source};
}
QStringList ffmpegStillArgs(const QString& source, const QString& scale, const QString& quality,
                            const QString& target, bool seek) {
    QStringList args{q("-hide_banner"), q("-loglevel"), q("error")};
    // Placed before -i, -ss is an input option and seeks in the source; after -i it would decode
    // and drop frames up to that point.
    if (seek) args << q("-ss") << q("0.2");
    args << q("-i") << source << q("-frames:v") << q("1") << q("-vf") << scale << q("-q:v") << quality << q("-y")
         << target;
    return args;
}
QStringList heifArgs(const QString& source, const QString& target) {
    // No scale filter here: the intermediate keeps its size and convertToJpeg does the limiting.
    // -update 1 tells the image writer that the target is one plain file name, not a numbered
    // pattern.
    return {q("-loglevel"), q("error"), q("-filter_complex_threads"), q("2"), q("-i"), source, q("-frames:v"),
            q("1"), q("-q:v"), q("2"), q("-update"), q("1"), q("-y"), target};
}
QStringList sipsConvertArgs(const QString& source, const QString& target) {
    // -Z limits the longer side to 4096 and keeps the proportions, matching the box of
    // kScaleToConversion.
    return {q("-s"), q("format"), q("jpeg"), q("-s"), q("formatOptions"), q("95"), q("-Z"), q("4096"), source,
            q("--out"), target};
}
QStringList quickLookArgs(const QString& folder, const QString& source) {
    // -o names a folder, not a file: the tool picks the thumbnail's name itself, so
    // quickLookPreview has to list the folder afterwards.
    return {q("-t"), q("-s"), q("1600"), q("-o"), folder, source};
}
QStringList frameProbeArgs(const QString& file) {
    // Decodes one frame of the first video stream and discards it through the null format, so the
    // exit code is the whole result. The explicit -map makes a file without a video stream fail.
    return {q("-v"), q("error"), q("-i"), file, q("-map"), q("0:v:0"), q("-frames:v"), q("1"), q("-f"), q("null"),
            q("-y"), q("/dev/null")};
}
QStringList sipsFormatArgs(const QString& file) { return {q("-g"), q("format"), file}; }
QStringList sipsSizeArgs(const QString& file) { return {q("-g"), q("pixelWidth"), q("-g"), q("pixelHeight"), file}; }
QStringList versionArgs() { return {q("-version")}; }

// Used beside the exit code, because a tool can end with 0 and still leave no file or one of zero
// bytes.
bool nonEmptyFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

// The result is ignored on purpose of the callers' flow: a failed try may have left nothing to
// delete.
void removeFile(const QString& path) { QFile::remove(path); }

QByteArray readSource(const QString& path) {
    // Turns a failed read into an exception, so callers need no check of their own and an
    // unreadable source is kept apart from one that merely gives no preview.
    const FileBytes file = readWholeFile(path);
    if (!file.ok) throw FileSystemError("Cannot read file", path.toStdString());
    return file.bytes;
}

// The future is taken by value and lives in this coroutine's frame until the worker is done, so
// callers can pass the temporary returned by QtConcurrent::run.
template <typename T>
QCoro::Task<T> inWorker(QFuture<T> future) {
    co_return co_await future;
}

// dcraw_emu then ffmpeg into `target`; every failure gives false.
QCoro::Task<bool> libRawConversion(QString source, QString target) {
    try {
        // Both tools are looked up before any work, so a missing ffmpeg does not cost a full RAW
        // development. The plain file check comes before the ffmpeg trial run.
        const std::optional<QString> dcraw = CreatorBackend::_libRawExecutable();
        if (!dcraw) co_return false;
        const std::optional<QString> ffmpeg = co_await CreatorBackend::_ffmpegExecutable();
        if (!ffmpeg) co_return false;
        // The guard lives until the coroutine ends, so the TIFF is still there while ffmpeg reads
        // it.
        TempFileGuard intermediate(newMediaTempPath(q("kavro-libraw"), q(".tiff")));
        // A development that LibRaw reported as damaged counts as failed.
        const MediaProcessResult developed = co_await runLibRawThroughHelper(
            *dcraw, dcrawDevelopArgs(intermediate.path(), source), one(source), one(intermediate.path()));
        if (developed.exitCode != 0 || !nonEmptyFile(intermediate.path())) co_return false;
        const MediaProcessResult encoded = co_await runMediaExtraction(
            *ffmpeg, ffmpegStillArgs(intermediate.path(), kScaleToConversion, q("2"), target, false),
            one(intermediate.path()), one(target));
        co_return encoded.exitCode == 0 && nonEmptyFile(target);
    } catch (...) {
        // Swallowing the exception lets convertToJpeg go on to its last try with ffmpeg alone.
        co_return false;
    }
}

// sips, then LibRaw + ffmpeg, then ffmpeg alone; a "kavro-conversion" file or none.
QCoro::Task<std::optional<QString>> convertToJpeg(QString source) {
    // Until release() the guard deletes the file on every way out, exceptions included. After it
    // the caller owns the file and must guard or delete it, as photoPreview does.
    TempFileGuard target(newMediaTempPath(q("kavro-conversion"), q(".jpg")));
    const MediaProcessResult sips = co_await runMediaExtraction(sipsToolPath(), sipsConvertArgs(source, target.path()),
                                                                one(source), one(target.path()));
    if (sips.exitCode == 0 && nonEmptyFile(target.path())) co_return target.release();
    // The helper creates results exclusively: clear the name for the next try.
    removeFile(target.path());

    if (co_await libRawConversion(source, target.path())) co_return target.release();
    removeFile(target.path());

    // The last try: ffmpeg reads the source directly. If it is missing or fails, the result is
    // nullopt and the guard clears up.
    if (const std::optional<QString> ffmpeg = co_await CreatorBackend::_ffmpegExecutable()) {
        const MediaProcessResult run = co_await runMediaExtraction(
            *ffmpeg, ffmpegStillArgs(source, kScaleToConversion, q("2"), target.path(), false), one(source),
            one(target.path()));
        if (run.exitCode == 0 && nonEmptyFile(target.path())) co_return target.release();
    }
    co_return std::nullopt;
}

// ffmpeg turns the HEIF photo into an intermediate JPEG, which is then converted.
QCoro::Task<std::optional<QString>> heifConversion(QString source) {
    const std::optional<QString> ffmpeg = co_await CreatorBackend::_ffmpegExecutable();
    if (!ffmpeg) co_return std::nullopt;
    TempFileGuard intermediate(newMediaTempPath(q("kavro-heif"), q(".jpg")));
    const MediaProcessResult run = co_await runMediaExtraction(*ffmpeg, heifArgs(source, intermediate.path()),
                                                               one(source), one(intermediate.path()));
    if (run.exitCode != 0 || !QFileInfo(intermediate.path()).isFile()) co_return std::nullopt;
    // The co_await is needed within this frame: intermediate must outlive the conversion that
    // reads it.
    co_return co_await convertToJpeg(intermediate.path());
}

QCoro::Task<std::optional<QString>> platformConversion(QString source, QString extension) {
    if (extension == QLatin1String(".heic") || extension == QLatin1String(".heif")) {
        // Without a working ffmpeg a HEIF photo gets no conversion at all; the sips route below is
        // reached when ffmpeg runs but heifConversion gives nothing.
        if (!co_await CreatorBackend::_ffmpegExecutable()) co_return std::nullopt;
        if (std::optional<QString> converted = co_await heifConversion(source)) co_return converted;
        // A usable ffmpeg that cannot read HEIF stills (Debian's 5.1 cannot):
        // the sips stand-in reads them with libheif.
        co_return co_await convertToJpeg(source);
    }
    co_return co_await convertToJpeg(source);
}

QCoro::Task<std::optional<QString>> quickLookPreview(QString source) {
    ScratchFolder folder(q("kavro-quicklook-"));
    // The output file list is empty because the thumbnail's name is not known beforehand; the
    // folder is passed as the writable place instead.
    const MediaProcessResult run = co_await runMediaExtraction(
        quickLookToolPath(), quickLookArgs(folder.path(), source), one(source), QStringList(), one(folder.path()));
    if (run.exitCode != 0) co_return std::nullopt;
    // Sorting by name makes the choice repeatable should there be several files. Links are left
    // out, so the entry read next is a file in the folder itself.
    const QFileInfoList entries = QDir(folder.path()).entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name);
    if (entries.isEmpty()) co_return std::nullopt;
    const QByteArray thumbnail = readSource(entries.first().filePath());
    const QByteArray normalised =
        co_await inWorker(QtConcurrent::run(&normaliseToLongestSide, thumbnail, kPreviewSide));
    if (normalised.isEmpty()) co_return std::nullopt;
    // The thumbnail is in memory by now, so the new file stands outside the scratch folder and
    // survives its removal. The caller owns it.
    const QString target = newMediaTempPath(q("kavro-video-preview"), q(".jpg"));
    writeNewFile(target, normalised);
    co_return target;
}

// One ffmpeg frame into a new "kavro-video-preview" file, or none.
QCoro::Task<std::optional<QString>> videoFrame(QString ffmpeg, QString source, bool seek) {
    TempFileGuard target(newMediaTempPath(q("kavro-video-preview"), q(".jpg")));
    const MediaProcessResult run = co_await runMediaExtraction(
        ffmpeg, ffmpegStillArgs(source, kScaleToPreview, q("3"), target.path(), seek), one(source), one(target.path()));
    // ffmpeg can end with 0 without writing a frame, as after a seek past the end of a 0.1 s clip.
    // The file check turns that into nullopt, and videoPreview then tries without the seek.
    if (run.exitCode == 0 && nonEmptyFile(target.path())) co_return target.release();
    co_return std::nullopt;
}

// The frame at 0.2 s; a clip too short to have one gives its first frame;
// then the Quick Look thumbnail.
QCoro::Task<std::optional<QString>> videoPreview(QString source) {
    if (const std::optional<QString> ffmpeg = co_await CreatorBackend::_ffmpegExecutable()) {
        if (std::optional<QString> frame = co_await videoFrame(*ffmpeg, source, true)) co_return frame;
        if (std::optional<QString> frame = co_await videoFrame(*ffmpeg, source, false)) co_return frame;
    }
    co_return co_await quickLookPreview(source);
}

// The orientation in the RAW file's header: Canon's own way for CR2 and CR3,
// else ifd0 of the file's TIFF structure. Embedded previews carry none, so
// without it a turned camera gives a sideways preview.
std::optional<int> rawOrientationOf(const QString& path, bool canonRaw) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Reads at most kCanonHeaderBytes, however large the RAW file is. A shorter file gives fewer
    // bytes, and the span takes its length from what was read. The span only views head, so head
    // must stay alive through the parsing.
    const QByteArray head = file.read(qint64(kCanonHeaderBytes));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(head.constData()),
                                              std::size_t(head.size()));
    return canonRaw ? canonRawOrientation(bytes) : rawFileOrientation(bytes);
}

// The JPEG that previews are made from, found without a decoder run, or none.
QCoro::Task<std::optional<QByteArray>> sourceJpegOf(QString file, QString extension, bool canonRaw) {
    if (!isRawExtension(extension)) {
        if (QFileInfo(file).size() > kMaxBoundedImageBytes) co_return std::nullopt;  // never decodes in bounds
        const QByteArray bytes = readSource(file);
        // JPEG files pass through here too, so what comes back is the normalised picture and not
        // the file's own bytes. An empty result means it could not be used, and photoPreview turns
        // to platformConversion.
        const QByteArray normalised =
            co_await inWorker(QtConcurrent::run(&normaliseToLongestSide, bytes, kConversionSide));
        if (normalised.isEmpty()) co_return std::nullopt;
        co_return normalised;
    }
    const QFileInfo info(file);
    // A missing file is an error and throws, while one too large to search gives nullopt, which
    // sends photoPreview to the decoders.
    if (!info.isFile()) throw FileSystemError("Cannot read file", file.toStdString());
    if (info.size() > kMaxEmbeddedSearchBytes) co_return std::nullopt;
    const EmbeddedSearch found = co_await inWorker(QtConcurrent::run(&findEmbeddedJpeg, file));
    // Two different outcomes: not ok means the file could not be read and throws; ok without a
    // JPEG means the search ran and found none.
    if (!found.ok) throw FileSystemError("Cannot read file", file.toStdString());
    if (!found.jpeg) co_return std::nullopt;
    const std::optional<int> orientation = rawOrientationOf(file, canonRaw);
    co_return co_await inWorker(QtConcurrent::run(&usableEmbeddedJpeg, *found.jpeg, orientation, canonRaw));
}

QCoro::Task<std::optional<PreparedMediaPreview>> photoPreview(QString file) {
    const QString extension = mediaExtension(file);
    // The check wants the bare upper-case name: ".cr2" becomes "CR2".
    const bool canonRaw = isCanonRawExtension(extension.mid(1).toUpper().toStdString());
    std::optional<QByteArray> source = co_await sourceJpegOf(file, extension, canonRaw);

    // Stays empty for a .jpg or .jpeg source that needed no decoder; an empty path at the end
    // therefore means there is no conversion file to hand over.
    TempFileGuard conversion;
    if (!source) {
        std::optional<QString> converted = co_await platformConversion(file, extension);
        if (!converted) co_return std::nullopt;
        // Guarded at once, since reading the file back may throw.
        TempFileGuard made(*converted);
        source = readSource(made.path());
        conversion = std::move(made);
    } else if (extension != QLatin1String(".jpg") && extension != QLatin1String(".jpeg")) {
        // The picture came from memory, for example a RAW file's embedded JPEG, so it is written
        // out to give the caller a JPEG conversion as well.
        TempFileGuard made(newMediaTempPath(q("kavro-conversion"), q(".jpg")));
        writeNewFile(made.path(), *source);
        conversion = std::move(made);
    }

    const QByteArray preview = co_await inWorker(QtConcurrent::run(&previewFromJpeg, *source, canonRaw));
    if (preview.isEmpty()) co_return std::nullopt;
    const QString previewFile = newMediaTempPath(q("kavro-preview"), q(".jpg"));
    writeNewFile(previewFile, preview);
    PreparedMediaPreview prepared{previewFile, std::nullopt};
    // Released as the last step, so a preview that fails earlier still takes the conversion file
    // with it. From here the caller owns both files.
    if (!conversion.path().isEmpty()) prepared.conversionFile = conversion.release();
    co_return prepared;
}

}  // namespace

std::optional<QString> CreatorBackend::_libRawExecutable() {
    const QString path = macMediaToolPath(q("dcraw_emu"));
    if (QFileInfo(path).isFile()) return path;
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> CreatorBackend::_ffmpegExecutable() {
    const QString candidate = macMediaToolPath(q("ffmpeg"));
    // A candidate with a slash is a path and can be checked cheaply. A bare name cannot be tested
    // as a file here, so the trial run decides.
    if (candidate.contains(QLatin1Char('/')) && !QFileInfo(candidate).isFile()) co_return std::nullopt;
    try {
        // Nothing is remembered between calls: each one starts ffmpeg again, and a single HEIF
        // conversion may do so several times.
        const MediaProcessResult trial = co_await runMediaProcess(candidate, versionArgs());
        if (trial.exitCode == 0) co_return candidate;
    } catch (...) {
        // An ffmpeg that cannot even print its version is as good as none.
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> CreatorBackend::verifyMediaCanBeDecoded(QString file, UploadCategory category) {
    const QString extension = mediaExtension(file);
    if (isRawExtension(extension)) {
        if (const std::optional<QString> dcraw = _libRawExecutable()) {
            // When dcraw_emu is present its answer is final; sips is asked about a RAW file only
            // when the tool is absent.
            if (co_await checkLibRawFile(file, *dcraw)) co_return std::nullopt;
            co_return QString::fromLatin1(kRawBlocked);
        }
        const MediaProcessResult run = co_await runMediaProcess(sipsToolPath(), sipsFormatArgs(file), one(file));
        if (run.exitCode == 0) co_return std::nullopt;
        co_return QString::fromLatin1(kRawBlocked);
    }
    if (category == UploadCategory::rawVideos) {
        const std::optional<QString> ffmpeg = co_await _ffmpegExecutable();
        if (!ffmpeg) co_return std::nullopt;
        const MediaProcessResult run = co_await runMediaProcess(*ffmpeg, frameProbeArgs(file), one(file));
        if (run.exitCode == 0) co_return std::nullopt;
        co_return QString::fromLatin1(kMediaBlocked);
    }
    // Asks for width and height; the numbers are not read, the exit code alone decides.
    const MediaProcessResult run = co_await runMediaProcess(sipsToolPath(), sipsSizeArgs(file), one(file));
    if (run.exitCode == 0) co_return std::nullopt;
    co_return QString::fromLatin1(kImageBlocked);
}

// Videos yield a preview without a conversion file, photos may yield both, and other categories
// yield nullopt. Returned files belong to the caller.
QCoro::Task<std::optional<PreparedMediaPreview>> CreatorBackend::createMediaPreview(QString file,
                                                                                   UploadCategory category) {
    if (category == UploadCategory::rawVideos) {
        const std::optional<QString> preview = co_await videoPreview(file);
        if (!preview) co_return std::nullopt;
        co_return PreparedMediaPreview{*preview, std::nullopt};
    }
    if (category != UploadCategory::rawPhotos) co_return std::nullopt;
    co_return co_await photoPreview(file);
}

}  // namespace kavro
