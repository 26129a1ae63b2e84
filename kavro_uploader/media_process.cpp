#include "kavro_uploader/media_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QCoroProcess>
#include <QCoroSignal>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "kavro_common/coro.h"
#include "kavro_uploader/process_temp_folder.h"

namespace kavro {
namespace {

// The child's whole environment: nothing of the application's own. Handed to
// QProcess, which builds the child's block before it forks; the parent's
// `environ` is never touched (with a vfork-style start the child shares the
// parent's memory until exec).
QProcessEnvironment childEnvironment() {
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QString::fromLatin1(kChildPath));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return env;
}

QString toolsFolder(const KavroConfig& config) {
    return QDir::cleanPath(appContentsDir(config) + QStringLiteral("/Resources/native_tools"));
}

// The helper matches the image tools by their exact spelling under its own
// canonical location, so the app folder is spelled canonically here.
QString canonicalToolsFolder(const KavroConfig& config) {
    const QString contents = appContentsDir(config);
    const QString canonical = QFileInfo(contents).canonicalFilePath();
    return QDir::cleanPath((canonical.isEmpty() ? contents : canonical) + QStringLiteral("/Resources/native_tools"));
}

void removeTree(const QString& path) {
    if (path.isEmpty()) return;
    QDir dir(path);
    if (dir.exists()) dir.removeRecursively();
}

// The processes started and not yet destroyed (UI thread), to be stopped
// when the application quits.
QList<QPointer<QProcess>>& runningProcesses() {
    static auto* running = new QList<QPointer<QProcess>>;  // lives for the process
    return *running;
}

void trackRunning(QProcess* process) {
    runningProcesses().removeAll(nullptr);
    runningProcesses().append(process);
    static const bool stopAtQuit = [] {
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, &stopRunningMediaProcesses);
        return true;
    }();
    (void)stopAtQuit;
}

}  // namespace

MediaProcessBudgets& mediaProcessBudgets() {
    static MediaProcessBudgets budgets;
    return budgets;
}

QString mediaToolName(const QString& program) {
    QString name = program;
    const qsizetype cut = std::max(program.lastIndexOf(QLatin1Char('/')), program.lastIndexOf(QLatin1Char('\\')));
    if (cut >= 0) name = program.mid(cut + 1);
    return name.toLower();
}

bool isProtectedMediaTool(const QString& program) {
    static const QStringList names{QStringLiteral("sips"), QStringLiteral("ffmpeg"), QStringLiteral("qlmanage"),
                                   QStringLiteral("dcraw_emu")};
    return names.contains(mediaToolName(program));
}

const QStringList& ffmpegArgumentPrefix() {
    static const QStringList prefix{QStringLiteral("-nostdin"),  QStringLiteral("-protocol_whitelist"),
                                    QStringLiteral("file,pipe"), QStringLiteral("-max_alloc"),
                                    QStringLiteral("268435456"), QStringLiteral("-threads"),
                                    QStringLiteral("2")};
    return prefix;
}

QString macMediaToolPath(const QString& name, const KavroConfig& config) {
    if (name != QLatin1String("ffmpeg") && name != QLatin1String("dcraw_emu")) {
        throw ArgumentError("Unknown bundled media tool (name): " + name.toStdString());
    }
    return toolsFolder(config) + QLatin1Char('/') + name;
}

QString sipsToolPath(const KavroConfig& config) { return canonicalToolsFolder(config) + QStringLiteral("/sips"); }

QString quickLookToolPath(const KavroConfig& config) {
    return canonicalToolsFolder(config) + QStringLiteral("/qlmanage");
}

QString mediaSandboxHelperPath(const KavroConfig& config) {
    return QDir::cleanPath(appContentsDir(config) + QStringLiteral("/Helpers/kavro_media_sandbox"));
}

QStringList mediaHelperArguments(const QString& workspace, const QString& program, const QStringList& arguments,
                                 const QStringList& inputFiles, const QStringList& outputFiles,
                                 const QStringList& outputDirectories) {
    QStringList line{QStringLiteral("--workspace"), workspace, QStringLiteral("--tool"), program,
                     QStringLiteral("--timeout-ms"), QString::number(kHelperDeadlineMs)};
    for (const QString& f : inputFiles) line << QStringLiteral("--input") << f;
    for (const QString& f : outputFiles) line << QStringLiteral("--output") << f;
    for (const QString& f : outputDirectories) line << QStringLiteral("--output-directory") << f;
    line << QStringLiteral("--");
    line << arguments;
    return line;
}

QCoro::Task<MediaProcessResult> runMediaProcess(QString program, QStringList arguments, QStringList inputFiles,
                                                QStringList outputFiles, QStringList outputDirectories,
                                                std::optional<QString> workingDirectory) {
    const bool protectedRun = isProtectedMediaTool(program);
    MediaProcessResult result = co_await runMediaProcessUnmapped(program, arguments, inputFiles, outputFiles,
                                                                 outputDirectories, workingDirectory);
    if (protectedRun) throwForHelperStatus(result);
    co_return result;
}

QCoro::Task<MediaProcessResult> runMediaProcessUnmapped(QString program, QStringList arguments,
                                                        QStringList inputFiles, QStringList outputFiles,
                                                        QStringList outputDirectories,
                                                        std::optional<QString> workingDirectory) {
    const QString tool = mediaToolName(program);
    if (tool == QLatin1String("ffmpeg") || tool == QLatin1String("ffmpeg.exe")) {
        arguments = ffmpegArgumentPrefix() + arguments;
    }
    if (!isProtectedMediaTool(program)) {
        co_return co_await runBoundedMediaProcess(program, arguments, mediaProcessBudgets().direct,
                                                  workingDirectory);
    }
    const QString helper = mediaSandboxHelperPath();
    if (!QFileInfo(helper).isFile()) throw FileSystemError(kHelperMissingMessage);

    ScratchFolder workspace(QStringLiteral("kavro-media-"));
    co_return co_await runBoundedMediaProcess(
        helper, mediaHelperArguments(workspace.path(), program, arguments, inputFiles, outputFiles, outputDirectories),
        mediaProcessBudgets().helper, std::nullopt);
}

void throwForHelperStatus(const MediaProcessResult& result) {
    switch (result.exitCode) {
    case 124:
        throw MediaTimeoutError(kMediaTooSlowMessage, std::chrono::milliseconds(kHelperDeadlineMs));
    case 125:
        throw FileSystemError(kHelperStartMessage);
    case 127:
    case 128:
        throw FormatError(kMediaLimitMessage);
    default:
        return;
    }
}

bool helperMissedResult(const MediaProcessResult& result) {
    // The helper's one error line names the private result only when the
    // decoder left it unmade.
    return result.exitCode == 125 && result.stderrText.contains(QLatin1String("Protected media processing failed: "))
           && result.stderrText.contains(QLatin1String("/output/result-"));
}

QCoro::Task<MediaProcessResult> runMediaExtraction(QString program, QStringList arguments, QStringList inputFiles,
                                                   QStringList outputFiles, QStringList outputDirectories) {
    MediaProcessResult result =
        co_await runMediaProcessUnmapped(program, arguments, inputFiles, outputFiles, outputDirectories);
    if (helperMissedResult(result)) {
        result.exitCode = 1;
        co_return result;
    }
    throwForHelperStatus(result);
    co_return result;
}

QCoro::Task<MediaProcessResult> runBoundedMediaProcess(QString program, QStringList arguments,
                                                       std::chrono::milliseconds budget,
                                                       std::optional<QString> workingDirectory) {
    // Declared before the process so that it outlives every signal the
    // process can still send while it is destroyed.
    struct Streams {
        QProcess* process = nullptr;
        QByteArray out;
        QByteArray err;
        bool overflow = false;
        bool finished = false;

        // Both streams count against one cap; a chunk that would pass it is
        // dropped and the child is killed.
        void take(QByteArray& into, const QByteArray& chunk) {
            if (chunk.isEmpty()) return;
            if (overflow || out.size() + err.size() + chunk.size() > kMediaOutputCap) {
                if (!overflow) process->kill();
                overflow = true;
                return;
            }
            into += chunk;
        }
    } s;
    auto process = std::make_unique<QProcess>();
    QProcess* p = process.get();
    s.process = p;
    p->setProgram(program);
    p->setArguments(arguments);
    if (workingDirectory) p->setWorkingDirectory(*workingDirectory);
    p->setProcessEnvironment(childEnvironment());
    // Its own session and process group, so that signals meant for the
    // application's group (a terminal's Ctrl-C) do not reach the decoders
    // directly. Runs in the child between fork and exec: only a system call.
    p->setChildProcessModifier([] { ::setsid(); });
    QObject::connect(p, &QProcess::readyReadStandardOutput, p, [&s] { s.take(s.out, s.process->readAllStandardOutput()); });
    QObject::connect(p, &QProcess::readyReadStandardError, p, [&s] { s.take(s.err, s.process->readAllStandardError()); });
    QObject::connect(p, &QProcess::finished, p, [&s] { s.finished = true; });

    // Waits for "started" or "failed to start", whichever comes: awaiting the
    // start alone would sit out a fixed wait when the program cannot run.
    bool failedToStart = false;
    RaceSignal startOutcome;
    QObject::connect(p, &QProcess::started, &startOutcome, [&startOutcome] { startOutcome.settle(); });
    QObject::connect(p, &QProcess::errorOccurred, &startOutcome,
                     [&startOutcome, &failedToStart](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart) return;
                         failedToStart = true;
                         startOutcome.settle();
                     });
    p->start();
    trackRunning(p);
    if (!startOutcome.isSettled() && p->state() == QProcess::Starting)
        co_await qCoro(&startOutcome, &RaceSignal::settled);
    if (failedToStart) {
        throw FileSystemError("The media tool could not be started: " + p->errorString().toStdString(),
                              program.toStdString());
    }
    const qint64 pid = p->processId();

    if (!s.finished) (void)co_await qCoro(p, &QProcess::finished, budget);
    if (!s.finished) {
        p->kill();
        if (!s.finished) (void)co_await qCoro(p, &QProcess::finished, mediaProcessBudgets().afterKill);
        if (!s.finished) throw TimeoutError("The media tool did not stop after it was killed.");
        throw MediaTimeoutError(kMediaTooSlowMessage, budget);
    }
    s.take(s.out, p->readAllStandardOutput());
    s.take(s.err, p->readAllStandardError());
    if (s.overflow) throw FormatError(kMediaTooChattyMessage);

    MediaProcessResult result;
    result.pid = pid;
    result.exitCode = p->exitStatus() == QProcess::CrashExit ? -std::max(1, p->exitCode()) : p->exitCode();
    result.stdoutText = QString::fromUtf8(s.out);
    result.stderrText = QString::fromUtf8(s.err);
    co_return result;
}

// ---- Temporary places ----------------------------------------------------------

ScratchFolder::ScratchFolder(const QString& prefix) {
    QByteArray templ = QFile::encodeName(processTempFolder() + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(templ.data())) {
        throw FileSystemError("Could not create a temporary folder", templ.toStdString());
    }
    path_ = QFile::decodeName(templ);
}

ScratchFolder::~ScratchFolder() { removeTree(path_); }

namespace {

QString fallbackTempPrefix() { return QStringLiteral("kavro-temp-%1-").arg(::getuid()); }

}  // namespace

QString mediaTempFolder() {
    const QString named = QDir::tempPath() + QStringLiteral("/kavro-temp-") + QString::number(::getuid());
    const QByteArray encoded = QFile::encodeName(named);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
        throw FileSystemError("Could not create the temporary media folder", named.toStdString());
    }
    struct stat st {};
    if (::lstat(encoded.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()
        && (st.st_mode & 077) == 0) {
        return named;
    }
    // Someone else holds that name: use this process's own folder instead,
    // which goes at exit.
    return processTempFolder();
}

QString processTempFolder() {
    static std::mutex mutex;
    // Goes at exit, with its content. A failure to make it is raised again
    // at the next call.
    static std::unique_ptr<ProcessTempFolder> folder;
    std::lock_guard lock(mutex);
    // A cleaner of the temporary folder may have taken it meanwhile.
    if (!folder || !folder->isInPlace())
        folder = std::make_unique<ProcessTempFolder>(QDir::tempPath(), fallbackTempPrefix());
    return folder->path();
}

QString newLinkedPreviewFolder() {
    QByteArray pattern = QFile::encodeName(processTempFolder() + QStringLiteral("/kavro-preview-XXXXXX"));
    if (!::mkdtemp(pattern.data()))
        throw FileSystemError("Could not create the temporary preview folder", pattern.toStdString());
    return QFile::decodeName(pattern);
}

void removeStaleMediaTempFolders() {
    ProcessTempFolder::removeStale(QDir::tempPath(), fallbackTempPrefix());
    // Older versions decrypted linked downloads into the per-user folder.
    // Nothing writes there now, and no other run of the app can be using it:
    // the host holds the single-instance lock before App starts.
    removeOwnFolder(QDir::tempPath() + QStringLiteral("/kavro-temp-") + QString::number(::getuid()),
                    QStringLiteral("raw_delivery"));
}

void stopRunningMediaProcesses() {
    const QList<QPointer<QProcess>> processes = std::exchange(runningProcesses(), {});
    for (const QPointer<QProcess>& process : processes) {
        if (!process) continue;
        // Nobody resumes: a run that went on now could start another.
        QObject::disconnect(process, nullptr, nullptr, nullptr);
        process->kill();  // the helper's decoder ends with the helper
    }
    for (const QPointer<QProcess>& process : processes)
        if (process) process->waitForFinished(1000);
}

QString newMediaTempPath(const QString& prefix, const QString& extension) {
    const QString folder = processTempFolder();
    qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    for (;; ++micros) {
        const QString path = folder + QLatin1Char('/') + prefix + QLatin1Char('-') + QString::number(micros) + extension;
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT) return path;
    }
}

void writeNewFile(const QString& path, const QByteArray& bytes) {
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw FileSystemError("Cannot create file", path.toStdString());
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(encoded.constData());
            throw FileSystemError("Cannot write file", path.toStdString());
        }
        done += n;
    }
    const bool synced = ::fsync(fd) == 0;
    if (::close(fd) != 0 || !synced) {
        ::unlink(encoded.constData());
        throw FileSystemError("Cannot write file", path.toStdString());
    }
}

TempFileGuard::~TempFileGuard() {
    if (!path_.isEmpty()) ::unlink(QFile::encodeName(path_).constData());
}

}  // namespace kavro
