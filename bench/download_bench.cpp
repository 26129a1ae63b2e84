// A 1 GiB collection-file download through CreatorBackend from the stand-in
// (HTTPS, verified SHA-256, staged partial, verified commit), against `curl`
// of the same signed address piped through `sha256sum` into a file, in one
// run. Prints both times, their ratio and our peak RSS growth.
//
//   kavro_download_bench [--size-mib N] [--rounds N]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "kavro_auth/identity_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_common/config.h"
#include "kavro_uploader/backend.h"
#include "standin/names.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"

using namespace kavro;
using kavro::test::runTask;

namespace {

// VmHWM / VmRSS of this process in KiB.
long statusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

using Standin = kavro::test::StandinProcess;

// The peer: curl of the signed address, through sha256sum, into a file. The
// address goes to curl on its standard input, never on a command line.
double curlSeconds(const Standin& standin, const QString& url, const QString& out, QString* digest) {
    const QString host = QUrl(url).host();
    QProcess shell;
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"),
                 QStringLiteral("set -o pipefail; curl -sS --fail --cacert \"$1\" --connect-to \"$2:443:127.0.0.1:$3\" "
                                "--config - | tee \"$4\" | sha256sum"),
                 QStringLiteral("bench"), standin.caFile(), host, QString::number(standin.httpsPort()), out});
    shell.write(QStringLiteral("url = \"%1\"\n").arg(url).toUtf8());
    shell.closeWriteChannel();
    QElapsedTimer timer;
    timer.start();
    shell.waitForFinished(600000);
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    *digest = QString::fromLatin1(shell.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
    if (shell.exitCode() != 0) throw std::runtime_error("curl failed");
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 sizeMib = 1024;
    int rounds = 3;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QStringLiteral("--size-mib")) sizeMib = args[i + 1].toLongLong();
        else if (args[i] == QStringLiteral("--rounds")) rounds = args[i + 1].toInt();
    }
    const qint64 size = sizeMib << 20;

    Standin standin;
    const Json seeded = standin.control(
        QStringLiteral("downloads/project"),
        {{"projectId", "bench"},
         {"uids", {"bench-user"}},
         {"files", {{{"id", "big"}, {"name", "big.mov"}, {"category", "raw_videos"}, {"size", size}}}}},
        600000);  // seeding writes the whole object
    if (!seeded.is_object() || !seeded.contains("files")) {
        std::fprintf(stderr, "could not seed the stand-in\n");
        return 1;
    }
    const QString expected = QString::fromStdString(seeded["files"][0]["sha256"].get<std::string>());

    KavroConfig config = KavroConfig::compiledIn();
    config.standinBuild = true;
    standin.pointAt(config);
    config.standinHttpsPort = static_cast<quint16>(standin.httpsPort());
    config.standinCaFile = standin.caFile();
    KavroConfig::setCurrent(config);
    IdentityClient identity({config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
                            std::make_shared<MemoryTokenStore>());
    const Json token =
        standin.control(QStringLiteral("identity/custom-token"), {{"uid", "bench-user"}, {"claims", {{"desktopUploader", true}}}});
    runTask(identity.signInWithCustomToken(QString::fromStdString(token["customToken"].get<std::string>())));
    auto backend = CreatorBackend::create(&identity, config);
    const std::vector<DesktopDownloadFile> files = runTask(backend->projectFiles(QStringLiteral("bench")));

    QTemporaryDir work(QDir::currentPath() + QStringLiteral("/kavro-download-bench-XXXXXX"));
    const long rssBefore = statusKib("VmRSS");
    double ours = 1e9, peer = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const QString target = work.path() + QStringLiteral("/ours-%1.mov").arg(round);
        QElapsedTimer timer;
        timer.start();
        runTask(backend->downloadProjectFile(target, files[0], nullptr, false, QStringLiteral("bench")),
                std::chrono::minutes(10));
        ours = std::min(ours, static_cast<double>(timer.nsecsElapsed()) / 1e9);
        QDir(work.path() + QStringLiteral("/.kavro-downloads")).removeRecursively();
        QFile::remove(target);

        Json request = Json::object();
        request["projectId"] = "bench";
        request["fileId"] = "big";
        const Json reply = runTask(backend->_call(std::string("getR2FileUrl"), request));
        QString digest;
        peer = std::min(peer, curlSeconds(standin, QString::fromStdString(reply["url"].get<std::string>()),
                                          work.path() + QStringLiteral("/curl.mov"), &digest));
        QFile::remove(work.path() + QStringLiteral("/curl.mov"));
        if (digest != expected) {
            std::fprintf(stderr, "curl's digest differs\n");
            return 1;
        }
    }
    const long hwm = statusKib("VmHWM");
    const double mib = static_cast<double>(size) / (1 << 20);
    std::printf("download %lld MiB (best of %d)\n", static_cast<long long>(sizeMib), rounds);
    std::printf("  kavro (verify + commit): %.2f s  %.0f MiB/s\n", ours, mib / ours);
    std::printf("  curl | sha256sum > file: %.2f s  %.0f MiB/s\n", peer, mib / peer);
    std::printf("  ratio kavro/curl: %.2f\n", ours / peer);
    std::printf("  peak RSS %ld MiB, growth over the transfers %ld MiB\n", hwm / 1024, (hwm - rssBefore) / 1024);
    return 0;
}
