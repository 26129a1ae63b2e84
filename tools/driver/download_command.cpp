// download [--uid UID] [--https-port N] [--ca FILE] [--name NAME] COLLECTION DIR
// download-file [--uid UID] [--https-port N] [--ca FILE] [--overwrite] COLLECTION FILE DIR
// Downloads a whole collection into DIR/NAME (NAME defaults to the
// collection's name in the workspace, else its id) with its category
// folders, or one file (by id or name) to DIR/<its name>, refused when that
// name would not pass the save-name rules. Any collection the workspace
// lists can be given, linked ones included: the workspace is loaded first,
// which is how the backend learns their files. Prints a progress line per
// whole percent and one result line.
#include <QDir>

#include "kavro_media/file_names.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/workspace_models.h"
#include "tools/driver/driver.h"
#include "tools/driver/driver_session.h"

namespace kavro::driver {
namespace {

struct DownloadOptions {
    KavroConfig config;
    SignInOptions signIn;
    QString name;
    bool overwrite = false;
};

DownloadOptions takeOptions(Context& context, QStringList& args) {
    DownloadOptions options{context.config, takeSignInOptions(args), {}, false};
    while (!args.isEmpty() && args[0].startsWith(QStringLiteral("--"))) {
        if (args[0] == QStringLiteral("--overwrite")) {
            options.overwrite = true;
            args.removeFirst();
            continue;
        }
        if (args.size() < 2) throw ArgumentError("missing value for " + args[0].toStdString());
        if (args[0] == QStringLiteral("--https-port")) options.config.standinHttpsPort = args[1].toUShort();
        else if (args[0] == QStringLiteral("--ca")) options.config.standinCaFile = args[1];
        else if (args[0] == QStringLiteral("--name")) options.name = args[1];
        else throw ArgumentError("unknown option " + args[0].toStdString());
        args = args.mid(2);
    }
    return options;
}

// One line per whole percent, so that a log shows movement without flooding.
class ProgressLine {
public:
    void show(const QString& label, double fraction) {
        const int percent = static_cast<int>(fraction * 100);
        if (percent == shown_ && label == label_) return;
        shown_ = percent;
        label_ = label;
        out(QStringLiteral("progress %1 %2%").arg(label).arg(percent));
    }

private:
    int shown_ = -1;
    QString label_;
};

QCoro::Task<std::shared_ptr<CreatorBackend>> signedInBackend(Context& context, const DownloadOptions& options) {
    KavroConfig::setCurrent(options.config);
    IdentityClient* identity = co_await driverIdentity(context, options.signIn);
    if (!identity->currentUser()) throw StateError(kConnectFirstMessage);
    co_return CreatorBackend::create(identity, options.config);
}

// The collection as the workspace lists it; an id it does not list is taken
// as a stored collection of that name.
QCoro::Task<UploaderProject> listedCollection(std::shared_ptr<CreatorBackend> backend, QString id) {
    auto loading = backend->loadWorkspace();
    const UploaderWorkspace workspace = co_await std::move(loading);
    for (const QString& warning : workspace.linkedWarnings) out(QStringLiteral("warning: ") + warning);
    if (const UploaderProject* listed = workspace.findCollection(id)) co_return *listed;
    UploaderProject project;
    project.id = id;
    project.name = id;
    project.sourceType = QStringLiteral("r2");
    co_return project;
}

QCoro::Task<int> download(Context& context, QStringList args) {
    const DownloadOptions options = takeOptions(context, args);
    if (args.size() != 2) throw ArgumentError("usage: download [--uid UID] [--name NAME] COLLECTION DIR");
    auto backend = co_await signedInBackend(context, options);
    auto listing = listedCollection(backend, args[0]);
    UploaderProject project = co_await std::move(listing);
    if (!options.name.isEmpty()) project.name = options.name;
    ProgressLine line;
    // Named tasks: GCC 12 destroys by-value coroutine parameters twice when a
    // lambda temporary becomes a std::function inside a co_await expression.
    auto task = backend->downloadProject(
        QDir(args[1]).absolutePath(), [&line](const QString& label, double fraction) { line.show(label, fraction); },
        project);
    co_await std::move(task);
    out(QStringLiteral("downloaded %1").arg(QDir(args[1]).absoluteFilePath(project.name)));
    co_return 0;
}

QCoro::Task<int> downloadFile(Context& context, QStringList args) {
    const DownloadOptions options = takeOptions(context, args);
    if (args.size() != 3) throw ArgumentError("usage: download-file [--uid UID] [--overwrite] COLLECTION FILE DIR");
    auto backend = co_await signedInBackend(context, options);
    auto listing = listedCollection(backend, args[0]);
    co_await std::move(listing);
    const std::vector<DesktopDownloadFile> files = co_await backend->projectFiles(args[0]);
    const auto found = std::find_if(files.begin(), files.end(),
                                    [&args](const DesktopDownloadFile& f) { return f.id == args[1] || f.name == args[1]; });
    if (found == files.end()) throw StateError("No such file in this collection.");
    // The name comes from the server: it must pass the same rules as any name
    // the application saves under, so it can only name a file inside DIR.
    if (const auto problem = filenameProblem(found->name, kSavePathNameMaximumBytes))
        throw FormatError(visibleFilenameForError(found->name).toStdString() + ": " + problem->toStdString());
    const QString target = QDir(args[2]).absoluteFilePath(found->name);
    ProgressLine line;
    auto task = backend->downloadProjectFile(
        target, *found, [&line, name = found->name](double fraction) { line.show(name, fraction); },
        options.overwrite, args[0]);
    co_await std::move(task);
    out(QStringLiteral("downloaded %1").arg(target));
    co_return 0;
}

const Registration downloadRegistration{
    {QStringLiteral("download"), QStringLiteral("[--uid UID] [--https-port N] [--ca FILE] [--name NAME] COLLECTION DIR"),
     download}};
const Registration downloadFileRegistration{
    {QStringLiteral("download-file"),
     QStringLiteral("[--uid UID] [--https-port N] [--ca FILE] [--overwrite] COLLECTION FILE DIR"), downloadFile}};

}  // namespace
}  // namespace kavro::driver
