#pragma once
// Every external program that works on a user's media starts here. The four
// decoders (ffmpeg, dcraw_emu and the sips and qlmanage image tools) only ever
// run inside the protected media helper, in a private workspace that is
// deleted on every path; anything else runs directly under the same budget
// and output cap. No nested event loops: the child is awaited.
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <chrono>
#include <optional>
#include <utility>

#include "kavro_common/config.h"
#include "kavro_common/errors.h"

namespace kavro {

inline constexpr qint64 kMediaOutputCap = 4194304;  // stdout + stderr together
inline constexpr int kHelperDeadlineMs = 45000;
// The helper stops a decoder whose memory footprint passes this.
inline constexpr qint64 kHelperFootprintCap = 2147483648;  // 2 GiB
inline constexpr const char* kChildPath = "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin";

inline constexpr const char* kMediaTooSlowMessage = "Media checking took too long. The decoder was stopped.";
inline constexpr const char* kMediaTooChattyMessage = "The decoder produced too much diagnostic output and was stopped.";
inline constexpr const char* kHelperMissingMessage = "The protected media decoder is missing. Reinstall Kavro Haven.";
inline constexpr const char* kHelperStartMessage =
    "Protected media processing could not start. Check available disk space or reinstall Kavro Haven.";
inline constexpr const char* kMediaLimitMessage =
    "Media processing exceeded its temporary storage or memory limit and was stopped.";

// A time-out that carries the budget that ran out.
class MediaTimeoutError : public TimeoutError {
public:
    MediaTimeoutError(const std::string& message, std::chrono::milliseconds duration)
        : TimeoutError(message), duration_(duration) {}
    std::chrono::milliseconds duration() const noexcept { return duration_; }

private:
    std::chrono::milliseconds duration_;
};

struct MediaProcessResult {
    qint64 pid = 0;
    int exitCode = 0;  // negative signal number when a signal ended the process
    QString stdoutText;
    QString stderrText;
};

// Time budgets; tests shorten them.
struct MediaProcessBudgets {
    std::chrono::milliseconds direct{45000};
    std::chrono::milliseconds helper{105000};  // the helper's own 45 s plus 60 s
    std::chrono::milliseconds afterKill{5000};
};
MediaProcessBudgets& mediaProcessBudgets();

// Lower-cased last component of a program path (split at "/" and "\").
QString mediaToolName(const QString& program);
bool isProtectedMediaTool(const QString& program);
// The seven arguments every ffmpeg run gets in front of the caller's.
const QStringList& ffmpegArgumentPrefix();

// Contents/Resources/native_tools/<name> for "ffmpeg" and "dcraw_emu"; any
// other name raises an argument error. Does not look at the disk.
QString macMediaToolPath(const QString& name, const KavroConfig& config = KavroConfig::current());
// The Linux stand-ins for /usr/bin/sips and /usr/bin/qlmanage, spelled as the
// helper expects them (the canonical app folder).
QString sipsToolPath(const KavroConfig& config = KavroConfig::current());
QString quickLookToolPath(const KavroConfig& config = KavroConfig::current());
QString mediaSandboxHelperPath(const KavroConfig& config = KavroConfig::current());

// The helper's command line for one run.
QStringList mediaHelperArguments(const QString& workspace, const QString& program, const QStringList& arguments,
                                 const QStringList& inputFiles, const QStringList& outputFiles,
                                 const QStringList& outputDirectories);

QCoro::Task<MediaProcessResult> runMediaProcess(QString program, QStringList arguments, QStringList inputFiles = {},
                                                QStringList outputFiles = {}, QStringList outputDirectories = {},
                                                std::optional<QString> workingDirectory = std::nullopt);

// The same run without the mapping of the helper's reserved statuses (the
// workspace is still gone when it returns), and that mapping on its own.
QCoro::Task<MediaProcessResult> runMediaProcessUnmapped(QString program, QStringList arguments,
                                                        QStringList inputFiles = {}, QStringList outputFiles = {},
                                                        QStringList outputDirectories = {},
                                                        std::optional<QString> workingDirectory = std::nullopt);
void throwForHelperStatus(const MediaProcessResult& result);
// Status 125 because the decoder ended well but made no declared result.
bool helperMissedResult(const MediaProcessResult& result);
// runMediaProcess for a run whose job is to make its declared results: a
// decoder that ended well without making one failed to extract (exit 1), as
// a decoder that failed outright does, instead of raising the start-up error.
QCoro::Task<MediaProcessResult> runMediaExtraction(QString program, QStringList arguments, QStringList inputFiles,
                                                   QStringList outputFiles, QStringList outputDirectories = {});

QCoro::Task<MediaProcessResult> runBoundedMediaProcess(QString program, QStringList arguments,
                                                       std::chrono::milliseconds budget,
                                                       std::optional<QString> workingDirectory = std::nullopt);

// ---- Temporary places -----------------------------------------------------------
//
// Every place the app writes into the system temporary folder ($TMPDIR, else
// /tmp), and when it goes (the README holds the same table). What belongs to
// one run lives in the run's own folder, so that nothing decrypted outlives
// the process that wrote it.
//
// place                                  what                          removed
// kavro-temp-<uid>-XXXXXX/               the run's own folder, locked  at quit (window closed, Ctrl+Q,
//                                        while the run lasts; all      SIGTERM, SIGINT, SIGHUP), with all
//                                        below lies in it              it holds; after a kill or a crash,
//                                                                      at the next start
//   raw_delivery/<id>_<name>.XXXXXX      a linked download, decrypted  once saved, or when it fails or is
//                                        as it streams                 cancelled (sign-out cancels it)
//   kavro-preview-XXXXXX/                decrypted linked thumbnails   at sign-out
//                                        and previews of one sign-in
//   kavro-media-XXXXXX/                  a decoder run's workspace     when the run ends, on every path
//   kavro-raw-check-XXXXXX/,             a RAW check's TIFF, a video's when the check ends
//   kavro-quicklook-XXXXXX/              Quick Look thumbnail
//   kavro-preview-*.jpg, kavro-          an upload's preview and       once uploaded or no longer needed
//   conversion-*.jpg, kavro-video-       conversion JPEGs and their
//   preview-*.jpg, kavro-libraw-*.tiff,  intermediates
//   kavro-heif-*.jpg
// kavro-temp-<uid>/kavro_image_cache/    linked thumbnails and         never: kept across runs
//                                        previews, named by the user
// kavro-temp-<uid>/raw_delivery/         decrypted downloads older     at the next start
//                                        versions left
// kavro-temp-<uid>/<bundle id>.lock,     the host's single-instance    the lock never; the socket at quit
//   .socket                              lock and hand-off socket,
//                                        without a private
//                                        $XDG_RUNTIME_DIR
// .local/share/Kavro Haven/              upload checkpoints, without   never: they resume uploads later
//   resumable_uploads.json               $HOME
//
// When another user made "kavro-temp-<uid>" first, the run's own folder
// takes its place too and the image cache lasts one run.

// A folder made exclusively (mkdtemp, 0700) in this run's own folder as
// prefix + unique suffix, deleted with its content when this goes away.
class ScratchFolder {
public:
    explicit ScratchFolder(const QString& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const QString& path() const { return path_; }
    QString file(const QString& name) const { return path_ + QLatin1Char('/') + name; }

private:
    QString path_;
};

// The per-user 0700 folder "kavro-temp-<uid>", which holds what lasts across
// runs (the linked-image cache; created on first use). When another user
// holds its name, this run's own folder takes its place.
QString mediaTempFolder();
// This run's own 0700 folder, "kavro-temp-<uid>-" + a unique suffix (see
// ProcessTempFolder), made on first use (and again should it vanish): it goes
// with its content when the process ends, and one a killed run left goes at
// the next start. Everything that must not outlive the run goes here.
QString processTempFolder();
// A new folder (mkdtemp) for a client's decrypted linked previews, inside
// this process's own folder. Raises a file-system error when none can be made.
QString newLinkedPreviewFolder();
// Removes what runs that did not end well (killed, crashed) left: their own
// folders, unless a running process still holds them, and the decrypted
// downloads older versions kept in the per-user folder. Run at every start.
void removeStaleMediaTempFolders();
// Ends the decoder runs still going (the helper and its decoder), so that
// none writes into the temporary folders as they go. Run when the
// application quits.
void stopRunningMediaProcesses();
// A path prefix + "-" + microseconds + extension in this run's own folder
// that does not exist yet (the name is claimed by whoever creates it exclusively).
QString newMediaTempPath(const QString& prefix, const QString& extension);
// Writes `bytes` to a new file (exclusive, no links) in one write, flushed.
void writeNewFile(const QString& path, const QByteArray& bytes);

// Removes a file when it goes away, unless released.
class TempFileGuard {
public:
    explicit TempFileGuard(QString path = {}) : path_(std::move(path)) {}
    ~TempFileGuard();
    TempFileGuard(TempFileGuard&& other) noexcept : path_(other.release()) {}
    TempFileGuard& operator=(TempFileGuard&& other) noexcept {
        if (this != &other) {
            TempFileGuard old(std::move(*this));
            path_ = other.release();
        }
        return *this;
    }
    const QString& path() const { return path_; }
    QString release() { return std::exchange(path_, QString()); }

private:
    QString path_;
};

}  // namespace kavro
