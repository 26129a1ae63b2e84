// A 1 GiB collection-file download through CreatorBackend from the stand-in
// (HTTPS, staged partial, verified SHA-256, committed by rename), against
// `curl` of the same signed address through `tee FILE | sha256sum`, in one
// run. Prints the medians, their ratio and our peak RSS growth; `--linear`
// adds one download of four times the size (time linear, memory flat).
//
//   kavro_download_bench [--size-mib N] [--rounds N] [--linear]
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

// Starts a new peak-RSS measurement (VmHWM back to the current RSS).
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Result {
    double ours = 0;       // seconds, median
    double peer = 0;       // seconds, median
    double rssGrowthMib = 0;  // our largest peak RSS growth over a download
};

// Seeds one file of `sizeMib` and downloads it `rounds` times with both.
Result measure(Standin& standin, const std::shared_ptr<CreatorBackend>& backend, const QString& folder,
               qint64 sizeMib, int rounds) {
    const QString projectId = QStringLiteral("bench-%1").arg(sizeMib);
    const Json seeded = standin.control(
        QStringLiteral("downloads/project"),
        {{"projectId", projectId.toStdString()},
         {"uids", {"bench-user"}},
         {"files", {{{"id", "big"}, {"name", "big.mov"}, {"category", "raw_videos"}, {"size", sizeMib << 20}}}}},
        1800000);  // seeding writes the whole object
    if (!seeded.is_object() || !seeded.contains("files")) throw std::runtime_error("could not seed the stand-in");
    const QString expected = QString::fromStdString(seeded["files"][0]["sha256"].get<std::string>());
    const std::vector<DesktopDownloadFile> files = runTask(backend->projectFiles(projectId));

    std::vector<double> ours, peer;
    Result result;
    for (int round = 0; round < rounds; ++round) {
        const QString target = folder + QStringLiteral("/ours-%1.mov").arg(round);
        resetPeakRss();
        const long rssStart = statusKib("VmRSS");
        QElapsedTimer timer;
        timer.start();
        runTask(backend->downloadProjectFile(target, files[0], nullptr, false, projectId), std::chrono::minutes(30));
        ours.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        result.rssGrowthMib = std::max(result.rssGrowthMib, static_cast<double>(statusKib("VmHWM") - rssStart) / 1024.0);
        QDir(folder + QStringLiteral("/.kavro-downloads")).removeRecursively();
        QFile::remove(target);

        Json request = Json::object();
        request["projectId"] = projectId.toStdString();
        request["fileId"] = "big";
        const Json reply = runTask(backend->_call(std::string("getR2FileUrl"), request));
        QString digest;
        peer.push_back(curlSeconds(standin, QString::fromStdString(reply["url"].get<std::string>()),
                                   folder + QStringLiteral("/curl.mov"), &digest));
        QFile::remove(folder + QStringLiteral("/curl.mov"));
        if (digest != expected) throw std::runtime_error("curl's digest differs");
    }
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    result.ours = ours[ours.size() / 2];
    result.peer = peer[peer.size() / 2];
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 sizeMib = 1024;
    int rounds = 3;
    bool linear = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--linear")) linear = true;
        else if (i + 1 < args.size() && args[i] == QStringLiteral("--size-mib")) sizeMib = args[++i].toLongLong();
        else if (i + 1 < args.size() && args[i] == QStringLiteral("--rounds")) rounds = std::max(1, args[++i].toInt());
    }

    Standin standin;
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

    QTemporaryDir work(QDir::currentPath() + QStringLiteral("/kavro-download-bench-XXXXXX"));
    try {
        const Result r = measure(standin, backend, work.path(), sizeMib, rounds);
        std::printf("download of %lld MiB, median of %d (verified, committed by rename)\n",
                    static_cast<long long>(sizeMib), rounds);
        std::printf("  ours                       %6.2f s  %5.0f MiB/s\n", r.ours, static_cast<double>(sizeMib) / r.ours);
        std::printf("  curl | tee FILE | sha256sum %5.2f s  %5.0f MiB/s\n", r.peer, static_cast<double>(sizeMib) / r.peer);
        std::printf("  ours / curl                %6.2f (target <= 1.2)\n", r.ours / r.peer);
        std::printf("  our peak RSS growth        %6.1f MiB (target < 64)\n", r.rssGrowthMib);
        if (linear) {
            // Four times the bytes: time should grow four times, memory not at all.
            const Result big = measure(standin, backend, work.path(), sizeMib * 4, 1);
            std::printf("%lld MiB, one round:\n", static_cast<long long>(sizeMib * 4));
            std::printf("  ours %.2f s (%.2f x the %lld MiB time), curl %.2f s, ours / curl %.2f\n", big.ours,
                        big.ours / r.ours, static_cast<long long>(sizeMib), big.peer, big.ours / big.peer);
            std::printf("  our peak RSS growth %.1f MiB (%lld MiB: %.1f MiB)\n", big.rssGrowthMib,
                        static_cast<long long>(sizeMib), r.rssGrowthMib);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
